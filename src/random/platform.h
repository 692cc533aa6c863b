// What the generator reads from the platform. Windows: the real kernel and runtime calls.
// POSIX: a small layer with the same meaning. Tests link a controllable replacement.
#pragma once

#include <cstdint>

namespace ulc {

// The system time in UTC as a FILETIME: 100-ns intervals since 1601-01-01.
uint64_t platform_system_time_as_filetime();
// The handle (base address) of the process's executable image, low 32 bits.
uint32_t platform_module_handle32();
// The runtime's time(nullptr), taken as 32-bit unsigned (-1 on failure becomes 0xFFFFFFFF).
uint32_t platform_time32();

}  // namespace ulc
