// One key per card: ulc personalises emulated card images with keys derived from one master key
// and each card's UID (div:), opens each with div: and with its own key, and with no other. The
// keys are computed again here on OpenSSL's triple-DES, the way AN10922 describes.
#include "an10922_oracle.h"  // first: it allows the deprecated DES calls for all of OpenSSL's headers

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "card_layout.h"
#include "hex_text.h"
#include "subprocess.h"

namespace {

using Bytes = std::vector<uint8_t>;
using ulc_test::Result;

constexpr const char *kMasterHex = "A0B1C2D3E4F5061728394A5B6C7D8E9F";
// Three cards, the factory UID among them.
constexpr const char *kUids[] = {"04A1B2C3D4E5F6", "0411223344556F", "04E15C229A3B80"};
constexpr const char *kDivData = "3042F54E58502041";  // 3042F5 || "NXP A", as the note's example: 15 bytes with the UID
constexpr const char *kDivDataTooLong = "010203040506070809";  // 9 bytes: 16 with the UID

Bytes bytes_of(const std::string &hex) {
    Bytes b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

oracle::Key key_of_hex(const std::string &hex) {
    const Bytes b = bytes_of(hex);
    oracle::Key k{};
    std::copy_n(b.begin(), k.size(), k.begin());
    return k;
}

// The card's key as the oracle derives it.
oracle::Key derived(const std::string &uid, const std::string &data = "") {
    return oracle::an10922_2tdea(key_of_hex(kMasterHex), bytes_of(uid), bytes_of(data));
}

// Every way ulc could have shown `key`: hex in either case, with or without spaces.
std::vector<std::string> shown_forms(const oracle::Key &key) {
    const std::string upper = test_hex::text(key);
    std::string lower = upper, spaced;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
    for (size_t i = 0; i < upper.size(); i += 2) spaced += (i ? " " : "") + upper.substr(i, 2);
    return {upper, lower, spaced, upper.substr(0, 16), upper.substr(16)};
}

class OneKeyPerCard : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        // The master key file holds 16 raw bytes, as `head -c 16 /dev/urandom` makes one.
        const Bytes master = bytes_of(kMasterHex);
        std::ofstream(dir / "master.key", std::ios::binary)
            .write(reinterpret_cast<const char *>(master.data()), static_cast<std::streamsize>(master.size()));
    }

    Result ulc(std::vector<std::string> args, const std::string &preload_env = "") {
        args.insert(args.begin(), ULC_PATH);
        if (!preload_env.empty()) {
            // env sets the shim's variables for ulc alone; `timeout` runs without them.
            std::vector<std::string> env = {"env", "ASAN_OPTIONS=verify_asan_link_order=0",
                                            std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                                            "ULC_COUNT_FILE=" + (dir / ".counts").string()};
            std::istringstream extra(preload_env);
            for (std::string word; extra >> word;) env.push_back(word);
            args.insert(args.begin(), env.begin(), env.end());
        }
        return run(args);
    }
    // The exchanges that the last preloaded run sent to the card.
    unsigned exchanges() {
        std::istringstream in(ulc_test::slurp(dir / ".counts"));
        std::string word;
        unsigned n = 99999;
        in >> word >> n;
        return n;
    }

    std::string image(int card) const { return (dir / ("card" + std::to_string(card) + ".bin")).string(); }
    std::string reader(int card) const { return "emu:" + image(card); }
    Bytes image_bytes(int card) const {
        const std::string s = ulc_test::slurp(image(card));
        return Bytes(s.begin(), s.end());
    }
    // The key that the card image holds, as the library passes it.
    oracle::Key image_key(int card) const {
        const Bytes b = image_bytes(card);
        card_layout::Memory m{};
        EXPECT_EQ(b.size(), m.size());
        std::copy_n(b.begin(), std::min(b.size(), m.size()), m.begin());
        const auto k = card_layout::key_of(m);
        return oracle::Key(k);
    }
    void new_factory_card(int card) {
        const Result r = ulc({"card", "new", image(card), "--uid", kUids[card], "--force"});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    const std::string div_key = "div:file:" + (dir / "master.key").string();
};

void expect_not_shown(const Result &r, const oracle::Key &key) {
    for (const std::string &form : shown_forms(key)) {
        EXPECT_EQ(r.out.find(form), std::string::npos) << "stdout shows the derived key";
        EXPECT_EQ(r.err.find(form), std::string::npos) << "stderr shows the derived key";
    }
}

TEST_F(OneKeyPerCard, ThreeCardsFromOneMasterEachOpenWithTheirOwnKeyAndNoOther) {
    for (int card = 0; card < 3; ++card) {
        SCOPED_TRACE(kUids[card]);
        new_factory_card(card);
        const Result r = ulc({"change-key", "--reader", reader(card), "--key", "factory", "--new-key", div_key});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(image_key(card), derived(kUids[card])) << "the card holds the key AN10922 derives from its UID";
        expect_not_shown(r, derived(kUids[card]));
    }
    EXPECT_NE(derived(kUids[0]), derived(kUids[1]));
    EXPECT_NE(derived(kUids[1]), derived(kUids[2]));
    for (int card = 0; card < 3; ++card) {
        SCOPED_TRACE(kUids[card]);
        const Result by_div = ulc({"auth", "--reader", reader(card), "--key", div_key});
        EXPECT_EQ(by_div.code, 0) << by_div.err;
        expect_not_shown(by_div, derived(kUids[card]));
        const std::string own = "hex:" + test_hex::text(derived(kUids[card]));
        EXPECT_EQ(ulc({"auth", "--reader", reader(card), "--key", own}).code, 0);
        for (int other = 0; other < 3; ++other) {
            if (other == card) continue;
            const std::string theirs = "hex:" + test_hex::text(derived(kUids[other]));
            EXPECT_EQ(ulc({"auth", "--reader", reader(card), "--key", theirs}).code, 1) << "card " << other << "'s key";
        }
        EXPECT_EQ(ulc({"auth", "--reader", reader(card)}).code, 1) << "the factory key";
        EXPECT_EQ(ulc({"auth", "--reader", reader(card), "--key", "div:factory"}).code, 1) << "another master";
    }
}

TEST_F(OneKeyPerCard, EveryCommandThatTakesAKeyOpensTheCardWithDiv) {
    new_factory_card(0);
    ASSERT_EQ(ulc({"change-key", "--reader", reader(0), "--new-key", div_key}).code, 0);
    const std::string r = reader(0);
    Result res = ulc({"protect", "--from", "0x10", "--reader", r, "--key", div_key});
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(ulc({"read", "0x10", "--reader", r}).code, 1) << "protected now";
    res = ulc({"write", "0x10", "5A454C54", "--reader", r, "--key", div_key});
    ASSERT_EQ(res.code, 0) << res.err;
    res = ulc({"read", "0x10", "--reader", r, "--key", div_key});
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_NE(res.out.find("5A 45 4C 54"), std::string::npos) << res.out;
    res = ulc({"info", "--reader", r, "--key", div_key});
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_NE(res.out.find("AUTH0        0x10"), std::string::npos) << res.out;
    res = ulc({"auth", "--split", "--reader", r, "--key", div_key});
    EXPECT_EQ(res.code, 0) << res.err;
    // Back to the factory key from the derived one, as an issuer takes a card back.
    res = ulc({"change-key", "--reader", r, "--key", div_key, "--new-key", "factory"});
    ASSERT_EQ(res.code, 0) << res.err;
    EXPECT_EQ(image_key(0), oracle::Key(card_layout::kFactoryKey));
}

TEST_F(OneKeyPerCard, CardNewDerivesFromItsUidAndDivDataToo) {
    Result r = ulc({"card", "new", image(1), "--uid", kUids[1], "--key", div_key});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(image_key(1), derived(kUids[1]));
    expect_not_shown(r, derived(kUids[1]));

    r = ulc({"card", "new", image(2), "--uid", kUids[2], "--key", div_key, "--div-data", kDivData});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(image_key(2), derived(kUids[2], kDivData));
    EXPECT_NE(derived(kUids[2], kDivData), derived(kUids[2]));
    EXPECT_EQ(ulc({"auth", "--reader", reader(2), "--key", div_key, "--div-data", kDivData}).code, 0);
    EXPECT_EQ(ulc({"auth", "--reader", reader(2), "--key", div_key}).code, 1) << "without the data";
    // One byte of data: D still padded to two blocks.
    r = ulc({"card", "new", image(0), "--uid", kUids[0], "--key", div_key, "--div-data", "30"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(image_key(0), derived(kUids[0], "30"));
}

// A change to a derived key cut short at any exchange says so, and the same command run again
// finishes it: the recovery works with a derived key as with any other.
TEST_F(OneKeyPerCard, ChangeToADerivedKeyCutShortFinishesWhenRunAgain) {
    new_factory_card(0);
    const std::vector<std::string> change = {"change-key", "--reader", reader(0), "--new-key", div_key};
    ASSERT_EQ(ulc(change, "ULC_FAIL_EXCHANGE=0").code, 0);
    const unsigned total = exchanges();
    ASSERT_GT(total, 4u);
    for (unsigned n = 1; n <= total; ++n) {
        SCOPED_TRACE("exchange " + std::to_string(n) + " of " + std::to_string(total) + " fails");
        new_factory_card(0);
        const Result cut = ulc(change, "ULC_FAIL_EXCHANGE=" + std::to_string(n));
        EXPECT_NE(cut.code, 2) << cut.err;
        const Result again = ulc(change);
        ASSERT_EQ(again.code, 0) << cut.err << again.err;
        EXPECT_EQ(image_key(0), derived(kUids[0]));
        expect_not_shown(cut, derived(kUids[0]));
    }
}

// Refused with exit 2 before the reader is opened: nothing sent, no image changed or made.
TEST_F(OneKeyPerCard, DivDataTooLongOrWithoutDivIsRefusedBeforeAnythingIsSent) {
    new_factory_card(0);
    const Bytes before = image_bytes(0);
    const std::string r = reader(0), made = (dir / "made.bin").string();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        const char *message;
    };
    const Case cases[] = {
        {"Auth", {"auth", "--reader", r, "--key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"Info", {"info", "--reader", r, "--key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"Read", {"read", "4", "--reader", r, "--key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"Write", {"write", "4", "00000000", "--reader", r, "--key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"Protect", {"protect", "--from", "0x10", "--reader", r, "--key", div_key, "--div-data", kDivDataTooLong},
         "at most 8"},
        {"ChangeKey", {"change-key", "--reader", r, "--new-key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"DataFirst", {"--div-data", kDivDataTooLong, "change-key", "--reader", r, "--new-key", div_key}, "at most 8"},
        {"CardNew", {"card", "new", made, "--key", div_key, "--div-data", kDivDataTooLong}, "at most 8"},
        {"OddDigits", {"auth", "--reader", r, "--key", div_key, "--div-data", "303"}, "two a byte"},
        {"WithoutDiv", {"auth", "--reader", r, "--key", "factory", "--div-data", "30"}, "goes with a div: key"},
        {"DivOfDiv", {"auth", "--reader", r, "--key", "div:div:factory"}, "not from another div:"},
        {"NoDivForNewCard", {"card", "new", made, "--div-data", "30"}, "goes with a div: key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result res = ulc(c.args, "ULC_FAIL_EXCHANGE=0");
        EXPECT_EQ(res.code, 2) << res.err;
        EXPECT_NE(res.err.find(c.message), std::string::npos) << res.err;
        EXPECT_EQ(exchanges(), 0u) << "nothing sent";
        EXPECT_EQ(image_bytes(0), before);
        EXPECT_FALSE(ulc_test::fs::exists(made));
    }
}

}  // namespace
