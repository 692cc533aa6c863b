// The personalise journal on Windows' file calls (cardwork/personalise/journal_file_windows.cpp),
// under Wine: one exclusive holder, the file readable by others meanwhile, whole lines read back,
// a line cut short by a crash left out and told, a folder and a file of another kind refused.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "journal.h"

namespace {

namespace fs = std::filesystem;
using cardwork::Journal;
using cardwork::JournalEntry;
using cardwork::Kept;

class JournalWindows : public ::testing::Test {
protected:
    void SetUp() override {
        char base[MAX_PATH];
        ASSERT_GT(GetTempPathA(sizeof base, base), 0u);
        dir_ = fs::path(base) / ("zelta-journal-" + std::to_string(GetCurrentProcessId()));
        fs::create_directories(dir_);
        path_ = (dir_ / "journal.jsonl").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static JournalEntry entry(const std::string &uid, const std::string &result) {
        JournalEntry e;
        e.time = 1798151405;  // 2026-12-24T22:30:05Z
        e.uid = uid;
        e.key_version = 4;
        e.result = result;
        return e;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(JournalWindows, OneHolderAtATimeAndOthersStillRead) {
    auto first = std::make_unique<Journal>();
    std::string error;
    ASSERT_TRUE(first->open(path_, error)) << error;
    ASSERT_EQ(first->append(entry("04000000000001", "issued"), error), Kept::kStored) << error;

    Journal second;
    EXPECT_FALSE(second.open(path_, error));
    EXPECT_EQ(error, "the journal " + path_ + " is in use by another ulc personalise");
    // The lock covers no byte of the data: another program reads the journal meanwhile.
    const std::string now = text();
    EXPECT_EQ(now.rfind("{\"time\":\"2026-12-24T22:30:05Z\",\"uid\":\"04000000000001\"", 0), 0u) << now;
    EXPECT_EQ(now.back(), '\n');

    first.reset();  // the lock goes with the file
    EXPECT_TRUE(second.open(path_, error)) << error;
    EXPECT_TRUE(second.issued("04000000000001"));
}

TEST_F(JournalWindows, LinesAreAppendedWholeAndReadBack) {
    std::string error;
    {
        Journal j;
        ASSERT_TRUE(j.open(path_, error)) << error;
        ASSERT_EQ(j.append(entry("04000000000001", "issued"), error), Kept::kStored) << error;
        ASSERT_EQ(j.append(entry("04000000000002", "failed"), error), Kept::kStored) << error;
        ASSERT_EQ(j.append(entry("04000000000003", "issued"), error), Kept::kStored) << error;
    }
    Journal j;
    ASSERT_TRUE(j.open(path_, error)) << error;
    EXPECT_EQ(j.lines_read(), 3u);
    EXPECT_TRUE(j.issued("04000000000001"));
    EXPECT_FALSE(j.issued("04000000000002"));
    EXPECT_TRUE(j.issued("04000000000003"));
}

TEST_F(JournalWindows, ALineCutShortIsLeftOutAndTheNextStartsOnItsOwn) {
    std::ofstream(path_, std::ios::binary) << "{\"uid\":\"04000000000001\",\"result\":\"issued\"}\n{\"uid\":\"0400";
    std::string error;
    {
        Journal j;
        ASSERT_TRUE(j.open(path_, error)) << error;
        EXPECT_EQ(j.lines_read(), 1u);
        EXPECT_NE(j.notice().find("line 2 was cut short"), std::string::npos) << j.notice();
        ASSERT_EQ(j.append(entry("04000000000002", "issued"), error), Kept::kStored) << error;
    }
    const std::string t = text();
    EXPECT_NE(t.find("{\"uid\":\"0400\n{\"time\""), std::string::npos) << t;
}

TEST_F(JournalWindows, WhatIsNoJournalIsRefused) {
    std::string error;
    Journal folder;
    EXPECT_FALSE(folder.open(dir_.string(), error));
    EXPECT_EQ(error, "the journal " + dir_.string() + " is not a regular file");
    std::ofstream(path_, std::ios::binary) << "not json\n";
    Journal other;
    EXPECT_FALSE(other.open(path_, error));
    EXPECT_EQ(error, "the journal " + path_ + " line 1 is not a journal entry");
    EXPECT_EQ(text(), "not json\n");  // nothing appended
}

}  // namespace
