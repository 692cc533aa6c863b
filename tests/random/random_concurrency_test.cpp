// Several threads drawing from the generator at once, meant to run under ThreadSanitizer: one
// seeding, no torn state, and together exactly the blocks that the same calls give one by one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <latch>
#include <thread>
#include <vector>

#include "fake_platform.h"
#include "random/random.h"
#include "x917_oracle.h"

// The library's internals under test.
using namespace ulc;

namespace {

using Block = std::array<uint8_t, 8>;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 250;

TEST(RandomConcurrency, ThreadsShareOneSeedingAndNeverRepeatABlock) {
    // A clock that stands still: every call sees the same DT, so the blocks differ only because
    // V moves on, and the k-th call to take the lock gives the k-th block of a single-threaded run.
    constexpr uint64_t kFt = 0x01DB'54A1'0000'0000ull;
    constexpr uint32_t kHandle = 0x7FF6'0000u;
    constexpr uint32_t kNow = 0x6767'0000u;
    fake::settings() = {kFt, 0, kHandle, kNow};

    std::vector<std::vector<Block>> drawn(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            drawn[t].resize(kCallsPerThread);
            start.arrive_and_wait();  // all at once, so that the first calls race for the seeding
            for (auto &b : drawn[t]) ulc_random_fill(nullptr, b.data(), 8);
        });
    }
    for (auto &th : threads) th.join();

    oracle::Generator model;
    const uint32_t passes = model.seed(kFt, kHandle, kNow);
    std::vector<Block> want, got;
    for (int i = 0; i < kThreads * kCallsPerThread; ++i) {
        const auto bytes = model.fill(kFt, 8);
        Block b;
        std::copy(bytes.begin(), bytes.end(), b.begin());
        want.push_back(b);
    }
    for (const auto &d : drawn) got.insert(got.end(), d.begin(), d.end());

    EXPECT_EQ(fake::reads().module_handle, 1u) << "seeded more than once";
    EXPECT_EQ(fake::reads().time, passes);
    EXPECT_EQ(fake::reads().filetime, 1u + kThreads * kCallsPerThread);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "a block was handed out twice";
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
}

}  // namespace
