// ulc change-key killed part-way (strace kills it at the n-th save of the card image), then run
// again with the same keys: it finds the key the card was left with and finishes the change.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "card_layout.h"
#include "hex_text.h"
#include "subprocess.h"

namespace {

using ulc_test::Result;

const std::string kFactoryKeyText = test_hex::text(card_layout::kFactoryKey);
const char *const kFactoryKeyHex = kFactoryKeyText.c_str();
constexpr const char *kNewKeyHex = "00112233445566778899AABBCCDDEEFF";
constexpr unsigned kKeyPages = 0x2C;

// The four key pages as the card stores `hex`: each 8-byte half byte-reversed.
std::string stored_form(const std::string &hex) {
    std::string pages;
    for (int half = 0; half < 2; ++half) {
        for (int i = 7; i >= 0; --i) pages += hex.substr(static_cast<size_t>(16 * half + 2 * i), 2);
    }
    return pages;
}

// The key pages a change from the factory key to the new key leaves with its first `n` pages written.
std::string after_pages(int n) {
    const std::string old_pages = stored_form(kFactoryKeyHex), new_pages = stored_form(kNewKeyHex);
    return new_pages.substr(0, static_cast<size_t>(8 * n)) + old_pages.substr(static_cast<size_t>(8 * n));
}

class ChangeKeyResume : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        card = dir / "k.bin";
        std::ofstream(dir / "k.hex") << kNewKeyHex << "\n";
        // A tracer may be forbidden here (a container without ptrace): that is the machine's limit.
        if (run({STRACE_PATH, "-f", "-o", "/dev/null", "true"}).code != 0) GTEST_SKIP() << "strace cannot trace here";
    }

    void new_card() {
        const Result r = run({ULC_PATH, "card", "new", card.string(), "--force"});
        ASSERT_EQ(r.code, 0) << r.err;
    }

    // The card image's key pages, as hex.
    std::string key_pages() {
        const std::string image = ulc_test::slurp(card);
        std::string hex;
        char b[3];
        for (size_t i = 4 * kKeyPages; i < 4 * kKeyPages + 16 && i < image.size(); ++i) {
            std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(image[i]));
            hex += b;
        }
        return hex;
    }

    // How many of the key pages are new, when they are a prefix of new pages; -1 otherwise.
    int new_pages_now() {
        const std::string pages = key_pages();
        for (int n = 0; n <= 4; ++n) {
            if (pages == after_pages(n)) return n;
        }
        return -1;
    }

    std::vector<std::string> change_key() const {
        return {ULC_PATH, "change-key", "--reader", reader(), "--new-key", "file:" + (dir / "k.hex").string()};
    }
    std::vector<std::string> under_strace(const std::string &inject) const {
        // LeakSanitizer cannot work under a tracer: in a sanitizer build it would turn every exit into 1.
        std::vector<std::string> argv = {"env", "ASAN_OPTIONS=detect_leaks=0", STRACE_PATH, "-f", "-o", "/dev/null",
                                         "-e", "inject=" + inject};
        const std::vector<std::string> tool = change_key();
        argv.insert(argv.end(), tool.begin(), tool.end());
        return argv;
    }
    std::string reader() const { return "emu:" + card.string(); }

    static void expect_no_key_bytes(const Result &r) {
        for (const std::string &secret : {std::string(kNewKeyHex), stored_form(kNewKeyHex), std::string(kFactoryKeyHex)}) {
            EXPECT_EQ((r.out + r.err).find(secret), std::string::npos) << secret;
        }
    }

    ulc_test::fs::path card;
};

// Killed at every save, and at every flush (so both before and after each key page lands on
// disk), and run again: each state a cut can leave is reached, and each is finished.
TEST_F(ChangeKeyResume, KilledAtEachKeyPageThenRunAgainFinishesTheChange) {
    std::set<int> states_seen;
    for (const char *syscall : {"renameat", "fsync"}) {
        bool completed = false;
        for (int n = 1; n <= 16 && !completed; ++n) {
            SCOPED_TRACE(std::string("killed at ") + syscall + " " + std::to_string(n));
            new_card();
            const Result killed = run(under_strace(std::string(syscall) + ":signal=SIGKILL:when=" + std::to_string(n)));
            if (killed.code == 0) {
                completed = true;  // the change needed fewer of these calls
                EXPECT_EQ(key_pages(), stored_form(kNewKeyHex));
                continue;
            }
            EXPECT_EQ(killed.code, 128 + 9) << killed.out << killed.err;
            const int left = new_pages_now();
            ASSERT_GE(left, 0) << "the key pages are no state a cut-short write leaves: " << key_pages();
            states_seen.insert(left);

            if (left != 0 && left != 4) {
                // Neither key works now; the refusal says how to finish.
                const Result auth = run({ULC_PATH, "auth", "--reader", reader()});
                EXPECT_EQ(auth.code, 1);
                EXPECT_NE(auth.err.find("run that change-key again with the same --key and --new-key"), std::string::npos)
                    << auth.err;
            }

            const Result again = run(change_key());
            EXPECT_EQ(again.code, 0) << again.out << again.err;
            EXPECT_EQ(key_pages(), stored_form(kNewKeyHex));
            const char *expected = left == 4 ? "The card already holds the new key" : "The card now holds the new key";
            EXPECT_NE(again.out.find(expected), std::string::npos) << again.out;
            EXPECT_EQ(again.out.find("left by a key change cut short") != std::string::npos, left != 0 && left != 4)
                << again.out;
            expect_no_key_bytes(again);
            EXPECT_EQ(run({ULC_PATH, "auth", "--reader", reader(), "--key", "file:" + (dir / "k.hex").string()}).code, 0);
        }
        EXPECT_TRUE(completed) << syscall;
    }
    // Old, three mixed keys, new: every state was made and finished.
    EXPECT_EQ(states_seen, (std::set<int>{0, 1, 2, 3, 4}));
}

// A save that fails part-way (the image cannot be replaced) keeps the pages before it: the
// message says which key the card holds, not that it was left unchanged, and names a way on
// that works.
TEST_F(ChangeKeyResume, AFailedSaveMidwaySaysWhatTheCardHoldsAndRunAgainFinishes) {
    new_card();
    const Result failed = run(under_strace("renameat:error=EIO:when=3"));
    EXPECT_EQ(failed.code, 1) << failed.out << failed.err;
    EXPECT_EQ(new_pages_now(), 2) << key_pages();
    EXPECT_NE(failed.err.find("ZELTACORE_ERR_IO"), std::string::npos) << failed.err;
    EXPECT_EQ(failed.err.find("unchanged"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("the card now holds a mixed key: new K1 with old K2"), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("run the same change-key again (the same --key and --new-key)"), std::string::npos)
        << failed.err;
    expect_no_key_bytes(failed);

    const Result again = run(change_key());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_EQ(key_pages(), stored_form(kNewKeyHex));
}

}  // namespace
