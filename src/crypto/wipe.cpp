#include "wipe.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 25))
#define ULC_WIPE_EXPLICIT_BZERO 1
#endif

namespace ulc {

void secure_wipe(void *p, std::size_t n) {
    // The platform's own wipe where it has one: stores it promises to keep, at memset speed.
#if defined(_WIN32)
    SecureZeroMemory(p, n);  // inline in the Windows headers: no import
#elif defined(ULC_WIPE_EXPLICIT_BZERO)
    explicit_bzero(p, n);
#else
    std::memset(p, 0, n);
    // The buffer escapes into an asm that may read all memory, so the stores above must stay.
    __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
}


// Not inlined, so that its frame lies where the caller's callees had theirs; and not moved off
// the stack by AddressSanitizer's fake frames, which would leave the real stack as it was.
__attribute__((noinline, no_sanitize_address)) void secure_wipe_stack_below() {
    unsigned char scrub[kStackScrubBytes];
    secure_wipe(scrub, sizeof scrub);
}

bool equal_constant_time(const unsigned char *a, const unsigned char *b, std::size_t n) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace ulc
