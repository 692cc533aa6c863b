#include "hex.h"

namespace cardwork {
namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void put_byte(std::string &s, uint8_t b) {
    s += kDigits[b >> 4];
    s += kDigits[b & 15];
}

}  // namespace

std::string hex_bytes(const uint8_t *p, size_t n, const char *sep) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) s += sep;
        put_byte(s, p[i]);
    }
    return s;
}

std::string page_hex(unsigned page) {
    std::string s = "0x";
    put_byte(s, static_cast<uint8_t>(page));
    return s;
}

}  // namespace cardwork
