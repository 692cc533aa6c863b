// Bytes from a card shown on a terminal: what passes as it is and what is escaped.
#include "terminal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using cardwork::terminal_text;

TEST(TerminalText, ControlsAndBrokenUtf8AreEscapedTheRestPasses) {
    const struct {
        const char *why;
        std::string in, out;
    } cases[] = {
        {"printable ASCII", "https://a.b/?x=1&y=~", "https://a.b/?x=1&y=~"},
        {"well-formed UTF-8", "Gr\xC3\xBC" "ezi \xE2\x82\xAC \xF0\x9F\x98\x80", "Gr\xC3\xBC" "ezi \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"clear screen", "\x1B[2J", "\\x1B[2J"},
        {"window title", "\x1B]0;t\x07", "\\x1B]0;t\\x07"},
        {"a forged line", "a\nRecord 2: b\r", "a\\nRecord 2: b\\r"},
        {"tab, NUL, DEL", std::string("\t\0\x7F", 3), "\\t\\x00\\x7F"},
        {"a backslash, so that escapes stay unambiguous", "a\\x1B", "a\\\\x1B"},
        {"C1 CSI in UTF-8", "\xC2\x9B" "2J", "\\u009B2J"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"cut short at the end", "a\xE2\x82", "a\\xE2\\x82"},
        {"overlong slash", "\xC0\xAF", "\\xC0\\xAF"},
        {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
        {"nothing", "", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << c.why;
}

}  // namespace
