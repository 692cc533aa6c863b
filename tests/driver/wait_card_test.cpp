// ZELTAx_A_WaitForCard without a PC/SC service: a card image is in the field while its file is
// there, the in-memory card always is, bad arguments and names are refused, and a wait that
// runs out says so instead of hanging. (PC/SC readers: tests/pcsc, ulc personalise --watch.)
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "zeltacore_ex.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class WaitForCard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zelta-wait-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        name = "emu:" + (dir / "slot.bin").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    Status wait(const std::string &reader, int present, uint32_t ms, int32_t &reached) {
        char error[256] = "";
        const Status s = ZELTAx_A_WaitForCard(reader.c_str(), present, ms, &reached, error, sizeof error);
        why = error;
        return s;
    }
    fs::path dir;
    std::string name, why;
};

TEST_F(WaitForCard, ACardImageIsInTheFieldWhileItsFileIsThere) {
    int32_t reached = -1;
    EXPECT_EQ(wait(name, 0, 0, reached), 0);
    EXPECT_EQ(reached, 1);  // nothing there: absent at once
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wait(name, 1, 300, reached), 0);
    EXPECT_EQ(reached, 0);  // the time ran out
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    // Put in while the wait runs: seen within the bound.
    std::thread put([&] {
        std::this_thread::sleep_for(200ms);
        std::ofstream(dir / "slot.bin") << std::string(192, '\0');
    });
    EXPECT_EQ(wait(name, 1, 5000, reached), 0);
    put.join();
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(wait(name, 0, 100, reached), 0);
    EXPECT_EQ(reached, 0);  // still there
}

TEST_F(WaitForCard, TheInMemoryCardNeverLeavesAndBadCallsAreRefused) {
    int32_t reached = -1;
    EXPECT_EQ(wait("emu", 1, 0, reached), 0);
    EXPECT_EQ(reached, 1);
    EXPECT_EQ(wait("emu", 0, 0, reached), ZELTACORE_ERR_ARGUMENT);
    EXPECT_NE(why.find("never leaves"), std::string::npos) << why;
    EXPECT_EQ(ZELTAx_A_WaitForCard(nullptr, 1, 0, &reached, nullptr, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_A_WaitForCard("emu", 1, 0, nullptr, nullptr, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(wait("tape:0", 1, 0, reached), ZELTACORE_ERR_NAME);
}

}  // namespace
