// ulc ndef as a user runs it, on card images: format, write, read, lock, the one safe step with
// a div: key, and that step cut short at every exchange and run again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "card_layout.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Json = nlohmann::json;
using ulc_test::Result;

Bytes read_bytes(const fs::path &p) {
    const std::string s = ulc_test::slurp(p);
    return Bytes(s.begin(), s.end());
}
void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// The NDEF message of a card image as a Type 2 Tag reader finds it, written out here on its
// own: the container E1 in page 3, the NDEF TLV at page 4. "" for an empty one, "?" otherwise.
std::string image_message(const Bytes &image) {
    if (image.size() < card_layout::kImageSize || image[12] != 0xE1 || image[16] != 0x03) return "?";
    const size_t n = image[17];
    return std::string(image.begin() + 18, image.begin() + 18 + static_cast<std::ptrdiff_t>(n));
}

class NdefCli : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        card = (dir / "card.bin").string();
        ASSERT_EQ(ulc({"card", "new", card}).code, 0);
    }
    Result ulc(std::vector<std::string> args, const std::string &env = "") {
        std::vector<std::string> argv;
        if (!env.empty()) {
            argv = {"env", "ASAN_OPTIONS=verify_asan_link_order=0", "LD_PRELOAD=" + std::string(EXCHANGE_COUNTER)};
            for (size_t at = 0, next; at < env.size(); at = next + 1) {
                next = env.find(' ', at);
                if (next == std::string::npos) next = env.size();
                argv.push_back(env.substr(at, next - at));
            }
        }
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    Result on_card(std::vector<std::string> args, const std::string &env = "") {
        args.push_back("--reader");
        args.push_back("emu:" + card);
        return ulc(args, env);
    }
    Bytes image() { return read_bytes(card); }
    void format() {
        const Result r = on_card({"ndef", "format", "--force"});
        ASSERT_EQ(r.code, 0) << r.err;
    }
    std::string card;
};

TEST_F(NdefCli, FormatNeedsForceWritesOnceAndRefusesOtherBits) {
    const Bytes before = image();
    Result r = on_card({"ndef", "format"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("--force"), std::string::npos) << r.err;
    EXPECT_EQ(image(), before);
    format();
    Bytes now = image();
    EXPECT_EQ(Bytes(now.begin() + 12, now.begin() + 20), (Bytes{0xE1, 0x10, 0x12, 0x00, 0x03, 0x00, 0xFE, 0x00}));
    r = on_card({"ndef", "format", "--force"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("already"), std::string::npos) << r.out;
    EXPECT_EQ(image(), now);
    // Another card with other OTP bits: refused, with what page 3 holds.
    ASSERT_EQ(ulc({"card", "new", card, "--force"}).code, 0);
    ASSERT_EQ(on_card({"write", "3", "00000080", "--force"}).code, 0);
    const Bytes other = image();
    r = on_card({"ndef", "format", "--force"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("00 00 00 80"), std::string::npos) << r.err;
    EXPECT_EQ(image(), other);
}

TEST_F(NdefCli, WrongInputSendsNothing) {
    format();
    write_bytes(dir / "big.bin", Bytes(200, 'x'));
    write_bytes(dir / "bad.msg", Bytes{0xD1, 0x01, 0x05, 'U'});
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{"ndef", "write"}, "no record"},
        {{"ndef", "write", "--lang", "de", "--text", "x"}, "--lang"},
        {{"ndef", "write", "--uri", "x", "--lang", "de"}, "--lang"},
        {{"ndef", "write", "--mime", "text/plain"}, "--payload-file"},
        {{"ndef", "write", "--payload-file", "big.bin"}, "--payload-file"},
        {{"ndef", "write", "--mime", "text", "--payload-file", "big.bin"}, "MIME type"},
        {{"ndef", "write", "--mime", "a/b", "--payload-file", "missing.bin"}, "missing.bin"},
        {{"ndef", "write", "--mime", "a/b", "--payload-file", "big.bin"}, "206 bytes; the tag holds at most 142"},
        {{"ndef", "write", "--text", std::string(140, 'a')}, "147 bytes; the tag holds at most 142"},
        {{"ndef", "write", "--text", "x", "--lang", "e n"}, "language"},
        {{"ndef", "write", "--text", "\xC3"}, "UTF-8"},
        {{"ndef", "write", "--message", "bad.msg"}, "no NDEF message"},
        {{"ndef", "write", "--message", "bad.msg", "--uri", "x"}, "alone"},
        {{"ndef", "write", "--uri", "x", "--protect"}, "--new-key"},
        {{"ndef", "write", "--uri", "x", "--new-key", "factory"}, "--protect"},
        {{"ndef", "write", "--uri", "x", "--protect", "--new-key", "hex:00"}, "--new-key"},
        {{"ndef", "read", "--uri", "x"}, "ndef write"},
        {{"ndef", "lock", "--json", "--force"}, "--json"},
        {{"ndef", "lock"}, "can never be undone"},
        {{"ndef", "erase"}, "unknown action"},
    };
    const Bytes before = image();
    for (const auto &c : cases) {
        const Result r = on_card(c.args);
        EXPECT_EQ(r.code, 2) << c.args[1] << " " << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << ": " << r.err;
        EXPECT_EQ(image(), before) << c.says;
    }
}

TEST_F(NdefCli, WriteOnAnUnformattedCardSaysHowToFormat) {
    const Bytes before = image();
    const Result r = on_card({"ndef", "write", "--uri", "https://x.org"});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find("run ulc ndef format --force"), std::string::npos) << r.err;
    EXPECT_EQ(image(), before);
}

TEST_F(NdefCli, ReadSaysWhatTheTagHoldsOrWhatIsWrong) {
    struct Case {
        const char *why;
        std::vector<std::pair<int, Bytes>> pages;  // written into a factory image
        const char *says;
    };
    const Case cases[] = {
        {"unformatted", {}, "not formatted"},
        {"empty", {{3, {0xE1, 0x10, 0x12, 0x00}}, {4, {0x03, 0x00, 0xFE, 0x00}}}, "empty"},
        {"a TLV past the area", {{3, {0xE1, 0x10, 0x12, 0x00}}, {4, {0x03, 0xF0, 0x00, 0x00}}}, "malformed TLV"},
        {"no NDEF TLV", {{3, {0xE1, 0x10, 0x12, 0x00}}, {4, {0xFE, 0x00, 0x00, 0x00}}}, "no NDEF message TLV"},
        {"a record past its message", {{3, {0xE1, 0x10, 0x12, 0x00}}, {4, {0x03, 0x03, 0xD1, 0x01}}, {5, {0x09, 0x55, 0, 0}}},
         "malformed NDEF message"},
    };
    for (const Case &c : cases) {
        Bytes img = image();
        for (const auto &[page, bytes] : c.pages) std::copy(bytes.begin(), bytes.end(), img.begin() + page * 4);
        write_bytes(dir / "case.bin", img);
        for (bool json : {false, true}) {
            std::vector<std::string> args = {"ndef", "read", "--reader", "emu:" + (dir / "case.bin").string()};
            if (json) args.push_back("--json");
            const Result r = ulc(args);
            EXPECT_EQ(r.code, 1) << c.why;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.why << ": " << r.err;
            if (json) {
                EXPECT_TRUE(Json::parse(r.out).contains("error")) << c.why << ": " << r.out;
            } else {
                EXPECT_EQ(r.out, "") << c.why;
            }
        }
    }
}

TEST_F(NdefCli, EachRecordReadsBackAndOutWritesTheRawMessage) {
    format();
    write_bytes(dir / "card.vcf", Bytes{'B', 'E', 'G', 'I', 'N', ':', 'V', 'C', 'A', 'R', 'D'});
    Result r = on_card({"ndef", "write", "--uri", "https://www.example.com/a", "--text", "Grüezi", "--lang", "de-CH",
                        "--mime", "text/vcard", "--payload-file", "card.vcf", "--text", "plain"});
    ASSERT_EQ(r.code, 0) << r.err;
    r = on_card({"ndef", "read"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Record 1: URI https://www.example.com/a\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Record 2: text (de-CH): Grüezi\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Record 3: MIME text/vcard, 11 bytes: 42 45 47"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("as text: BEGIN:VCARD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Record 4: text (en): plain\n"), std::string::npos) << r.out;
    r = on_card({"ndef", "read", "--json", "--out", "m.ndef"});
    ASSERT_EQ(r.code, 0) << r.err;
    const Json j = Json::parse(r.out);
    ASSERT_EQ(j["records"].size(), 4u);
    EXPECT_EQ(j["records"][0]["uri"], "https://www.example.com/a");
    EXPECT_EQ(j["records"][1]["lang"], "de-CH");
    EXPECT_EQ(j["records"][2]["payload"], "424547494E3A5643415244");
    const Bytes raw = read_bytes(dir / "m.ndef");
    EXPECT_EQ(std::string(raw.begin(), raw.end()), image_message(image()));
    // The same message again: nothing written; --out refuses to replace the file without --force.
    const Bytes before = image();
    r = on_card({"ndef", "write", "--message", "m.ndef"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("already"), std::string::npos) << r.out;
    EXPECT_EQ(image(), before);
    EXPECT_EQ(on_card({"ndef", "read", "--out", "m.ndef"}).code, 2);
    EXPECT_EQ(on_card({"ndef", "read", "--out", "m.ndef", "--force"}).code, 0);
}

// The "done when": a factory image, one format, one write --protect with a div: key.
TEST_F(NdefCli, AFactoryCardBecomesATagPhonesReadAndOnlyTheKeyHolderChanges) {
    write_bytes(dir / "master.key", Bytes(16, 0x5C));
    format();
    Result r = on_card({"ndef", "write", "--uri", "https://www.example.com/tag", "--protect", "--new-key",
                        "div:file:master.key"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Checked as a phone reads it"), std::string::npos) << r.out;
    const Bytes img = image();
    EXPECT_EQ(img[15], 0x00);  // the container's access byte as it was
    EXPECT_EQ(img[4 * 0x2A], 0x03);
    EXPECT_EQ(img[4 * 0x2B], 0x01);
    // Without a key: the message reads, no page from 3 up takes a write.
    r = on_card({"ndef", "read", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Json::parse(r.out)["records"][0]["uri"], "https://www.example.com/tag");
    for (const char *page : {"3", "4", "0x27", "0x2A", "0x2B"}) {
        EXPECT_EQ(on_card({"write", page, "00000000"}).code, 1) << page;
    }
    EXPECT_EQ(on_card({"change-key", "--new-key", "hex:00112233445566778899AABBCCDDEEFF"}).code, 1);  // factory refused
    EXPECT_EQ(image(), img);
    // The key is the card's own, derived from the master key.
    EXPECT_EQ(on_card({"auth"}).code, 1);
    EXPECT_EQ(on_card({"auth", "--key", "div:file:master.key"}).code, 0);
    // The key holder rewrites it.
    r = on_card({"ndef", "write", "--text", "changed", "--key", "div:file:master.key"});
    EXPECT_EQ(r.code, 0) << r.err;
}

// The one safe step cut short at each exchange (the exchange fails: the card is out of the
// field); the tag holds the old, an empty or the new message, and the same command run again
// finishes it.
TEST_F(NdefCli, TheSafeStepCutShortAtEachExchangeFinishesWhenRunAgain) {
    format();
    ASSERT_EQ(on_card({"ndef", "write", "--text", "the old message, longer than the new"}).code, 0);
    const Bytes start = image();
    const std::string old_message = image_message(start);
    const std::vector<std::string> step = {"ndef", "write", "--uri", "https://n.example", "--protect", "--new-key",
                                           "hex:00112233445566778899AABBCCDDEEFF"};
    const fs::path counts = dir / "counts";
    Result r = on_card(step, "ULC_COUNT_FILE=" + counts.string());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string new_message = image_message(image());
    unsigned exchanges = 0;
    ASSERT_EQ(std::sscanf(ulc_test::slurp(counts).c_str(), "exchanges %u", &exchanges), 1);
    ASSERT_GT(exchanges, 30u);
    for (unsigned n = 1; n <= exchanges; ++n) {
        SCOPED_TRACE("exchange " + std::to_string(n) + " of " + std::to_string(exchanges));
        write_bytes(card, start);
        r = on_card(step, "ULC_FAIL_EXCHANGE=" + std::to_string(n));
        // The key change's own check is asked again within the run, which may then finish.
        EXPECT_TRUE(r.code == 1 || r.code == 0) << r.code << ": " << r.err;
        for (const std::string *text : {&r.out, &r.err}) {
            EXPECT_EQ(text->find("00112233445566778899"), std::string::npos) << "the key shown: " << *text;
        }
        const std::string now = image_message(image());
        EXPECT_TRUE(now == old_message || now.empty() || now == new_message) << now;
        r = on_card(step);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(image_message(image()), new_message);
        EXPECT_EQ(on_card({"auth", "--key", "hex:00112233445566778899AABBCCDDEEFF"}).code, 0);
        EXPECT_EQ(on_card({"write", "4", "00000000"}).code, 1);
    }
}

TEST_F(NdefCli, LockNeedsForceAndLeavesATagThatReadsAndRefusesWrites) {
    format();
    ASSERT_EQ(on_card({"ndef", "write", "--uri", "https://locked.example"}).code, 0);
    Result r = on_card({"ndef", "lock", "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("Page 0x03 now holds: E1 10 12 0F"), std::string::npos) << r.out;
    const Bytes img = image();
    EXPECT_EQ(img[10], 0xFF);
    EXPECT_EQ(img[11], 0xFF);
    EXPECT_EQ(img[4 * 0x28], 0xFF);
    EXPECT_EQ(img[4 * 0x28 + 1], 0x00);  // the configuration and key locks are not the data area's
    r = on_card({"ndef", "read"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("read-only"), std::string::npos) << r.out;
    r = on_card({"ndef", "write", "--uri", "https://other.example"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("read-only"), std::string::npos) << r.err;
    r = on_card({"ndef", "lock", "--force"});
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("already"), std::string::npos) << r.out;
    EXPECT_EQ(image(), img);
}

}  // namespace
