// The generator on the real Windows clock and module handle (platform_win.cpp), under Wine.
// The link wraps platform_module_handle32, which only the seeding reads, to count seedings;
// a small DLL holds the platform layer as zelta_mifulc_ex.dll does.
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <set>

#include "random/platform.h"
#include "random/random.h"

// The library's internals under test.
using namespace ulc;

// The real function, and the counting wrapper that the generator calls in its place. The asm
// names carry the target's symbol prefix: "_" on i686, none on x86-64.
#define ZELTA_STR2(x) #x
#define ZELTA_STR(x) ZELTA_STR2(x)
#define ZELTA_ASM_NAME(name) ZELTA_STR(__USER_LABEL_PREFIX__) name
uint32_t real_module_handle32() __asm__(ZELTA_ASM_NAME("__real__ZN3ulc24platform_module_handle32Ev"));
uint32_t counted_module_handle32() __asm__(ZELTA_ASM_NAME("__wrap__ZN3ulc24platform_module_handle32Ev"));

extern "C" __declspec(dllimport) uint32_t platform_probe_module_handle32();

namespace {
int g_handle_reads = 0;

// FILETIME counts 100 ns since 1601-01-01; time() seconds since 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;
constexpr uint64_t kFiletimePerSecond = 10000000ull;

int64_t filetime_to_unix(uint64_t filetime) {
    return static_cast<int64_t>((filetime - kFiletimeUnixEpoch) / kFiletimePerSecond);
}
}  // namespace

uint32_t counted_module_handle32() {
    ++g_handle_reads;
    return real_module_handle32();
}

namespace {

using Block = std::array<uint8_t, 8>;

Block fill8() {
    Block b{};
    ulc_random_fill(nullptr, b.data(), static_cast<uint32_t>(b.size()));
    return b;
}

TEST(WindowsGenerator, SeedsOnceOnTheFirstFillWithABuffer) {
    ulc_random_fill(nullptr, nullptr, 8);
    EXPECT_EQ(g_handle_reads, 0) << "a null buffer must not seed";
    const Block first = fill8();
    EXPECT_EQ(g_handle_reads, 1);
    uint8_t none[1] = {0x5A};
    ulc_random_fill(nullptr, none, 0);
    const Block second = fill8();
    uint8_t many[100];
    ulc_random_fill(nullptr, many, sizeof many);
    EXPECT_EQ(g_handle_reads, 1) << "seeded again";
    EXPECT_EQ(none[0], 0x5A);
    EXPECT_NE(first, second);
}

TEST(WindowsGenerator, FillsInQuickSuccessionAllDiffer) {
    // Many of these share one clock reading; the chaining value alone must keep them apart.
    std::set<Block> seen;
    constexpr int kFills = 500;
    for (int i = 0; i < kFills; ++i) seen.insert(fill8());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kFills));
}

TEST(WindowsGenerator, CrcOfTheSeedMatchesItsCatalogueCheckValue) {
    // CRC-32/JAMCRC of "123456789": 0x340BC6D9, stored little-endian.
    const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    uint8_t out[4] = {};
    EXPECT_EQ(crc32_compute(text, sizeof text, out), 0x340BC6D9u);
    EXPECT_EQ(out[0], 0xD9);
    EXPECT_EQ(out[1], 0xC6);
    EXPECT_EQ(out[2], 0x0B);
    EXPECT_EQ(out[3], 0x34);
}

TEST(WindowsPlatform, FiletimeAgreesWithTheRuntimeClock) {
    const uint64_t filetime = platform_system_time_as_filetime();
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    const int64_t runtime32 = platform_time32();
    EXPECT_LE(std::llabs(filetime_to_unix(filetime) - now), 3) << "FILETIME " << filetime;
    EXPECT_LE(std::llabs(runtime32 - now), 3);
}

TEST(WindowsPlatform, FiletimeAdvancesIn100NanosecondUnits) {
    const uint64_t before = platform_system_time_as_filetime();
    Sleep(200);
    const uint64_t after = platform_system_time_as_filetime();
    ASSERT_GT(after, before);
    const uint64_t elapsed_ms = (after - before) / 10000;
    EXPECT_GE(elapsed_ms, 150u);
    EXPECT_LE(elapsed_ms, 5000u);
}

uint32_t low32(HMODULE module) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(module)); }

TEST(WindowsPlatform, ModuleHandleIsTheExecutablesEvenFromInsideADll) {
    const uint32_t exe = low32(GetModuleHandleA(nullptr));
    const uint32_t dll = low32(GetModuleHandleA("ulc_platform_probe.dll"));
    ASSERT_NE(dll, 0u);
    ASSERT_NE(exe, dll);
    EXPECT_EQ(real_module_handle32(), exe);
    EXPECT_EQ(platform_probe_module_handle32(), exe);
}

}  // namespace
