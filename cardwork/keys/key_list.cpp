#include "key_list.h"

#include <cstring>

#include "bounded_file.h"
#include "card_layout.h"

namespace cardwork {
namespace {

// Published default keys of Ultralight C cards and of the tools that issue them, as an
// application passes them (K1 then K2). The all-0x01 key is left out: up to parity it is the
// all-zero key. Their bytes are public, but ulc prints none of them: it names them.
struct BuiltInKey {
    const char *name;
    uint8_t bytes[16];
};
constexpr BuiltInKey kBuiltIn[] = {
    {"the all-zero key", {0}},
    {"the counting key 00 to 0F", {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                                    0x0E, 0x0F}},
    {"the counting key 00 to FF in steps of 11", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA,
                                                   0xBB, 0xCC, 0xDD, 0xEE, 0xFF}},
    {"the all-FF key", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
};

Key halves_reversed(const Key &k) {
    Key r;
    for (size_t i = 0; i < 8; ++i) {
        r.data()[i] = k.data()[7 - i];
        r.data()[8 + i] = k.data()[15 - i];
    }
    return r;
}

// Adds `key` unless one equal up to parity is there already: each is tried once.
void add_key(std::vector<NamedKey> &keys, const Key &key, std::string name) {
    if (find_up_to_parity(keys, key) != nullptr) return;
    keys.push_back(NamedKey{key, std::move(name), false});
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One line of a key list, its comment already cut off: 32 hex digits with optional separators,
// or nothing. Returns false for anything else.
bool parse_key_line(std::string_view line, Key &key, bool &empty) {
    size_t digits = 0;
    uint8_t *out = key.data();
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\r' || c == ':') continue;
        const int v = hex_digit(c);
        if (v < 0 || digits >= 32) return false;
        if (digits % 2 == 0) {
            out[digits / 2] = static_cast<uint8_t>(v << 4);
        } else {
            out[digits / 2] = static_cast<uint8_t>(out[digits / 2] | v);
        }
        ++digits;
    }
    empty = digits == 0;
    return digits == 0 || digits == 32;
}

}  // namespace

bool same_up_to_parity(const uint8_t a[16], const uint8_t b[16]) {
    uint8_t diff = 0;
    for (size_t i = 0; i < 16; ++i) diff = static_cast<uint8_t>(diff | ((a[i] ^ b[i]) & 0xFE));
    return diff == 0;
}

std::optional<bool> same_key_before_uid(const GivenKey &a, const GivenKey &b) {
    if (a.derive != b.derive) return std::nullopt;
    if (!same_up_to_parity(a.key, b.key)) return false;
    return !a.derive || (a.data_len == b.data_len && std::memcmp(a.data.data(), b.data.data(), a.data_len) == 0);
}

const NamedKey *find_up_to_parity(const std::vector<NamedKey> &keys, const Key &key) {
    for (const NamedKey &k : keys) {
        if (same_up_to_parity(k.key, key)) return &k;
    }
    return nullptr;
}

std::vector<NamedKey> default_keys() {
    std::vector<NamedKey> keys;
    const Key factory = factory_key();
    add_key(keys, factory, "the factory key");
    add_key(keys, halves_reversed(factory), "the factory key with each half byte-reversed");
    for (const BuiltInKey &b : kBuiltIn) {
        const Key k(b.bytes);
        add_key(keys, k, b.name);
        add_key(keys, halves_reversed(k), std::string(b.name) + " with each half byte-reversed");
    }
    return keys;
}

bool load_key_list(const std::string &path, std::vector<NamedKey> &keys, std::string &error) {
    std::string text;
    if (!read_bounded_file(path, kMaxKeyListBytes, "key list", text, error)) return false;
    bool ok = true;
    const size_t before = keys.size();
    size_t line_no = 0, start = 0;
    while (ok && start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line_no;
        std::string_view line(text.data() + start, end - start);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        Key key;
        bool empty = false;
        if (!parse_key_line(line, key, empty)) {
            error = "key list '" + path + "' line " + std::to_string(line_no) +
                    ": not a key (32 hex digits, optionally separated by spaces or ':')";
            ok = false;
        } else if (!empty) {
            keys.push_back(NamedKey{key, "the key on line " + std::to_string(line_no) + " of " + path, true});
        }
        start = end + 1;
    }
    wipe_string(text);
    if (ok && keys.size() == before) {
        error = "key list '" + path + "' holds no key";
        ok = false;
    }
    return ok;
}

}  // namespace cardwork
