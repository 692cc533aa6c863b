// CRC_A of ISO/IEC 14443-3, which every frame to and from the card carries: the emulated card,
// the PC/SC backend (where the reader strips it) and the tests all compute it here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace card_crc {

// Reflected polynomial 0x8408, initial 0x6363, no final inversion. On the air its low byte goes first.
uint16_t crc_a(std::span<const uint8_t> data);
// Writes crc_a(data) low byte first into out[0], out[1].
void crc_a_append(std::span<const uint8_t> data, uint8_t out[2]);
// True when the last two bytes of `frame` are the CRC_A of the bytes before them.
bool crc_a_ok(std::span<const uint8_t> frame);

// `payload` with its CRC_A behind it, as it goes on the air.
inline std::vector<uint8_t> with_crc_a(std::vector<uint8_t> payload) {
    uint8_t crc[2];
    crc_a_append(payload, crc);
    payload.push_back(crc[0]);
    payload.push_back(crc[1]);
    return payload;
}

}  // namespace card_crc
