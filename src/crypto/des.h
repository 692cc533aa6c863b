// DES (FIPS 46-3) on single 8-byte blocks, from schedules that hold both orders of round keys.
// No state, no heap; the tables are constants. Nothing here tests a pointer except des_setkey.
#pragma once

#include <cstdint>

#include "zelta_mifulc_ex.h"

namespace ulc {

// Expands `key` (parity bits ignored, no key refused) into `ks`. A null ks or key writes nothing.
void des_setkey(DesKeySchedule *ks, const uint8_t key[8]);
// Enciphers `block` in place when `encrypt` is nonzero, else deciphers it.
void des_crypt_block(const DesKeySchedule *ks, uint8_t block[8], int encrypt);
void des_encrypt(const DesKeySchedule *ks, uint8_t block[8]);
void des_decrypt(const DesKeySchedule *ks, uint8_t block[8]);
// Copy variants: out first; out may be the same buffer as in.
void des_encrypt_copy(const DesKeySchedule *ks, uint8_t out[8], const uint8_t in[8]);
void des_decrypt_copy(const DesKeySchedule *ks, uint8_t out[8], const uint8_t in[8]);

}  // namespace ulc
