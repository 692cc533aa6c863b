/*
 * Computes the checksum bit by bit, without a table; checking a frame recomputes it through the
 * append function, so both share one byte order.
 */
#include "crc_a.h"

namespace card_crc {

uint16_t crc_a(std::span<const uint8_t> data) {
    uint16_t crc = 0x6363;
    for (const uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408u) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

void crc_a_append(std::span<const uint8_t> data, uint8_t out[2]) {
    const uint16_t crc = crc_a(data);
    out[0] = static_cast<uint8_t>(crc & 0xFF);  // low byte first on the air
    out[1] = static_cast<uint8_t>(crc >> 8);
}

bool crc_a_ok(std::span<const uint8_t> frame) {
    // Without this, size() - 2 would wrap around; a frame of exactly two bytes passes only as 63
    // 63, the CRC of no data.
    if (frame.size() < 2) return false;
    uint8_t expected[2];
    crc_a_append(frame.first(frame.size() - 2), expected);
    return frame[frame.size() - 2] == expected[0] && frame[frame.size() - 1] == expected[1];
}

}  // namespace card_crc
