#include "counting_platform.h"

#include "random/platform.h"

namespace {
uint32_t g_reads = 0;
uint64_t g_filetime = 0x01D9'0000'0000'0000ull;  // some day in 2023; moves on at every read
}  // namespace

void counting_platform_reset() { g_reads = 0; }
uint32_t counting_platform_reads() { return g_reads; }

// The library's platform layer, replaced.
namespace ulc {

uint64_t platform_system_time_as_filetime() {
    ++g_reads;
    g_filetime += 10'000;  // one millisecond
    return g_filetime;
}

uint32_t platform_module_handle32() {
    ++g_reads;
    return 0x00400000u;
}

uint32_t platform_time32() {
    ++g_reads;
    return 0xFFFFFFFFu;  // ends the seeding's stirring at its first pass
}

}  // namespace ulc
