// A 16-byte card key held by the tool: wiped when it goes out of scope, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ulc_tool {

// Clears `size` bytes at `p` in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t size);

class Key {
public:
    Key() = default;
    explicit Key(const uint8_t bytes[16]);
    ~Key() { wipe(bytes_.data(), bytes_.size()); }
    Key(const Key &other) : bytes_(other.bytes_) {}
    Key &operator=(const Key &other) {
        bytes_ = other.bytes_;
        return *this;
    }

    const uint8_t *data() const { return bytes_.data(); }
    uint8_t *data() { return bytes_.data(); }
    bool operator==(const Key &other) const;

private:
    std::array<uint8_t, 16> bytes_{};
};

// The key that a factory card holds, as applications pass it (K1 then K2).
Key factory_key();

// Reads a key named the way openssl names pass phrases:
//   factory        the factory key
//   hex:32HEX      the key itself (visible to other users in the process list: prefer the others)
//   file:PATH      a file of 16 raw bytes, or of 32 hex digits (a final newline allowed)
//   env:VAR        an environment variable holding 32 hex digits
//   stdin          one line of 32 hex digits from standard input
// On failure returns false and puts a one-line reason (never key material) in `error`.
bool load_key(const std::string &source, Key &key, std::string &error);

// Parses exactly 2*n hex digits into out[n]; nothing else is accepted.
bool parse_hex(const std::string &text, uint8_t *out, size_t n);

}  // namespace ulc_tool
