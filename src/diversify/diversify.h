// Key diversification after NXP AN10922 for two-key triple-DES: one card's key from a master key
// and the card's UID, with the project's own cipher. Internal: linked by the tool, never exported.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ulc {

// The longest input M = UID || data that the method takes for a 16-byte key.
inline constexpr std::size_t kDiversifyMaxInput = 15;

// out = MAC(0x21 || M) || MAC(0x22 || M) under master, padded and masked as AN10922 says, with
// M = uid[0..7) || data[0..data_len) and the parity bits as computed. False, with nothing
// written, when M is longer than kDiversifyMaxInput or a pointer is null (data may be when 0).
bool ulc_diversify_2tdea(const uint8_t master[16], const uint8_t uid[7], const uint8_t *data, std::size_t data_len,
                         uint8_t out[16]);

// The CMAC subkeys K1 and K2 of master (SP 800-38B, 64-bit blocks), which the derivation uses.
void ulc_cmac_subkeys_2tdea(const uint8_t master[16], uint8_t k1[8], uint8_t k2[8]);

}  // namespace ulc
