// The two byte operations on 8-byte blocks that the authentication and the generator share.
#pragma once

#include <cstdint>

namespace ulc {

// dst = a xor b, byte by byte; dst may be a or b.
inline void block_xor(uint8_t *dst, const uint8_t *a, const uint8_t *b) {
    for (int i = 0; i < 8; ++i) dst[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

// dst = src's bytes 1..7 then byte 0; dst must not be src.
inline void block_rotate_left(uint8_t *dst, const uint8_t *src) {
    for (int i = 0; i < 8; ++i) dst[i] = src[(i + 1) % 8];
}

}  // namespace ulc
