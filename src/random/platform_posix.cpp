// The generator's platform operations on POSIX systems, with the meaning of the Windows calls
// they stand in for: the UTC clock as a FILETIME, the executable's image address, time().
#include "platform.h"

#include <link.h>

#include <ctime>

namespace ulc {

namespace {

// 100-ns intervals from 1601-01-01 to 1970-01-01.
constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// The address where an object is mapped: its load bias plus its lowest loaded segment.
int image_address(struct dl_phdr_info *info, size_t, void *data) {
    ElfW(Addr) lowest = ~static_cast<ElfW(Addr)>(0);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && ph.p_vaddr < lowest) {
            lowest = ph.p_vaddr & ~(static_cast<ElfW(Addr)>(ph.p_align ? ph.p_align : 1) - 1);
        }
    }
    if (lowest == ~static_cast<ElfW(Addr)>(0)) {
        lowest = 0;
    }
    *static_cast<uintptr_t *>(data) = info->dlpi_addr + lowest;
    return 1;  // the first object visited is the executable: stop there
}

}  // namespace

uint64_t platform_system_time_as_filetime() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return kFiletimeUnixEpoch + static_cast<uint64_t>(ts.tv_sec) * 10'000'000u +
           static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint32_t platform_module_handle32() {
    uintptr_t address = 0;
    dl_iterate_phdr(image_address, &address);
    return static_cast<uint32_t>(address);
}

uint32_t platform_time32() {
    // A failure (-1) becomes 0xFFFFFFFF, which ends the seeding's stirring at once.
    return static_cast<uint32_t>(std::time(nullptr));
}

}  // namespace ulc
