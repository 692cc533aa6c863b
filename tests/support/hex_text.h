// Bytes as the upper-case hex that a user types after "hex:", for tests that build command lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace test_hex {

inline std::string text(const uint8_t *bytes, size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 0x0F];
    }
    return s;
}

template <size_t N>
std::string text(const std::array<uint8_t, N> &bytes) {
    return text(bytes.data(), N);
}

}  // namespace test_hex
