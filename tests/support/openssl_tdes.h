// Two-key triple-DES from OpenSSL's libcrypto: the reference that tests and fuzz targets hold the
// library and the emulated card to. Never the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

namespace oracle {

using Block = std::array<uint8_t, 8>;
using Key = std::array<uint8_t, 16>;

class Tdes {
public:
    explicit Tdes(const uint8_t key[16]) {
        DES_cblock k;
        std::memcpy(k, key, 8);
        DES_set_key_unchecked(&k, &ks1_);
        std::memcpy(k, key + 8, 8);
        DES_set_key_unchecked(&k, &ks2_);
    }
    Block encrypt(const Block &in) const { return run(in, DES_ENCRYPT); }
    Block decrypt(const Block &in) const { return run(in, DES_DECRYPT); }

private:
    Block run(const Block &in, int direction) const {
        DES_cblock i, o;
        std::memcpy(i, in.data(), 8);
        DES_ecb3_encrypt(&i, &o, &ks1_, &ks2_, &ks1_, direction);
        Block out;
        std::memcpy(out.data(), o, 8);
        return out;
    }
    // DES_ecb3_encrypt takes non-const schedules though it only reads them.
    mutable DES_key_schedule ks1_{};
    mutable DES_key_schedule ks2_{};
};

inline Block xor_blocks(const Block &a, const Block &b) {
    Block out;
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
    return out;
}

// Bytes 1..7, then byte 0.
inline Block rotate_left(const Block &b) {
    Block out;
    for (size_t i = 0; i < 8; ++i) out[i] = b[(i + 1) % 8];
    return out;
}

inline Block block_at(const uint8_t *p) {
    Block b;
    std::memcpy(b.data(), p, 8);
    return b;
}

}  // namespace oracle
