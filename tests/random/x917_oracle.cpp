#include "x917_oracle.h"

#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0, and still the reference
#include <openssl/des.h>
#include <zlib.h>

#include <cstring>

namespace oracle {
namespace {

void put_le(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

const uint8_t kInitialV[8] = {0x5A, 0x3C, 0x96, 0xE1, 0x0F, 0x78, 0xC3, 0x2D};

uint32_t jamcrc(const uint8_t *data, uint32_t count) {
    return ~static_cast<uint32_t>(crc32(0L, data, count));
}

void Generator::key(uint64_t filetime, uint32_t module_handle) {
    uint8_t seed[16];
    put_le(seed, filetime, 8);
    put_le(seed + 8, module_handle, 4);
    put_le(seed + 12, jamcrc(seed, 12), 4);
    std::memcpy(k1_, seed, 8);
    std::memcpy(k2_, seed + 8, 8);
    std::memcpy(v_, kInitialV, 8);
}

void Generator::encrypt(uint8_t block[8]) const {
    DES_key_schedule ks1, ks2;
    DES_cblock k1, k2, in, out;
    std::memcpy(k1, k1_, 8);
    std::memcpy(k2, k2_, 8);
    DES_set_key_unchecked(&k1, &ks1);
    DES_set_key_unchecked(&k2, &ks2);
    std::memcpy(in, block, 8);
    DES_ecb3_encrypt(&in, &out, &ks1, &ks2, &ks1, DES_ENCRYPT);  // K3 = K1
    std::memcpy(block, out, 8);
}

uint32_t Generator::seed(uint64_t filetime, uint32_t module_handle, uint32_t time, uint32_t max_passes) {
    key(filetime, module_handle);
    uint32_t passes = 0;
    do {
        encrypt(v_);
        ++passes;
    } while (jamcrc(v_, 8) > time && passes < max_passes);
    return passes;
}

std::vector<uint32_t> Generator::stirring_crcs(uint64_t filetime, uint32_t module_handle, uint32_t n) {
    Generator g;
    g.key(filetime, module_handle);
    std::vector<uint32_t> crcs;
    for (uint32_t i = 0; i < n; ++i) {
        g.encrypt(g.v_);
        crcs.push_back(jamcrc(g.v_, 8));
    }
    return crcs;
}

std::vector<uint8_t> Generator::fill(uint64_t dt, uint32_t count) {
    std::vector<uint8_t> out;
    uint8_t i_block[8];
    put_le(i_block, dt, 8);
    while (out.size() < count) {
        encrypt(i_block);  // I = E(DT), then E(I)
        uint8_t r[8];
        for (int j = 0; j < 8; ++j) r[j] = i_block[j] ^ v_[j];
        encrypt(r);  // R = E(I ^ V)
        for (int j = 0; j < 8 && out.size() < count; ++j) out.push_back(r[j]);
        for (int j = 0; j < 8; ++j) v_[j] = r[j] ^ i_block[j];
        encrypt(v_);  // V = E(R ^ I)
    }
    return out;
}

}  // namespace oracle
