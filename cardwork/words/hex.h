// Bytes and page numbers as every message of the card work and of ulc writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cardwork {

// "04 E1 5C"; `sep` goes between bytes ("" gives "04E15C").
std::string hex_bytes(const uint8_t *p, size_t n, const char *sep = " ");
// A page number: "0x2A".
std::string page_hex(unsigned page);

}  // namespace cardwork
