// A 16-byte card key held by the tool: wiped when it goes out of scope, never printed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardwork {

// Clears `size` bytes at `p` in a way the compiler may not drop as a dead store.
void wipe(void *p, size_t size);

// Clears the whole buffer of `s` (its capacity, not only its size: text that was longer before
// may linger past the end) and leaves it empty, without giving the buffer back.
void wipe_string(std::string &s);

// Wipes a string (or an optional one) with wipe_string when it goes out of scope: for copies of
// key text, e.g. command-line values, that are freed on every path out of a function.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string &s) : text_(&s) {}
    explicit WipeOnExit(std::optional<std::string> &s) : optional_(&s) {}
    ~WipeOnExit() {
        if (text_ != nullptr) wipe_string(*text_);
        if (optional_ != nullptr && optional_->has_value()) wipe_string(optional_->value());
    }
    WipeOnExit(const WipeOnExit &) = delete;
    WipeOnExit &operator=(const WipeOnExit &) = delete;

private:
    std::string *text_ = nullptr;
    std::optional<std::string> *optional_ = nullptr;
};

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
//   stdin          one line of 32 hex digits from standard input (at most kMaxKeyLine bytes are
//                  read, up to the newline; the rest stays for the next reader, e.g. --new-key)
// A file: PATH must be a regular file: a FIFO, folder or device is refused before anything is
// read from it, and opening it never waits. Every copy of key text made here is wiped before
// it is freed. On failure returns false and puts a one-line reason (never key material) in `error`.
// A key file that other users can read is used, with a sentence in `warning` when one is given.
bool load_key(std::string_view source, Key &key, std::string &error, std::string *warning = nullptr);

// The most diversification data (--div-data) that fits after the 7-byte UID: AN10922 takes at
// most 15 bytes of input for a two-key triple-DES key.
inline constexpr size_t kMaxDivData = 8;

// A key as the command line names it: the card's key itself, or (div:SOURCE) a master key from
// which each card's own key is derived with the card's UID and optional data.
struct GivenKey {
    Key key;  // the card's key, or the master key
    bool derive = false;
    std::array<uint8_t, kMaxDivData> data{};
    size_t data_len = 0;
    std::string warning;  // about where the key came from (a key file others can read); empty if none

    // The key of the card with this UID (SN0..SN6): `key` itself, or the key derived after
    // AN10922 for 2TDEA from the master key, uid || data, with the parity bits as computed.
    Key for_card(const uint8_t uid[7]) const;
};

// As load_key, and "div:SOURCE" for a master key from one of those sources.
bool load_given_key(std::string_view source, GivenKey &given, std::string &error);

// Parses --div-data: hex digits, two a byte, at most kMaxDivData bytes. On failure returns
// false with a one-line reason.
bool parse_div_data(std::string_view hex, uint8_t out[kMaxDivData], size_t &len, std::string &error);

// The longest key line read from standard input, newline included: 32 hex digits, CR LF and some slack.
constexpr size_t kMaxKeyLine = 64;

// Parses exactly 2*n hex digits into out[n]; nothing else is accepted.
bool parse_hex(std::string_view text, uint8_t *out, size_t n);

}  // namespace cardwork
