// The worked authentication example of the card's datasheet (MF0ICU2), and a hex helper.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "card_layout.h"

namespace datasheet {

using Block = std::array<uint8_t, 8>;

constexpr uint8_t nibble(char c) {
    return static_cast<uint8_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
}

template <size_t N>
constexpr std::array<uint8_t, N> hex(std::string_view s) {
    std::array<uint8_t, N> out{};
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
    return out;
}

// "BREAKMEIFYOUCAN!" as the card stores it, K1 then K2; also the factory key.
constexpr auto kKey = card_layout::kFactoryKey;
constexpr Block kC0 = hex<8>("577293FD2F34CA51");
constexpr Block kRndB = hex<8>("51E764602678DF2B");
constexpr Block kRndA = hex<8>("A8AF3B256C75ED40");
constexpr Block kC1 = hex<8>("0A638559FC7737F9");
constexpr Block kC2 = hex<8>("F15D7862EBBE967A");
constexpr Block kC3 = hex<8>("3B884FA07C137CE1");

}  // namespace datasheet
