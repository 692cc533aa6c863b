// AN10922's key diversification for two-key triple-DES, written again on OpenSSL's triple-DES:
// the reference that the tool's div: keys are held to. Never the code under test.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "openssl_tdes.h"

namespace oracle {

// x * L in GF(2^64) (SP 800-38B's doubling, reduction constant 0x1B).
inline Block doubled64(const Block &in) {
    Block out{};
    for (size_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(in[i] << 1 | (i + 1 < 8 ? in[i + 1] >> 7 : 0));
    if (in[0] & 0x80) out[7] ^= 0x1B;
    return out;
}

// The card key for master, uid (7 bytes) and data: CBC-MAC from a zero IV of 0x21 || M and of
// 0x22 || M, each padded to exactly two blocks (80 00 .. and K2, or K1 when it fills them).
inline Key an10922_2tdea(const Key &master, const std::vector<uint8_t> &uid, const std::vector<uint8_t> &data) {
    const Tdes tdes(master.data());
    const Block k1 = doubled64(tdes.encrypt(Block{})), k2 = doubled64(k1);
    std::vector<uint8_t> m = uid;
    m.insert(m.end(), data.begin(), data.end());
    Key key{};
    for (int half = 0; half < 2; ++half) {
        std::array<uint8_t, 16> d{};
        d[0] = static_cast<uint8_t>(0x21 + half);
        for (size_t i = 0; i < m.size(); ++i) d[1 + i] = m[i];
        const size_t length = 1 + m.size();
        const Block &mask = length == 16 ? k1 : k2;
        if (length < 16) d[length] = 0x80;
        Block c{};
        for (size_t i = 0; i < 8; ++i) c[i] = d[i];
        c = tdes.encrypt(c);
        for (size_t i = 0; i < 8; ++i) c[i] ^= static_cast<uint8_t>(d[8 + i] ^ mask[i]);
        c = tdes.encrypt(c);
        for (size_t i = 0; i < 8; ++i) key[8 * half + i] = c[i];
    }
    return key;
}

}  // namespace oracle
