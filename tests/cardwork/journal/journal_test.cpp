// The journal's parts that need no server: which --journal values are databases, the password
// refused before connecting, a record's line and back, what counts as a line a crash cut short,
// the spool kept across runs, and the summary's counts. The database itself is tested against a
// real server by scripts/test-journal-db.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "journal_entry.h"
#include "journal_store.h"
#include "journal_summary.h"
#include "pg_journal.h"
#include "spool.h"

namespace {

using namespace cardwork;

std::string temp_dir() {
    char tmpl[] = "/tmp/ulc-journal-XXXXXX";
    const char *d = mkdtemp(tmpl);
    EXPECT_NE(d, nullptr);
    return d;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

JournalEntry entry(const char *uid, const char *result, const char *station = "desk-1") {
    JournalEntry e;
    e.id = std::string("id-") + uid + result;
    e.time = 1798151405;  // 2026-12-24T22:30:05Z
    e.uid = uid;
    e.key_version = 3;
    e.result = result;
    e.station = station;
    return e;
}

TEST(JournalValue, DatabasesAreNamedByTheirUriOrService) {
    const struct {
        const char *value;
        bool database;
    } cases[] = {
        {"postgresql://db.example/batch", true}, {"postgres:///batch?host=/run/postgresql", true},
        {"service=batch", true},                 {"issued.jsonl", false},
        {"./postgresql://x", false},             {"host=db dbname=batch", false},  // a file of that name
    };
    for (const auto &c : cases) EXPECT_EQ(is_database_journal(c.value), c.database) << c.value;
}

TEST(JournalValue, APasswordInTheConnectionStringIsRefusedAndNeverShown) {
    const struct {
        const char *conninfo;
        const char *error;  // nullptr: accepted
    } cases[] = {
        {"postgresql://issuer@db.example/batch", nullptr},
        {"postgresql://db.example/batch?sslmode=verify-full&sslrootcert=/etc/ca.pem", nullptr},
        {"service=batch", nullptr},
        {"postgresql://issuer:Hunter2pw@db.example/batch", ".pgpass"},
        {"postgresql:///batch?host=/run/postgresql&password=Hunter2pw", ".pgpass"},
        {"service=batch password=Hunter2pw", ".pgpass"},
        {"postgresql://issuer:Hunter2pw@[::1/batch", "not a connection string"},
    };
    for (const auto &c : cases) {
        const std::string refused = refuse_password(c.conninfo);
        if (c.error == nullptr) {
            EXPECT_EQ(refused, "") << c.conninfo;
            continue;
        }
        EXPECT_NE(refused.find(c.error), std::string::npos) << c.conninfo << ": " << refused;
        EXPECT_EQ(refused.find("Hunter2pw"), std::string::npos) << refused;
    }
}

TEST(JournalLine, ARecordGoesToItsLineAndBack) {
    JournalEntry e = entry("04E15C229A3B80", "failed");
    e.step = "key";
    e.status = -114;
    e.reason = "pulled";
    const std::string line = journal_line(e);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_TRUE(line.starts_with("{\"time\":\"2026-12-24T22:30:05Z\",")) << line;
    JournalEntry back;
    ASSERT_TRUE(parse_journal_line(line.substr(0, line.size() - 1), back));
    EXPECT_EQ(journal_line(back), line);
    for (const char *bad : {"[]", "{\"uid\":\"04E15C229A3B80\"}", "{\"uid\":\"04e15c229a3b80\",\"result\":\"issued\"}",
                            "{\"uid\":\"04E15C229A3B80\",\"result\":\"issued\",\"time\":\"yesterday\"}",
                            "{\"uid\":\"04E15C229A3B80\",\"result\":\"issued\",\"key_version\":-1}",
                            "{\"uid\":\"04E15C229A3B80\",\"result\":\"failed\",\"result\":\"issued\"}",
                            "{\"uid\":\"04E15C229A3B80\",\"result\":\"\"}"})
        EXPECT_FALSE(parse_journal_line(bad, back)) << bad;
}

TEST(JournalLine, OnlyTheStartOfAJournalLineCountsAsCutShort) {
    const struct {
        const char *line;
        bool torn;
    } cases[] = {
        {"{", true},
        {"{\"", true},
        {"{\"time\":\"2026-12-24T22:3", true},
        {"{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04E1", true},
        {"{\"time\":\"2026-12-24T22:30:05Z\",\"key_version\":3", true},
        {"{\"time\":\"2026-12-24T22:30:05Z\"}", false},     // whole JSON, just not an entry
        {"{\"time\":\"x\",]", false},                       // broken in the middle, not cut at the end
        {"{\"time\":\"x\"} trailing", false},
        {"00112233445566778899AABBCCDDEEFF", false},        // a key file
        {"\x01\x23\x45\x67\x89\xAB\xCD\xEF", false},
        {"", false},
    };
    for (const auto &c : cases) EXPECT_EQ(is_torn_journal_line(c.line), c.torn) << c.line;
}

TEST(JournalSpool, RecordsWaitInOrderAcrossRunsUntilCleared) {
    const std::string dir = temp_dir(), path = dir + "/state/ulc/spool.jsonl";
    std::string error;
    {
        Spool s;
        ASSERT_TRUE(s.open(path, error)) << error;
        ASSERT_TRUE(s.add(entry("04000000000001", "issued"), error)) << error;
        ASSERT_TRUE(s.add(entry("04000000000002", "failed"), error)) << error;
        Spool other;  // a second run for the same database and station
        EXPECT_FALSE(other.open(path, error));
        EXPECT_NE(error.find("--station"), std::string::npos) << error;
    }
    struct stat st{}, folder{};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    ASSERT_EQ(stat((dir + "/state/ulc").c_str(), &folder), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // A crash while the third was written: its card was never reported; it is cut off.
    std::ofstream(path, std::ios::app) << "{\"time\":\"2026-12-24T22:3";
    {
        Spool s;
        ASSERT_TRUE(s.open(path, error)) << error;
        ASSERT_EQ(s.pending().size(), 2u);
        EXPECT_EQ(s.pending()[0].uid, "04000000000001");
        EXPECT_EQ(s.pending()[1].uid, "04000000000002");
        EXPECT_EQ(s.torn(), "{\"time\":\"2026-12-24T22:3");
        EXPECT_TRUE(slurp(path).ends_with("}\n"));
        ASSERT_TRUE(s.clear(error)) << error;
    }
    Spool s;
    ASSERT_TRUE(s.open(path, error)) << error;
    EXPECT_TRUE(s.pending().empty());
}

TEST(JournalSummary, CardsAreCountedOnceAndFailuresByStep) {
    std::vector<JournalEntry> records = {entry("04000000000001", "failed", "desk-1"),
                                         entry("04000000000001", "issued", "desk-1"),
                                         entry("04000000000002", "issued", "desk-2"),
                                         entry("04000000000002", "already issued", "desk-1"),
                                         entry("04000000000003", "refused", "desk-2")};
    records[0].step = "key";
    records[4].step = "check";
    records[2].key_version = 4;
    records[4].time += 120;  // two minutes after the first
    const JournalSummary s = summarise(records);
    EXPECT_EQ(s.records, 5u);
    EXPECT_EQ(s.cards, 3u);
    EXPECT_EQ(s.issued_cards, 2u);
    EXPECT_EQ(s.by_result, (std::map<std::string, size_t>{{"already issued", 1}, {"failed", 1}, {"issued", 2}, {"refused", 1}}));
    EXPECT_EQ(s.by_station, (std::map<std::string, size_t>{{"desk-1", 1}, {"desk-2", 1}}));
    EXPECT_EQ(s.by_key_version, (std::map<uint32_t, size_t>{{3, 1}, {4, 1}}));
    EXPECT_EQ(s.failures_by_step, (std::map<std::string, size_t>{{"check", 1}, {"key", 1}}));
    EXPECT_EQ(s.last - s.first, 120);
    EXPECT_DOUBLE_EQ(s.cards_per_minute, 1.0);
}

TEST(JournalRead, AFileLineWithoutAnIdGetsTheSameOneAtEveryReading) {
    const std::string dir = temp_dir(), path = dir + "/desk.jsonl";
    const std::string line = "{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04000000000001\",\"result\":\"already issued\"}\n";
    std::ofstream(path) << line << line;  // the same card twice in one second: two records
    std::vector<JournalEntry> first, second;
    std::string notice, error;
    ASSERT_TRUE(read_journal(path, first, notice, error)) << error;
    ASSERT_TRUE(read_journal(path, second, notice, error)) << error;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_NE(first[0].id, first[1].id);
    EXPECT_EQ(first[0].id, second[0].id);
    EXPECT_EQ(first[1].id, second[1].id);
}

}  // namespace
