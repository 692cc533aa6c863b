#include "secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bounded_file.h"
#include "card_layout.h"
#include "diversify.h"

namespace cardwork {

void wipe(void *p, size_t size) {
    volatile uint8_t *v = static_cast<volatile uint8_t *>(p);
    for (size_t i = 0; i < size; ++i) v[i] = 0;
}

Key::Key(const uint8_t bytes[16]) { std::memcpy(bytes_.data(), bytes, bytes_.size()); }

bool Key::operator==(const Key &other) const {
    uint8_t diff = 0;
    for (size_t i = 0; i < bytes_.size(); ++i) diff = static_cast<uint8_t>(diff | (bytes_[i] ^ other.bytes_[i]));
    return diff == 0;
}

Key factory_key() { return Key(card_layout::kFactoryKey.data()); }

void wipe_string(std::string &s) {
    // Growing to the capacity reaches every byte of the buffer without reallocating it.
    s.resize(s.capacity());
    wipe(s.data(), s.size());
    s.clear();
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops one final "\n" or "\r\n": what an editor or `echo` leaves behind.
std::string_view trim_newline(std::string_view s) {
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

// The key text is parsed where it lies: no copy of it is made here.
bool key_from_hex(std::string_view text, Key &key, const std::string &where, std::string &error) {
    const bool ok = parse_hex(text, key.data(), 16);
    if (!ok) error = where + " must hold exactly 32 hex digits (16 bytes)";
    return ok;
}

// A key file is small: anything longer than a hex line with CRLF and some slack is not one.
constexpr size_t kMaxKeyFileBytes = 40;

bool key_from_file(const std::string &path, Key &key, std::string &error, std::string *warning) {
    std::string text;
    FileFacts facts;
    const std::string what = "key file '" + path + "' (16 raw bytes or 32 hex digits)";
    if (!read_bounded_file(path, kMaxKeyFileBytes, "key file", text, error, &facts)) {
        if (facts.too_large) error = what + " must hold exactly 32 hex digits (16 bytes)";
        return false;
    }
#ifndef _WIN32  // Windows gives no such mode bits
    if (warning != nullptr && (facts.mode & 044) != 0) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", facts.mode & 07777u);
        *warning = "key file '" + path + "' can be read by other users (mode " + mode +
                   "); keep it to its owner: chmod 600 '" + path + "'";
    }
#else
    (void)warning;
#endif
    bool ok = false;
    if (text.size() == 16) {
        key = Key(reinterpret_cast<const uint8_t *>(text.data()));
        ok = true;
    } else {
        ok = key_from_hex(trim_newline(text), key, what, error);
    }
    wipe_string(text);
    return ok;
}

// One line from standard input, read a byte at a time so that the next line (the second key)
// stays unread, and never more than kMaxKeyLine bytes whatever the input.
bool key_from_stdin(Key &key, std::string &error) {
    char line[kMaxKeyLine];
    size_t got = 0;
    bool newline = false, read_error = false;
    while (got < sizeof line) {
        const ssize_t n = ::read(STDIN_FILENO, line + got, 1);
        if (n == 1) {
            if (line[got++] == '\n') {
                newline = true;
                break;
            }
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            read_error = true;
            break;
        }
    }
    bool ok = false;
    if (read_error) {
        error = std::string("standard input cannot be read: ") + std::strerror(errno);
    } else if (!newline && got == sizeof line) {
        error = "the key line on standard input is longer than " + std::to_string(kMaxKeyLine) +
                " bytes (a key is one line of 32 hex digits)";
    } else if (got == 0) {
        error = "no key line on standard input";
    } else {
        ok = key_from_hex(trim_newline(std::string_view(line, got)), key, "the key line on standard input", error);
    }
    wipe(line, sizeof line);
    return ok;
}

}  // namespace

bool parse_hex(std::string_view text, uint8_t *out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_value(text[2 * i]);
        const int lo = hex_value(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
    }
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
    }
    return true;
}

bool load_key(std::string_view source, Key &key, std::string &error, std::string *warning) {
    if (source == "factory") {
        key = factory_key();
        return true;
    }
    if (source.starts_with("hex:")) return key_from_hex(source.substr(4), key, "the key after 'hex:'", error);
    if (source.starts_with("env:")) {
        const std::string var(source.substr(4));
        const char *value = var.empty() ? nullptr : std::getenv(var.c_str());
        if (value == nullptr) {
            error = "environment variable '" + var + "' is not set";
            return false;
        }
        return key_from_hex(value, key, "environment variable '" + var + "'", error);
    }
    if (source.starts_with("file:")) return key_from_file(std::string(source.substr(5)), key, error, warning);
    if (source == "stdin") return key_from_stdin(key, error);
    // The text is not echoed: it may be a key typed without its "hex:".
    error = "unknown key source (use factory, hex:..., file:PATH, env:VAR, stdin or div:SOURCE)";
    return false;
}

bool load_given_key(std::string_view source, GivenKey &given, std::string &error) {
    given.derive = source.starts_with("div:");
    given.warning.clear();
    if (!given.derive) return load_key(source, given.key, error, &given.warning);
    const std::string_view master = source.substr(4);
    if (master.starts_with("div:")) {
        error = "div: takes the master key from factory, hex:..., file:PATH, env:VAR or stdin, not from another div:";
        return false;
    }
    if (!load_key(master, given.key, error, &given.warning)) {
        error = "master key after 'div:': " + error;
        return false;
    }
    return true;
}

bool parse_div_data(std::string_view hex, uint8_t out[kMaxDivData], size_t &len, std::string &error) {
    if (hex.size() % 2 != 0) {
        error = "must be hex digits, two a byte (" + std::to_string(hex.size()) + " given)";
        return false;
    }
    if (hex.size() / 2 > kMaxDivData) {
        error = "is " + std::to_string(hex.size() / 2) + " bytes; after the 7-byte UID at most " +
                std::to_string(kMaxDivData) + " fit (AN10922 takes at most 15 bytes for a 16-byte key)";
        return false;
    }
    if (!parse_hex(hex, out, hex.size() / 2)) {
        error = "holds a character that is not a hex digit";
        return false;
    }
    len = hex.size() / 2;
    return true;
}

static_assert(ulc::kDiversifyMaxInput == 7 + kMaxDivData, "--div-data fills what the UID leaves of the input");

Key GivenKey::for_card(const uint8_t uid[7]) const {
    if (!derive) return key;
    Key card;
    // data_len never exceeds kMaxDivData, which the derivation takes: it cannot refuse.
    ulc::ulc_diversify_2tdea(key.data(), uid, data_len != 0 ? data.data() : nullptr, data_len, card.data());
    return card;
}

}  // namespace cardwork
