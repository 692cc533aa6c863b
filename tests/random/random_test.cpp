// The generator under a controlled clock, checked against its equations recomputed with OpenSSL's
// triple-DES and zlib's CRC-32. Every case starts from a freshly loaded, unseeded generator (each
// runs in its own process).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "case_name.h"
#include "fake_platform.h"
#include "random/random.h"
#include "x917_oracle.h"

// The library's internals under test.
using namespace ulc;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kSeedTime = 0x01DB'54A1'2345'6789ull;
constexpr uint64_t kStep = 10'000;  // the fake clock moves 1 ms at every read
constexpr uint32_t kHandle = 0x5555'0000u;
constexpr uint32_t kNow = 0x6767'0000u;  // seconds in late 2024: a few stirring passes

// Sets the fake platform and the oracle to the same readings, and seeds the oracle.
class Generator : public ::testing::Test {
protected:
    void SetUp() override {
        fake::settings() = {kSeedTime, kStep, kHandle, kNow};
        oracle_passes_ = model_.seed(kSeedTime, kHandle, kNow);
        next_dt_ = kSeedTime + kStep;  // the seeding takes the first reading
    }

    // One library call; the bytes past `count` in the buffer must stay untouched.
    Bytes fill(uint32_t count) {
        Bytes buf(count + 16, 0xEE);
        ulc_random_fill(nullptr, buf.data(), count);
        EXPECT_TRUE(std::all_of(buf.begin() + count, buf.end(), [](uint8_t b) { return b == 0xEE; }))
            << "wrote past " << count << " bytes";
        buf.resize(count);
        return buf;
    }
    // What the same call must give.
    Bytes expected(uint32_t count) {
        Bytes e = model_.fill(next_dt_, count);
        next_dt_ += fake::settings().filetime_step;
        return e;
    }

    oracle::Generator model_;
    uint32_t oracle_passes_ = 0;
    uint64_t next_dt_ = 0;
};

// --- output against the equations, for whole, cut and several blocks ---

class FillCount : public Generator, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FillCount, MatchesEquationsAndCarriesVToTheNextCall) {
    const uint32_t count = GetParam();
    EXPECT_EQ(fill(count), expected(count));
    EXPECT_EQ(fake::reads().filetime, 2u) << "one reading for the seed, one for DT";
    EXPECT_EQ(fake::reads().module_handle, 1u);
    EXPECT_EQ(fake::reads().time, oracle_passes_);
    // The next call shows whether V advanced by whole blocks (or not at all for a count of 0).
    EXPECT_EQ(fill(8), expected(8));
    EXPECT_EQ(fill(17), expected(17));
    EXPECT_EQ(fake::reads().module_handle, 1u) << "seeded again";
}

INSTANTIATE_TEST_SUITE_P(Counts, FillCount, ::testing::Values(0u, 1u, 3u, 7u, 8u, 9u, 16u, 17u, 1001u));

TEST_F(Generator, SameClockReadingStillGivesNewOutput) {
    fake::settings().filetime_step = 0;
    next_dt_ = kSeedTime;
    const Bytes a = fill(8), b = fill(8), c = fill(16);
    EXPECT_NE(a, b);
    EXPECT_NE(Bytes(c.begin(), c.begin() + 8), b);
    EXPECT_EQ(a, expected(8));
    EXPECT_EQ(b, expected(8));
    EXPECT_EQ(c, expected(16));
}

TEST_F(Generator, SeveralBlocksOfOneCallReadTheClockOnce) {
    fill(64);
    EXPECT_EQ(fake::reads().filetime, 2u);
    fill(0);
    EXPECT_EQ(fake::reads().filetime, 3u) << "a count of 0 still reads the clock once";
    EXPECT_EQ(fake::reads().time, oracle_passes_) << "time() belongs to the seeding alone";
}

// --- a null output pointer is a request for nothing ---

TEST_F(Generator, NullFirstCallLeavesItUnseededAndReadsNothing) {
    ulc_random_fill(nullptr, nullptr, 8);
    ulc_random_fill(nullptr, nullptr, 0);
    EXPECT_EQ(fake::reads().filetime, 0u);
    EXPECT_EQ(fake::reads().module_handle, 0u);
    EXPECT_EQ(fake::reads().time, 0u);
    // The next call with a buffer seeds from the first readings, as if the null calls never were.
    EXPECT_EQ(fill(8), expected(8));
    EXPECT_EQ(fake::reads().module_handle, 1u);
}

TEST_F(Generator, NullCallAfterSeedingChangesNothing) {
    EXPECT_EQ(fill(8), expected(8));
    ulc_random_fill(nullptr, nullptr, 8);
    EXPECT_EQ(fake::reads().filetime, 2u);
    EXPECT_EQ(fill(8), expected(8));
}

// A cut block advances V exactly as a whole one: two copies of the same seeded process, one
// asking for 3 bytes and one for 8 at the same clock reading, then agree on the next call.
TEST_F(Generator, CutBlockAdvancesVAsAWholeBlock) {
    fake::settings().filetime_step = 0;
    fill(5);  // seeded
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fill(3);
        const Bytes next = fill(8);
        const bool ok = write(fds[1], next.data(), next.size()) == 8;
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    const Bytes first = fill(8);
    const Bytes next = fill(8);
    Bytes from_child(8);
    ASSERT_EQ(read(fds[0], from_child.data(), 8), 8);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(from_child, next);
    EXPECT_NE(first, next);
}

// --- the stirring loop: stops at the first pass whose CRC of V is not above time() ---

enum class TimeChoice { kFailing, kRecordLowCrc, kJustBelowRecordLow, kHighBitSet };

struct StirCase {
    const char *name;
    TimeChoice choice;
};

void PrintTo(const StirCase &c, std::ostream *os) { *os << c.name; }

class Stirring : public ::testing::TestWithParam<StirCase> {};

TEST_P(Stirring, PassCountFollowsTheTime) {
    constexpr uint64_t kFt = 0x01DB'0102'0304'0506ull;
    constexpr uint32_t kH = 0x0003'0000u;
    // The CRC after each pass, and the first pass (past the first) whose CRC is below all before it.
    const std::vector<uint32_t> crcs = oracle::Generator::stirring_crcs(kFt, kH, 200);
    size_t low = 1;
    while (low < crcs.size() && *std::min_element(crcs.begin(), crcs.begin() + low) <= crcs[low]) ++low;
    ASSERT_LT(low, crcs.size());
    // With bit 31 of the first CRC clear, a signed comparison would not stop at the first pass
    // for the two times with bit 31 set.
    ASSERT_LT(crcs[0], 0x8000'0000u) << "choose another seed for this test";

    uint32_t time = 0;
    uint32_t want_passes = 0;
    switch (GetParam().choice) {
    case TimeChoice::kFailing:
        time = 0xFFFF'FFFFu;  // (time_t)-1
        want_passes = 1;
        break;
    case TimeChoice::kRecordLowCrc:
        time = crcs[low];  // equal is not greater: the loop stops there
        want_passes = static_cast<uint32_t>(low + 1);
        break;
    case TimeChoice::kJustBelowRecordLow:
        time = crcs[low] - 1;
        want_passes = 0;  // later than low + 1; the oracle says where
        break;
    case TimeChoice::kHighBitSet:
        // Above the first CRC as unsigned numbers, below it as signed ones.
        time = 0xFFFF'FFFEu;
        want_passes = 1;
        break;
    }
    fake::settings() = {kFt, 0, kH, time};
    oracle::Generator model;
    const uint32_t model_passes = model.seed(kFt, kH, time);
    if (want_passes != 0) ASSERT_EQ(model_passes, want_passes);
    else ASSERT_GT(model_passes, low + 1);

    Bytes out(8);
    ulc_random_fill(nullptr, out.data(), 8);
    EXPECT_EQ(fake::reads().time, model_passes);
    EXPECT_EQ(out, model.fill(kFt, 8)) << "V after the stirring";
}

INSTANTIATE_TEST_SUITE_P(Times, Stirring,
                         ::testing::Values(StirCase{.name = "FailingTime", .choice = TimeChoice::kFailing},
                                           StirCase{.name = "TimeEqualsARecordLowCrc",
                                                    .choice = TimeChoice::kRecordLowCrc},
                                           StirCase{.name = "TimeJustBelowARecordLowCrc",
                                                    .choice = TimeChoice::kJustBelowRecordLow},
                                           StirCase{.name = "TimeWithBit31Set", .choice = TimeChoice::kHighBitSet}),
                         CaseName{});

}  // namespace
