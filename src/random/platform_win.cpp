// The generator's platform operations on Windows: the kernel's and the C runtime's own calls.
#include "platform.h"

#include <windows.h>

#include <ctime>

namespace ulc {

uint64_t platform_system_time_as_filetime() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint32_t platform_module_handle32() {
    // The executable's handle (a null name), not this DLL's; its low 32 bits.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(GetModuleHandleA(nullptr)));
}

uint32_t platform_time32() {
    // A failure (-1) becomes 0xFFFFFFFF, which ends the seeding's stirring at once.
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace ulc
