// The DES module's internals, for its tests and benchmarks only; the library includes des.h.
#pragma once

#include <cstdint>

namespace ulc {

// The sixteen round keys in encryption order, two words each, as des_setkey stores them.
void des_expand_key(const uint8_t key[8], uint32_t round_keys[32]);
// A block as two big-endian words and back.
void des_load_words(const uint8_t in[8], uint32_t *first, uint32_t *second);
void des_store_words(uint32_t first, uint32_t second, uint8_t out[8]);

extern const uint32_t des_sp[8][64];
extern const uint32_t des_pc1_c[16];
extern const uint32_t des_pc1_d[16];
extern const uint8_t des_shifts[16];

}  // namespace ulc
