// Bytes from a card, a dump or a file, made safe to print on a terminal: a tag must not be able
// to clear the screen, set the window's title or forge a line of ulc's own output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cardwork {

// `n` bytes as text a terminal shows as they are: printable ASCII and well-formed UTF-8 pass
// unchanged; a backslash becomes "\\"; newline, carriage return and tab become "\n", "\r",
// "\t"; every other C0 control, DEL and ESC become "\xNN"; the C1 controls (U+0080-U+009F,
// which terminals also obey) become "\u0080" ...; each byte that is not part of well-formed
// UTF-8 (a stray continuation, a cut-short, overlong or surrogate sequence, past U+10FFFF)
// becomes "\xNN". JSON output needs none of this: its encoder escapes already.
std::string terminal_text(const uint8_t *p, size_t n);
inline std::string terminal_text(std::string_view s) {
    return terminal_text(reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace cardwork
