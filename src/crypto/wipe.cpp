#include "wipe.h"

void secure_wipe(void *p, std::size_t n) {
    // Stores through a volatile pointer are observable behaviour, so they stay.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- != 0) *v++ = 0;
}

// Deeper than any path under the exported functions that handles secrets, yet small enough
// that the caller's own frame plus this one stays well within the stack budget.
constexpr std::size_t kStackScrubBytes = 768;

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
