// ulc ndef through a real pcscd, with zelta_vreader playing each kind of reader: the one safe
// step of write --protect, and the same step with the card pulled part-way and run again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "subprocess.h"
#include "ulc_harness.h"
#include "vreader_fixture.h"

namespace {

using namespace std::chrono_literals;
using ulc_test::Result;
using zelta_pcsc_test::VReader;

constexpr const char *kNewKey = "hex:3C5A96E10F7B2D48A1C6E9035B7F8D24";
constexpr const char *kReader = "pcsc:00 00";
const std::vector<std::string> kOld = {"ndef", "write", "--text", "the old message, longer than the new one"};
const std::vector<std::string> kStep = {"ndef", "write", "--uri", "https://www.example.com/tag", "--protect", "--new-key",
                                        kNewKey};

class NdefPcsc : public zelta_pcsc_test::UlcHarness, public ::testing::WithParamInterface<const char *> {
protected:
    void TearDown() override {
        vreader_.stop();
        UlcHarness::TearDown();
    }
    void insert(std::vector<std::string> options = {}) {
        vreader_.stop();
        options.insert(options.begin(), {"--kind", GetParam()});
        const std::string problem = vreader_.start(context_, options);
        ASSERT_TRUE(problem.empty()) << problem;
    }
    // ulc on the card; with `count`, the exchanges it made go there.
    Result ulc(std::vector<std::string> args, unsigned *count = nullptr) {
        std::vector<std::string> argv = {"env"};
        const ulc_test::fs::path counts = dir / ".counts";
        if (count != nullptr) {
            argv.insert(argv.end(), {"ASAN_OPTIONS=verify_asan_link_order=0", std::string("LD_PRELOAD=") + EXCHANGE_COUNTER,
                                     "ULC_COUNT_FILE=" + counts.string()});
        }
        argv.push_back(ULC_PATH);
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--reader", kReader});
        const Result r = run(argv, "", 60);
        if (count != nullptr) {
            std::istringstream in(ulc_test::slurp(counts));
            std::string word;
            in >> word >> *count;
        }
        return r;
    }
    // What a phone finds without a key: the first record's URI or text, "" for an empty message.
    std::string seen() {
        const Result r = ulc({"ndef", "read", "--json"});
        if (r.code != 0) return r.err.find("empty") != std::string::npos ? "" : "?" + r.err;
        const nlohmann::json records = nlohmann::json::parse(r.out)["records"];
        if (records.empty()) return "";
        const nlohmann::json first = records[0];
        return first.contains("uri") ? first["uri"].get<std::string>() : first["text"].get<std::string>();
    }

    VReader vreader_;
};

TEST_P(NdefPcsc, TheSafeStepMakesATagPhonesReadAndOnlyTheKeyHolderChanges) {
    insert();
    ASSERT_EQ(ulc({"ndef", "format", "--force"}).code, 0);
    const Result r = ulc(kStep);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(seen(), "https://www.example.com/tag");
    EXPECT_EQ(ulc({"write", "4", "00000000"}).code, 1);
    EXPECT_EQ(ulc({"auth", "--key", kNewKey}).code, 0);
}

TEST_P(NdefPcsc, TheSafeStepPulledPartWayFinishesWhenRunAgain) {
    // A dry run on a card that stays gives the exchanges of each part.
    insert();
    unsigned format = 0, old = 0, step = 0;
    ASSERT_EQ(ulc({"ndef", "format", "--force"}, &format).code, 0);
    ASSERT_EQ(ulc(kOld, &old).code, 0);
    ASSERT_EQ(ulc(kStep, &step).code, 0);
    ASSERT_GT(step, 20u);
    // Then the card leaves in the middle of the message (the UID, two frames authenticate, four
    // READs read the tag as far as the message and the pages it changes, then the writes begin),
    // and comes back.
    insert({"--drop-after", std::to_string(format + old + 9), "--return-after-ms", "800"});
    ASSERT_EQ(ulc({"ndef", "format", "--force"}).code, 0);
    ASSERT_EQ(ulc(kOld).code, 0);
    Result r = ulc(kStep);
    EXPECT_EQ(r.code, 1) << r.out;
    const auto deadline = std::chrono::steady_clock::now() + 6s;
    std::string now = seen();
    while (now.rfind("?", 0) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(200ms);
        now = seen();
    }
    EXPECT_TRUE(now == kOld[3] || now.empty() || now == "https://www.example.com/tag") << now;
    r = ulc(kStep);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(seen(), "https://www.example.com/tag");
    EXPECT_EQ(ulc({"auth", "--key", kNewKey}).code, 0);
}

INSTANTIATE_TEST_SUITE_P(Pcsc, NdefPcsc, ::testing::Values("acr122", "part3"),
                         [](const auto &info) { return std::string(info.param); });

}  // namespace
