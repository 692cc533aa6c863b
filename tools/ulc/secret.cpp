#include "secret.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace ulc_tool {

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

Key factory_key() {
    // The card's key pages hold "BREAKMEIFYOUCAN!" with each half reversed.
    static constexpr uint8_t kFactory[16] = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                             0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};
    return Key(kFactory);
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Drops one final "\n" or "\r\n": what an editor or `echo` leaves behind.
void trim_newline(std::string &s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    if (!s.empty() && s.back() == '\r') s.pop_back();
}

bool key_from_hex(std::string &text, Key &key, const std::string &where, std::string &error) {
    const bool ok = parse_hex(text, key.data(), 16);
    wipe(text.data(), text.size());
    if (!ok) error = where + " must hold exactly 32 hex digits (16 bytes)";
    return ok;
}

}  // namespace

bool parse_hex(const std::string &text, uint8_t *out, size_t n) {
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

bool load_key(const std::string &source, Key &key, std::string &error) {
    if (source == "factory") {
        key = factory_key();
        return true;
    }
    if (source.rfind("hex:", 0) == 0) {
        std::string text = source.substr(4);
        return key_from_hex(text, key, "the key after 'hex:'", error);
    }
    if (source.rfind("env:", 0) == 0) {
        const std::string var = source.substr(4);
        const char *value = var.empty() ? nullptr : std::getenv(var.c_str());
        if (value == nullptr) {
            error = "environment variable '" + var + "' is not set";
            return false;
        }
        std::string text = value;
        return key_from_hex(text, key, "environment variable '" + var + "'", error);
    }
    if (source.rfind("file:", 0) == 0) {
        const std::string path = source.substr(5);
        const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = "key file '" + path + "' cannot be opened: " + (path.empty() ? "no path given" : std::strerror(errno));
            return false;
        }
        // A key file is small; anything longer than a hex line with CRLF is not one.
        uint8_t buffer[40];
        size_t got = 0;
        bool read_error = false;
        while (got < sizeof buffer) {
            const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
            if (n > 0) {
                got += static_cast<size_t>(n);
            } else if (n == 0) {
                break;
            } else if (errno != EINTR) {
                read_error = true;
                break;
            }
        }
        ::close(fd);
        bool ok = false;
        if (read_error) {
            error = "key file '" + path + "' cannot be read";
        } else if (got == 16) {
            key = Key(buffer);
            ok = true;
        } else {
            std::string text(reinterpret_cast<const char *>(buffer), got);
            trim_newline(text);
            ok = key_from_hex(text, key, "key file '" + path + "' (16 raw bytes or 32 hex digits)", error);
        }
        wipe(buffer, sizeof buffer);
        return ok;
    }
    if (source == "stdin") {
        std::string line;
        if (!std::getline(std::cin, line)) {
            error = "no key line on standard input";
            return false;
        }
        trim_newline(line);
        return key_from_hex(line, key, "the key line on standard input", error);
    }
    // The text is not echoed: it may be a key typed without its "hex:".
    error = "unknown key source (use factory, hex:..., file:PATH, env:VAR or stdin)";
    return false;
}

}  // namespace ulc_tool
