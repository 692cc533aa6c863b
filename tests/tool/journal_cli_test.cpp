// ulc journal over a file journal, as a user runs it: the summary and the records of a run, the
// filters, a line a crash cut short, and the command line's refusals (the database side runs
// against a real server in scripts/test-journal-db.sh).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using ulc_test::Result;

constexpr const char *kJournal =
    R"({"time":"2026-12-24T22:30:05Z","uid":"04000000000001","key_version":2,"result":"failed","step":"key","status":-114,"status_name":"ZELTACORE_ERR_CARD_REMOVED","reason":"pulled","station":"desk-a"}
{"time":"2026-12-24T22:30:35Z","uid":"04000000000001","key_version":2,"result":"issued","station":"desk-a"}
{"time":"2026-12-24T22:31:05Z","uid":"04000000000002","key_version":2,"result":"issued","station":"desk-b"}
{"time":"2026-12-24T22:32:05Z","uid":"04000000000001","key_version":2,"result":"already issued","reason":"in the journal","station":"desk-b"}
{"time":"2026-12-24T22:32:0
)";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

class JournalCli : public ulc_test::TempFolder {
protected:
    void SetUp() override {
        TempFolder::SetUp();
        std::ofstream(dir / "desk.jsonl") << kJournal;
    }
    Result ulc(std::vector<std::string> args) {
        args.insert(args.begin(), ULC_PATH);
        return run(args, "", 60);
    }
};

TEST_F(JournalCli, TheSummaryCountsCardsResultsStationsAndFailures) {
    const Result r = ulc({"journal", "summary", "--journal", "desk.jsonl", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "line 5 was cut short")) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["records"], 4);
    EXPECT_EQ(j["cards"], 2);
    EXPECT_EQ(j["issued_cards"], 2);
    EXPECT_EQ(j["by_result"], nlohmann::json::parse(R"({"already issued":1,"failed":1,"issued":2})"));
    EXPECT_EQ(j["by_station"], nlohmann::json::parse(R"({"desk-a":1,"desk-b":1})"));
    EXPECT_EQ(j["by_key_version"], nlohmann::json::parse(R"({"2":2})"));
    EXPECT_EQ(j["failures_by_step"], nlohmann::json::parse(R"({"key":1})"));
    EXPECT_EQ(j["first"], "2026-12-24T22:30:05Z");
    EXPECT_EQ(j["last"], "2026-12-24T22:32:05Z");
    EXPECT_DOUBLE_EQ(j["cards_per_minute"].get<double>(), 1.0);
    const Result text = ulc({"journal", "summary", "--journal", "desk.jsonl"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "issued by station: desk-a: 1, desk-b: 1")) << text.out;
}

TEST_F(JournalCli, ShowFiltersByCardAndTime) {
    const Result r = ulc({"journal", "show", "--journal", "desk.jsonl", "--uid", "04000000000001", "--since",
                          "2026-12-24T22:30:30Z", "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0]["result"], "issued");
    EXPECT_EQ(j[1]["result"], "already issued");
    const Result text = ulc({"journal", "show", "--journal", "desk.jsonl"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_TRUE(contains(text.out, "04000000000001  failed  key_version 2  desk-a  at step key  ZELTACORE_ERR_CARD_REMOVED"))
        << text.out;
}

TEST_F(JournalCli, BadArgumentsAndBadJournalsAreRefused) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char *error;
    } cases[] = {
        {{"journal", "show", "--journal", "desk.jsonl", "--uid", "0400"}, 2, "14 hex digits"},
        {{"journal", "show", "--journal", "desk.jsonl", "--since", "yesterday"}, 2, "--since"},
        {{"journal", "import", "desk.jsonl", "--journal", "other.jsonl"}, 2, "into a database"},
        {{"journal", "summary", "--journal", "missing.jsonl"}, 1, "cannot read the journal"},
        {{"journal", "summary", "--journal", "postgresql://issuer:Hunter2pw@db.example/batch"}, 1, ".pgpass"},
        {{"journal"}, 2, "no action given"},
    };
    for (const auto &c : cases) {
        const Result r = ulc(c.args);
        EXPECT_EQ(r.code, c.code) << c.args.back() << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.error)) << c.args.back() << "\n" << r.err;
        EXPECT_FALSE(contains(r.out + r.err, "Hunter2pw"));
    }
}

}  // namespace
