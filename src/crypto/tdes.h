// Triple-DES EDE (NIST SP 800-67) on single 8-byte blocks.
#pragma once

#include <cstdint>

#include "zelta_mifulc_ex.h"

namespace ulc {

// Keys ks1, ks2 and ks3; a null k3 makes ks3 a copy of ks1 (the two-key option).
void tdes_setkey(TdesContext *ctx, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8]);
// E_K3(D_K2(E_K1(block))), in place.
void tdes_encrypt(const TdesContext *ctx, uint8_t block[8]);
// D_K1(E_K2(D_K3(block))), in place.
void tdes_decrypt(const TdesContext *ctx, uint8_t block[8]);
// Copy variants: out first; out may be the same buffer as in.
void tdes_encrypt_copy(const TdesContext *ctx, uint8_t out[8], const uint8_t in[8]);
void tdes_decrypt_copy(const TdesContext *ctx, uint8_t out[8], const uint8_t in[8]);

}  // namespace ulc
