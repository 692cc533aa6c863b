// What the words of the command line mean: numbers, pages and keys, each checked before
// anything is sent, and arguments shown in a message only when they cannot hold a key.
#include <algorithm>
#include <cctype>

#include "cli.h"
#include "output.h"

namespace ulc_tool {

std::string shown_argument(std::string_view text) {
    size_t run = 0, longest = 0;
    for (const char c : text) {
        run = std::isxdigit(static_cast<unsigned char>(c)) != 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // Half a key is 16 hex digits; a shorter run of 8 is already more than a typo shows.
    if (text.starts_with("hex:") || text.starts_with("div:") || longest >= 8) return "(not shown: it may hold a key)";
    return "'" + std::string(text) + "'";
}

Step number_argument(const std::string &command, const char *what, const std::string &text, unsigned long &value) {
    bool ok = !text.empty();
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value = 0;
    for (size_t i = hex ? 2 : 0; ok && i < text.size(); ++i) {
        const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const bool digit = ch >= '0' && ch <= '9', letter = hex && ch >= 'a' && ch <= 'f';
        ok = digit || letter;
        // Past 0xFFFF only "too large" matters: the value stops growing there.
        if (value <= 0xFFFF) value = value * (hex ? 16 : 10) + static_cast<unsigned long>(digit ? ch - '0' : ch - 'a' + 10);
    }
    if (!ok) return usage_error(command, std::string(what) + " " + shown_argument(text) + " is not a number");
    return Step::go_on();
}

Step page_argument(const std::string &command, const char *what, const std::string &text, uint8_t &page) {
    unsigned long value = 0;
    if (Step s = number_argument(command, what, text, value); s.stopped()) return s;
    if (value >= card_layout::kPageCount) {
        return usage_error(command, std::string(what) + " " + text + " is out of range: the card's pages are 0x00 to " +
                                        page_hex(card_layout::kPageCount - 1));
    }
    page = static_cast<uint8_t>(value);
    return Step::go_on();
}

Step key_argument(const Args &a, const KeyText &source, GivenKey &key, const char *option) {
    if (!source) {
        key = GivenKey{};
        key.key = factory_key();
        return Step::go_on();
    }
    std::string error;
    if (!load_given_key(*source, key, error)) return usage_error(a.command, std::string(option) + ": " + error, false);
    if (!key.warning.empty()) warn(a.command, std::string(option) + ": " + key.warning);
    if (key.derive) {
        key.data = a.div_bytes;
        key.data_len = a.div_len;
    }
    return Step::go_on();
}

Step optional_key(const Args &a, std::optional<GivenKey> &key) {
    if (!a.key) return Step::go_on();
    GivenKey k;
    if (Step s = key_argument(a, a.key, k, "--key"); s.stopped()) return s;
    key = k;
    return Step::go_on();
}

}  // namespace ulc_tool
