#include "wipe.h"

void secure_wipe(void *p, std::size_t n) {
    // Stores through a volatile pointer are observable behaviour, so they stay.
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- != 0) *v++ = 0;
}

bool equal_constant_time(const unsigned char *a, const unsigned char *b, std::size_t n) {
    unsigned diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}
