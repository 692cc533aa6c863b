#include "key_list.h"

#include <algorithm>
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

NamedKey named_key(const GivenKey &given, std::string name) {
    NamedKey k{given.key, std::move(name), true};
    k.derive = given.derive;
    k.data = given.data;
    k.data_len = given.data_len;
    return k;
}

std::vector<NamedKey> keys_for_card(const std::vector<NamedKey> &keys, const uint8_t uid[7]) {
    std::vector<NamedKey> out;
    out.reserve(keys.size());
    for (const NamedKey &k : keys) {
        if (!k.derive) {
            out.push_back(k);
            continue;
        }
        GivenKey given;
        given.key = k.key;
        given.derive = true;
        given.data = k.data;
        given.data_len = k.data_len;
        out.push_back(NamedKey{given.for_card(uid), "the key derived from " + k.name, k.user});
    }
    return out;
}

namespace {

// A key list's "div:SOURCE [HEX]" line, its comment already cut off.
bool parse_div_line(std::string_view line, const std::string &folder, NamedKey &key, std::string &why,
                    std::string &warning) {
    const size_t end = line.find_first_of(" \t\r");
    std::string source(line.substr(0, end));
    std::string_view rest = end == std::string_view::npos ? std::string_view() : line.substr(end);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t' || rest.back() == '\r')) rest.remove_suffix(1);
    const WipeOnExit wipe_source(source);
    if (source == "div:stdin") {
        why = "div:stdin does not belong in a key list (name a file:, env: or hex: master key)";
        return false;
    }
    // "C:\\keys\\m.key" and "\\share\\m.key" are absolute on Windows.
    const std::string_view file = std::string_view(source).substr(std::min<size_t>(source.size(), 9));
    const bool absolute = !file.empty() && (file[0] == '/' || file[0] == '\\' || (file.size() > 1 && file[1] == ':'));
    if (source.starts_with("div:file:") && !file.empty() && !absolute && !folder.empty()) {
        source = "div:file:" + folder + "/" + std::string(file);
    }
    GivenKey given;
    if (!load_given_key(source, given, why)) return false;
    if (!rest.empty() && !parse_div_data(rest, given.data.data(), given.data_len, why)) {
        why = "the data after the master key " + why;
        return false;
    }
    warning = given.warning;
    key = named_key(given, "");
    return true;
}

std::string folder_of(const std::string &path) {
#ifdef _WIN32
    const size_t slash = path.find_last_of("/\\");
#else
    const size_t slash = path.rfind('/');
#endif
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool load_key_list(const std::string &path, std::vector<NamedKey> &keys, std::string &error,
                   std::vector<std::string> *warnings) {
    std::string text;
    if (!read_bounded_file(path, kMaxKeyListBytes, "key list", text, error)) return false;
    bool ok = true;
    const size_t before = keys.size();
    const std::string folder = folder_of(path);
    size_t line_no = 0, start = 0;
    while (ok && start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        ++line_no;
        std::string_view line(text.data() + start, end - start);
        if (const size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        const std::string where = "line " + std::to_string(line_no) + " of " + path;
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.starts_with("div:")) {
            NamedKey key;
            std::string why, warning;
            if (!parse_div_line(line, folder, key, why, warning)) {
                error = "key list '" + path + "' line " + std::to_string(line_no) + ": " + why;
                ok = false;
            } else {
                key.name = "the master key on " + where;
                keys.push_back(key);
                if (!warning.empty() && warnings != nullptr) warnings->push_back(where + ": " + warning);
            }
            start = end + 1;
            continue;
        }
        Key key;
        bool empty = false;
        if (!parse_key_line(line, key, empty)) {
            error = "key list '" + path + "' line " + std::to_string(line_no) +
                    ": not a key (32 hex digits, optionally separated by spaces or ':', or div:SOURCE for a master key)";
            ok = false;
        } else if (!empty) {
            keys.push_back(NamedKey{key, "the key on " + where, true});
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
