// ulc personalise --watch through a real pcscd: zelta_vreader presents one card after another
// (different UIDs, one of them twice, one pulled halfway and put back), behind either kind of
// reader, with data, an NDEF message, protection, a derived key and the capability container; the journal is read back line by line and each card's memory is checked afterwards,
// its key against the AN10922 oracle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "an10922_oracle.h"
#include "card_layout.h"
#include "subprocess.h"
#include "ulc_harness.h"
#include "vreader_fixture.h"

namespace {

using ulc_test::Result;
using zelta_pcsc_test::VReader;

constexpr const char *kMasterHex = "00112233445566778899AABBCCDDEEFF";
constexpr const char *kRecipe = R"({"key_now": "factory", "new_key": "div:file:master.key", "key_version": 4,
    "pages": {"0x26": "00112233", "0x20": "CAFEF00D"}, "ndef": [{"uri": "https://example.com/t"}],
    "auth0": "0x10", "auth1": "write-only", "irreversible": [{"otp": "E1101200"}]})";

std::vector<uint8_t> uid_bytes(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

struct Line {
    std::string uid, result, step;
    bool has_status = false;
};

class PersonalisePcsc : public zelta_pcsc_test::UlcHarness, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        UlcHarness::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::ofstream(dir / "master.key") << kMasterHex << "\n";
        std::ofstream(dir / "recipe.json") << kRecipe;
    }
    void TearDown() override {
        vreader_.stop();
        UlcHarness::TearDown();
    }

    // Presents `sequence` and runs ulc personalise --watch --count `count` on it.
    Result watch(const std::string &sequence, unsigned count) {
        const std::string problem = vreader_.start(
            context_, {"--kind", GetParam(), "--sequence", sequence, "--gap-ms", "1000", "--state", (dir / "card").string()});
        EXPECT_TRUE(problem.empty()) << problem;
        return run({ULC_PATH, "--reader", "pcsc:Virtual PCD 00 00", "personalise", "--recipe", "recipe.json",
                    "--journal", "journal.jsonl", "--watch", "--count", std::to_string(count)},
                   "", 120);
    }

    // Every journal line, checked for its form on the way.
    std::vector<Line> journal() {
        std::vector<Line> lines;
        std::istringstream in(ulc_test::slurp(dir / "journal.jsonl"));
        std::string text;
        const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"), uid(R"([0-9A-F]{14})");
        while (std::getline(in, text)) {
            const nlohmann::json j = nlohmann::json::parse(text);
            EXPECT_TRUE(std::regex_match(j.at("time").get<std::string>(), iso)) << text;
            EXPECT_TRUE(std::regex_match(j.at("uid").get<std::string>(), uid)) << text;
            EXPECT_EQ(j.at("key_version"), 4) << text;
            Line l{j["uid"], j["result"], j.value("step", ""), j.contains("status")};
            if (l.result == "failed") {
                EXPECT_TRUE(!l.step.empty() && l.has_status) << text;
            }
            lines.push_back(l);
        }
        return lines;
    }

    // The card ends with its data, its protection, its OTP bits and its own key.
    void expect_issued(const std::string &uid) {
        SCOPED_TRACE("card " + uid);
        const std::string image = ulc_test::slurp(dir / ("card." + uid));
        ASSERT_GE(image.size(), card_layout::kImageSize);
        const auto *m = reinterpret_cast<const uint8_t *>(image.data());
        EXPECT_EQ(image.substr(card_layout::at(0x26), 4), std::string("\x00\x11\x22\x33", 4));
        EXPECT_EQ(image.substr(card_layout::at(0x20), 4), std::string("\xCA\xFE\xF0\x0D", 4));
        // The URI record from page 4: 03 LL, D1 01 LL 'U' 04 (https://) "example.com/t".
        EXPECT_EQ(image.substr(card_layout::at(0x04), 7), std::string("\x03\x12\xD1\x01\x0E\x55\x04", 7));
        EXPECT_EQ(m[card_layout::at(card_layout::kPageAuth0)], 0x10);
        EXPECT_EQ(m[card_layout::at(card_layout::kPageAuth1)] & 1, 1);
        EXPECT_EQ(image.substr(card_layout::at(card_layout::kPageOtp), 4), std::string("\xE1\x10\x12\x00", 4));
        oracle::Key master{};
        const auto mb = uid_bytes(kMasterHex);
        std::copy(mb.begin(), mb.end(), master.begin());
        const oracle::Key want = oracle::an10922_2tdea(master, uid_bytes(uid), {});
        card_layout::Memory memory{};
        std::copy(m, m + card_layout::kImageSize, memory.begin());
        const auto held = card_layout::key_of(memory);
        EXPECT_TRUE(std::equal(held.begin(), held.end(), want.begin()));
    }

    VReader vreader_;
};

// The issue's "done when": five cards in a row, one presented twice, one pulled halfway.
TEST_P(PersonalisePcsc, FiveCardsInARowOneTwiceOnePulledHalfway) {
    const Result r = watch("04000000000001,04000000000002,04000000000003:pull16,04000000000003,04000000000002,"
                           "04000000000004,04000000000005",
                           5);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("done: 5 card(s) issued"), std::string::npos) << r.out;
    std::map<std::string, int> issued;
    int already = 0;
    for (const Line &l : journal()) {
        if (l.result == "issued") ++issued[l.uid];
        else if (l.result == "already issued") {
            ++already;
            EXPECT_EQ(l.uid, "04000000000002");
        } else {
            EXPECT_EQ(l.result, "failed");
            EXPECT_EQ(l.uid, "04000000000003");  // the one pulled
        }
    }
    EXPECT_EQ(already, 1);
    EXPECT_EQ(issued.size(), 5u);
    for (const auto &[uid, n] : issued) EXPECT_EQ(n, 1) << uid;
    for (const char *uid : {"04000000000001", "04000000000002", "04000000000003", "04000000000004", "04000000000005"})
        expect_issued(uid);
}

// One card pulled again and again, at frames in each step up to the irreversible one, put back
// each time: it ends issued, once.
TEST_P(PersonalisePcsc, APullAtEachStepThenFinished) {
    std::string sequence;
    // Card frames: UID 1, check 2-8 (authentication 2-3, five READs), data 9-10, NDEF 11-17,
    // protection 18-19, key 20-27, read back 28-32, the phone's READs 33-35, authentication
    // 36-37, OTP 38, its read back 39-40. (A pull once everything is written leaves a card that
    // is found finished: the in-process test covers it.)
    for (int frames : {1, 3, 6, 9, 13, 18, 22, 26, 29, 34, 36}) sequence += "04AA0000000001:pull" + std::to_string(frames) + ",";
    sequence += "04AA0000000001";
    const Result r = watch(sequence, 1);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::vector<Line> lines = journal();
    ASSERT_FALSE(lines.empty());
    int issued = 0;
    for (const Line &l : lines) {
        EXPECT_EQ(l.uid, "04AA0000000001");
        EXPECT_TRUE(l.result == "issued" || l.result == "failed") << l.result;
        issued += l.result == "issued";
    }
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(lines.back().result, "issued");
    expect_issued("04AA0000000001");
}

// One personalise per reader, by the reader's own name: a second run that names it by a part of
// it (as pcsc:NAME may) is refused while the first waits for its card, exit 1 naming the first.
TEST_P(PersonalisePcsc, ASecondRunOnTheSameReaderByAnotherNameIsRefused) {
    const std::string problem = vreader_.start(
        context_, {"--kind", GetParam(), "--sequence", "04000000000001,04000000000002", "--gap-ms", "4000", "--state",
                   (dir / "card").string()});
    ASSERT_TRUE(problem.empty()) << problem;
    Result first;
    std::thread t([&] {
        first = run({ULC_PATH, "--reader", "pcsc:Virtual PCD 00 00", "personalise", "--recipe", "recipe.json",
                     "--journal", "journal.jsonl", "--watch", "--count", "2"},
                    "", 120);
    });
    // The first run claims the reader at once, issues the first card and waits 4 s for the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const Result second = run({ULC_PATH, "--reader", "pcsc:PCD 00 00", "personalise", "--recipe", "recipe.json",
                               "--journal", "other.jsonl", "--watch", "--count", "1"},
                              "", 60);
    t.join();
    EXPECT_EQ(second.code, 1) << second.out << second.err;
    EXPECT_NE(second.err.find("reader 'pcsc:Virtual PCD 00 00' is in use by another ulc personalise (process"),
              std::string::npos)
        << second.err;
    ASSERT_EQ(first.code, 0) << first.out << first.err;
    expect_issued("04000000000001");
    expect_issued("04000000000002");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PersonalisePcsc, ::testing::Values("acr122", "part3"),
                         [](const ::testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
