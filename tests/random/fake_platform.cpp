#include "fake_platform.h"

#include "random/platform.h"

namespace fake {
namespace {
Settings g_settings;
Reads g_reads;
}  // namespace

Settings &settings() { return g_settings; }
const Reads &reads() { return g_reads; }
}  // namespace fake

// The library's platform layer, replaced.
namespace ulc {

uint64_t platform_system_time_as_filetime() {
    ++fake::g_reads.filetime;
    const uint64_t now = fake::g_settings.filetime;
    fake::g_settings.filetime += fake::g_settings.filetime_step;
    return now;
}

uint32_t platform_module_handle32() {
    ++fake::g_reads.module_handle;
    return fake::g_settings.module_handle;
}

uint32_t platform_time32() {
    ++fake::g_reads.time;
    return fake::g_reads.time > fake::kTimeReadCap ? 0xFFFF'FFFFu : fake::g_settings.time;
}

}  // namespace ulc
