// The POSIX platform layer against what the system says by other roads: the clock through
// std::chrono, the executable's mapping through /proc/self/maps, time() itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "random/platform.h"

// The library's internals under test.
using namespace ulc;

namespace {

// 1601-01-01 to 1970-01-01 in 100-ns intervals: 369 years, 89 of them leap years.
constexpr uint64_t kEpochGap = (369ull * 365 + 89) * 86400 * 10'000'000;

uint64_t chrono_filetime() {
    const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
    return kEpochGap + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_1970).count() / 100);
}

TEST(PlatformPosix, FiletimeIsTheUtcClockSince1601) {
    const uint64_t before = chrono_filetime();
    const uint64_t ft = platform_system_time_as_filetime();
    const uint64_t after = chrono_filetime();
    EXPECT_GE(ft + 10'000'000, before);  // within a second either way of a clock step
    EXPECT_LE(ft, after + 10'000'000);
}

TEST(PlatformPosix, TimeIsTimeOfNull) {
    const auto before = static_cast<uint32_t>(std::time(nullptr));
    const uint32_t t = platform_time32();
    const auto after = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_LE(before, t);
    EXPECT_LE(t, after);
}

// The lowest address at which /proc/self/maps shows the executable's file mapped.
uintptr_t executable_base_from_maps() {
    char exe[PATH_MAX] = {};
    if (readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return 0;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode >> path;
        if (path == exe) return static_cast<uintptr_t>(std::stoull(range.substr(0, range.find('-')), nullptr, 16));
    }
    return 0;
}

TEST(PlatformPosix, ModuleHandleIsWhereTheExecutableIsMapped) {
    const uintptr_t base = executable_base_from_maps();
    ASSERT_NE(base, 0u);
    EXPECT_EQ(platform_module_handle32(), static_cast<uint32_t>(base)) << std::hex << "mapped at 0x" << base;
    EXPECT_EQ(platform_module_handle32(), platform_module_handle32());
}

}  // namespace
