#include "terminal_text.h"

namespace cardwork {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void escape_byte(std::string &out, uint8_t b) {
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 15];
}

// The length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0; its code point in `cp`.
size_t utf8_sequence(const uint8_t *p, size_t n, uint32_t &cp) {
    const uint8_t b = p[0];
    size_t len;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2, min = 0x80, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3, min = 0x800, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4, min = 0x10000, cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string terminal_text(const uint8_t *p, size_t n) {
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            switch (b) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    escape_byte(out, b);
                } else {
                    out += static_cast<char>(b);
                }
            }
            ++i;
            continue;
        }
        uint32_t cp = 0;
        const size_t len = utf8_sequence(p + i, n - i, cp);
        if (len == 0) {
            escape_byte(out, b);
            ++i;
            continue;
        }
        if (cp <= 0x9F) {
            out += "\\u00";
            out += kHex[cp >> 4];
            out += kHex[cp & 15];
        } else {
            out.append(reinterpret_cast<const char *>(p + i), len);
        }
        i += len;
    }
    return out;
}

}  // namespace cardwork
