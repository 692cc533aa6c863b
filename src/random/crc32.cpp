// CRC-32/JAMCRC for the generator's seeding: bit by bit, no table; it only ever covers 12 or 8 bytes.
#include "random.h"

namespace ulc {

namespace {
constexpr uint32_t kPolyReflected = 0xEDB88320u;
constexpr uint32_t kInitial = 0xFFFFFFFFu;
}  // namespace

void crc32_update(uint8_t byte, uint32_t *crc) {
    uint32_t r = *crc ^ byte;
    for (int bit = 0; bit < 8; ++bit) {
        r = (r & 1u) ? (r >> 1) ^ kPolyReflected : r >> 1;
    }
    *crc = r;
}

uint32_t crc32_compute(const uint8_t *data, uint32_t count, uint8_t out[4]) {
    uint32_t crc = kInitial;
    // A count of 0 reads nothing and leaves the register at its initial value.
    for (uint32_t i = 0; i < count; ++i) {
        crc32_update(data[i], &crc);
    }
    if (out != nullptr) {
        out[0] = static_cast<uint8_t>(crc);
        out[1] = static_cast<uint8_t>(crc >> 8);
        out[2] = static_cast<uint8_t>(crc >> 16);
        out[3] = static_cast<uint8_t>(crc >> 24);
    }
    return crc;  // no final inversion
}

}  // namespace ulc
