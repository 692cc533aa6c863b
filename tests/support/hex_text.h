// Bytes as the upper-case hex that a user types after "hex:", for tests that build command lines,
// and back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// "04E15C31" as bytes: two hex digits a byte, nothing else.
inline std::vector<uint8_t> bytes(const std::string &hex) {
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return b;
}

}  // namespace test_hex
