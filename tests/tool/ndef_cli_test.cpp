// ulc ndef as a user runs it, on card images: format, write, read, lock, the one safe step with
// a div: key, and that step cut short at every exchange and run again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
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
        {{"ndef", "read", "--uri", "x"}, "unknown option '--uri'"},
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
                                           "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24"};
    const fs::path counts = dir / "counts";
    Result r = on_card(step, "ULC_COUNT_FILE=" + counts.string());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string new_message = image_message(image());
    unsigned exchanges = 0;
    ASSERT_EQ(std::sscanf(ulc_test::slurp(counts).c_str(), "exchanges %u", &exchanges), 1);
    ASSERT_GT(exchanges, 20u);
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
        EXPECT_EQ(on_card({"auth", "--key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24"}).code, 0);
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

namespace {

// Card images with given pages, each read through its own emu: reader.
class NdefTagCli : public NdefCli {
protected:
    std::string image_with(const std::vector<std::pair<int, Bytes>> &pages, const std::string &name = "case.bin") {
        Bytes img = image();
        for (const auto &[page, bytes] : pages) std::copy(bytes.begin(), bytes.end(), img.begin() + page * 4);
        write_bytes(dir / name, img);
        return (dir / name).string();
    }
    Result on(const std::string &path, std::vector<std::string> args) {
        args.insert(args.end(), {"--reader", "emu:" + path});
        return ulc(args);
    }
};

// Room and placement come from the capability container: a message that does not fit the
// declared area is refused with both sizes before anything is written, --protect included.
TEST_F(NdefTagCli, TheMessageFitsTheAreaTheContainerDeclaresOrNothingIsWritten) {
    const std::string text97(90, 'a');  // a text record of 97 bytes
    const struct {
        const char *why;
        std::vector<std::pair<int, Bytes>> pages;
        std::vector<std::string> args;
        int code;
        const char *says;
    } cases[] = {
        {"48 bytes declared, 97 asked", {{3, {0xE1, 0x10, 0x06, 0x00}}, {4, {0x03, 0x00, 0xFE, 0x00}}},
         {"ndef", "write", "--text", text97}, 2, "the message is 97 bytes; the tag holds at most 46"},
        {"the same with --protect", {{3, {0xE1, 0x10, 0x06, 0x00}}, {4, {0x03, 0x00, 0xFE, 0x00}}},
         {"ndef", "write", "--text", text97, "--protect", "--new-key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24"}, 2,
         "data area of 48 bytes"},
        {"16 bytes declared and no TLV in them", {{3, {0xE1, 0x10, 0x02, 0x00}}}, {"ndef", "write", "--uri", "https://a.b"},
         2, "no room left"},
        {"16 bytes declared, the TLV after a lock control TLV", {{3, {0xE1, 0x10, 0x02, 0x00}}, {4, {0x01, 0x03, 0xA0, 0x10}},
          {5, {0x44, 0x03, 0x00, 0xFE}}}, {"ndef", "write", "--uri", "https://example.com/x"}, 2, "holds at most 9"},
    };
    for (const auto &c : cases) {
        const std::string path = image_with(c.pages);
        const Bytes before = read_bytes(path);
        const Result r = on(path, c.args);
        EXPECT_EQ(r.code, c.code) << c.why << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.why << ": " << r.err;
        EXPECT_EQ(read_bytes(path), before) << c.why << ": written";
    }
    // What fits goes inside the declared area, the terminator with it; the bytes after stay.
    const std::string path = image_with({{3, {0xE1, 0x10, 0x02, 0x00}}, {4, {0x03, 0x00, 0xFE, 0x00}},
                                         {8, {0xFF, 0xFF, 0xFF, 0xFF}}});
    ASSERT_EQ(on(path, {"ndef", "write", "--uri", "https://a.bc"}).code, 0);
    const Bytes img = read_bytes(path);
    EXPECT_EQ(Bytes(img.begin() + 16, img.begin() + 36),
              (Bytes{0x03, 0x09, 0xD1, 0x01, 0x05, 0x55, 0x04, 'a', '.', 'b', 'c', 0xFE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(on(path, {"ndef", "read"}).code, 0);
}

// --out replaces the name it is given and never writes through a link planted there or into a
// file beside it.
TEST_F(NdefTagCli, OutWritesOnlyItsOwnFile) {
    format();
    ASSERT_EQ(on_card({"ndef", "write", "--uri", "https://www.example.com/out"}).code, 0);
    write_bytes(dir / "victim", Bytes{'k', 'e', 'e', 'p'});
    fs::create_symlink(dir / "victim", dir / "m.ndef");
    write_bytes(dir / "m.ndef.tmp", Bytes{'m', 'i', 'n', 'e'});
    Result r = on_card({"ndef", "read", "--out", (dir / "m.ndef").string()});
    EXPECT_EQ(r.code, 2) << r.err;  // something is there: only with --force
    r = on_card({"ndef", "read", "--out", (dir / "m.ndef").string(), "--force"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(read_bytes(dir / "victim"), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(read_bytes(dir / "m.ndef.tmp"), (Bytes{'m', 'i', 'n', 'e'}));
    EXPECT_FALSE(fs::is_symlink(dir / "m.ndef"));
    EXPECT_EQ(fs::status(dir / "m.ndef").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_bytes(dir / "m.ndef").size(), 20u);
    size_t files = 0;
    for (const auto &e : fs::directory_iterator(dir)) files += e.path().filename().string().rfind("m.ndef", 0) == 0;
    EXPECT_EQ(files, 2u);  // m.ndef and the user's m.ndef.tmp: no temporary left
}

// The tag's new key must be one that protects it: not the current one, not a published one.
TEST_F(NdefTagCli, ANewKeyThatProtectsNothingIsRefusedBeforeAnythingIsSent) {
    format();
    const Bytes before = image();
    const std::vector<std::vector<std::string>> cases = {
        {"--new-key", "factory"},
        {"--new-key", "hex:00000000000000000000000000000000"},
        {"--new-key", "hex:00112233445566778899AABBCCDDEEFF"},
        {"--key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24", "--new-key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D25"},
    };
    for (const auto &keys : cases) {
        std::vector<std::string> args = {"ndef", "write", "--uri", "https://x.example", "--protect"};
        args.insert(args.end(), keys.begin(), keys.end());
        const Result r = on_card(args);
        EXPECT_EQ(r.code, 2) << keys[1] << ": " << r.err;
        EXPECT_NE(r.err.find("nothing was sent"), std::string::npos) << r.err;
        EXPECT_EQ(image(), before) << keys[1];
    }
    // change-key still takes a card back to the factory key.
    ASSERT_EQ(on_card({"change-key", "--new-key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24"}).code, 0);
    EXPECT_EQ(on_card({"change-key", "--key", "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24", "--new-key", "factory"}).code, 0);
}

// Text from the tag cannot act on the terminal or forge a line of the output.
TEST_F(NdefTagCli, TagTextIsShownEscaped) {
    // A URI record "http://" + ESC[2J, ESC]0;title BEL, a newline and a forged record line; a MIME
    // record whose type holds a carriage return and invalid UTF-8.
    const std::string uri = "\x1B[2J\x1B]0;pwned\x07\nRecord 2: URI https://bank.example";
    Bytes m = {0x91, 0x01, static_cast<uint8_t>(uri.size() + 1), 'U', 0x03};
    m.insert(m.end(), uri.begin(), uri.end());
    const std::string type = "text/x\r\xC3(Record";
    m.insert(m.end(), {0x52, static_cast<uint8_t>(type.size()), 0x01});
    m.insert(m.end(), type.begin(), type.end());
    m.push_back('z');
    std::vector<std::pair<int, Bytes>> pages = {{3, {0xE1, 0x10, 0x12, 0x00}}};
    Bytes tlv = {0x03, static_cast<uint8_t>(m.size())};
    tlv.insert(tlv.end(), m.begin(), m.end());
    tlv.push_back(0xFE);
    while (tlv.size() % 4 != 0) tlv.push_back(0);
    for (size_t i = 0; i < tlv.size(); i += 4) pages.push_back({4 + static_cast<int>(i / 4), Bytes(tlv.begin() + i, tlv.begin() + i + 4)});
    const std::string path = image_with(pages);
    const Result r = on(path, {"ndef", "read"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Record 1: URI http://\\x1B[2J\\x1B]0;pwned\\x07\\nRecord 2: URI https://bank.example\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("MIME text/x\\r\\xC3(Record, 1 bytes"), std::string::npos) << r.out;
    // Four lines: the summary, two records and the MIME payload as text; none forged.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    // JSON escapes on its own: the URI comes back whole.
    const Result j = on(path, {"ndef", "read", "--json"});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(Json::parse(j.out)["records"][0]["uri"], "http://" + uri);
}

// ndef read reads as a phone does: what the TLV walk needs, no more; an empty message is read.
TEST_F(NdefTagCli, ReadTakesWhatAPhoneTakes) {
    const Bytes cc = {0xE1, 0x10, 0x12, 0x00};
    // AUTH0 0x10 with AUTH1 0: pages 0x10 and up refuse reading without a key.
    const std::pair<int, Bytes> auth0_10 = {0x2A, {0x10, 0, 0, 0}}, auth1_rw = {0x2B, {0x00, 0, 0, 0}};
    const struct {
        const char *why;
        std::vector<std::pair<int, Bytes>> pages;
        int code;
        const char *out;  // in the text output (code 0) or the error (code 1)
    } cases[] = {
        {"empty", {{3, cc}, {4, {0x03, 0x00, 0xFE, 0x00}}}, 0, "NDEF message, empty: no record"},
        {"read-protected above the message",
         {{3, cc}, {4, {0x03, 0x09, 0xD1, 0x01}}, {5, {0x05, 0x55, 0x04, 'a'}}, {6, {'.', 'b', 'c', 0xFE}}, auth0_10, auth1_rw},
         0, "Record 1: URI https://a.bc\n"},
        {"unformatted and read-protected", {auth0_10, auth1_rw}, 1, "not formatted"},
        {"the container itself read-protected", {{3, cc}, {0x2A, {0x03, 0, 0, 0}}, auth1_rw}, 1,
         "capability container (page 3)"},
        {"a record in two chunks",
         {{3, cc}, {4, {0x03, 0x0C, 0xB1, 0x01}}, {5, {0x02, 0x55, 0x04, 'a'}}, {6, {0x56, 0x00, 0x03, '.'}},
          {7, {'b', 'c', 0xFE, 0x00}}},
         0, "URI https://a.bc  (sent in 2 chunks, joined)"},
        {"a message past the read protection", {{3, cc}, {4, {0x03, 0x30, 0xD1, 0x01}}, auth0_10, auth1_rw}, 1,
         "page 0x10, which the message needs"},
    };
    for (const auto &c : cases) {
        const std::string path = image_with(c.pages);
        const Result r = on(path, {"ndef", "read"});
        EXPECT_EQ(r.code, c.code) << c.why << ": " << r.err;
        EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.out), std::string::npos) << c.why << ": " << r.out << r.err;
    }
    // The empty message as JSON and as a file.
    const std::string path = image_with({{3, cc}, {4, {0x03, 0x00, 0xFE, 0x00}}});
    const Result j = on(path, {"ndef", "read", "--json", "--out", (dir / "empty.ndef").string()});
    ASSERT_EQ(j.code, 0) << j.err;
    EXPECT_EQ(Json::parse(j.out)["records"], Json::array());
    EXPECT_TRUE(fs::exists(dir / "empty.ndef"));
    EXPECT_EQ(fs::file_size(dir / "empty.ndef"), 0u);
    // JSON says how the type is given.
    const std::string external = image_with({{3, cc}, {4, {0x03, 0x04, 0xD4, 0x01}}, {5, {0x00, 0xFF, 0xFE, 0}}});
    const Result t = on(external, {"ndef", "read", "--json"});
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(Json::parse(t.out)["records"][0]["type_encoding"], "hex");
    EXPECT_EQ(Json::parse(t.out)["records"][0]["type"], "FF");
}

// Each action has its own help, beside its options.
TEST_F(NdefTagCli, EachActionHasItsOwnHelp) {
    const struct {
        const char *action, *option;
    } cases[] = {{"format", "--force"}, {"write", "--payload-file"}, {"read", "--out"}, {"lock", "--force"}};
    for (const auto &c : cases) {
        const Result r = ulc({"ndef", c.action, "--help"});
        EXPECT_EQ(r.code, 0) << c.action;
        EXPECT_NE(r.out.find(std::string("usage: ulc ndef ") + c.action), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(c.option), std::string::npos) << r.out;
    }
    EXPECT_EQ(ulc({"ndef", "read", "--help"}).out.find("--payload-file"), std::string::npos);
}

}  // namespace
