// The card's 4-bit answers, ACK and NAK, decoded by one rule for every reader path.
//
// The MF0ICU2 datasheet ("ACK and NAK") gives them as 4-bit codes: Ah is ACK, every other value
// (0h invalid argument, 1h CRC or parity error, 4h and 5h refused, ...) a NAK. They are sent LSB
// first, so a reader that hands over the byte they arrive in holds them in bits 0-3; the upper
// bits were never received and say nothing.
#pragma once

#include <cstdint>

namespace card_answer {

inline constexpr uint8_t kAck = 0x0A;

// True for ACK, false for NAK: `received` is the byte a 4-bit answer arrived in.
constexpr bool is_ack(uint8_t received) { return (received & 0x0F) == kAck; }

}  // namespace card_answer
