// The reader's challenge generator (X9.17 structure on two-key triple-DES) and its CRC-32.
#pragma once

#include <cstdint>

#include "zelta_mifulc_ex.h"

namespace ulc {

// Writes `count` random bytes to `out`; a null out does nothing at all. Seeds on first use.
// `reader` is not used. Safe to call from several threads at once.
void ulc_random_fill(ReaderInstance reader, uint8_t *out, uint32_t count);
// Keys the generator from the clock and the module handle and stirs V; called once by ulc_random_fill.
void ulc_random_seed();

// CRC-32/JAMCRC (reflected 0xEDB88320, init 0xFFFFFFFF, no final xor), bit by bit.
// Stores the value little-endian to `out` when it is not null. A count of 0 returns 0xFFFFFFFF.
uint32_t crc32_compute(const uint8_t *data, uint32_t count, uint8_t out[4]);
void crc32_update(uint8_t byte, uint32_t *crc);

}  // namespace ulc
