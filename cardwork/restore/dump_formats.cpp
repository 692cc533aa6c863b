// The formats, from their public descriptions:
// - Flipper .nfc: the Flipper Zero firmware's documentation/file_formats/NfcFileFormats.md,
//   "NTAG/Ultralight": "Filetype: Flipper NFC device", "Device type: NTAG/Ultralight" and, since
//   data format version 2, the card in "NTAG/Ultralight type" ("Mifare Ultralight C" for this
//   card; version 1 put the type in "Device type"), "Pages total", "Pages read", then one
//   "Page N: XX XX XX XX" line a page; '#' starts a comment line.
// - Proxmark3 JSON: the Proxmark3 repository's doc/mfu_binary_format_notes.md, "future mfu
//   format": an object with "FileType": "mfu", "Card" (UID, Version = the GET_VERSION answer,
//   ...) and "blocks" mapping "0", "1", ... to each page as hex.
// - The tool's own image: the 192 bytes of the 48 pages in card order (card_layout.h).
#include "dump_formats.h"
#include "hex.h"
#include "strict_json.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <optional>

namespace cardwork {
namespace {

using card_layout::kLastReadable;
using card_layout::kPageCount;
using card_layout::kPageSize;

constexpr std::string_view kFlipperFiletype = "Filetype: Flipper NFC device";
constexpr std::string_view kUltralightC = "Mifare Ultralight C";

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Hex bytes with optional spaces between them ("04 E1 5C" or "04E15C"): exactly n of them.
// `unknown` is set when the text is Flipper's "??" for bytes that were not read.
bool parse_bytes(std::string_view text, uint8_t *out, size_t n, bool *unknown = nullptr) {
    size_t got = 0;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        if (i + 1 >= text.size() || got >= n) return false;
        if (unknown != nullptr && text[i] == '?' && text[i + 1] == '?') {
            *unknown = true;
            out[got++] = 0;
            i += 2;
            continue;
        }
        const int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[got++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return got == n;
}

bool parse_decimal(std::string_view text, unsigned &value) {
    if (text.empty() || text.size() > 6) return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return true;
}

bool fail(std::string &error, std::string message) {
    error = std::move(message);
    return false;
}

// Pages 0-1 hold UID 0-2 (then BCC0) and UID 3-6.
bool uid_matches(const card_layout::Memory &m, const uint8_t uid[7]) {
    return m[0] == uid[0] && m[1] == uid[1] && m[2] == uid[2] && m[4] == uid[3] && m[5] == uid[4] && m[6] == uid[5] &&
           m[7] == uid[6];
}

bool parse_flipper(std::string_view text, Dump &dump, std::string &error) {
    std::map<std::string, std::string, std::less<>> fields;
    std::map<std::string, size_t, std::less<>> field_line;  // where each key line was first given
    std::map<unsigned, std::string_view> pages;
    std::map<unsigned, size_t> page_line;
    size_t line_no = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trim(text.substr(start, end - start));
        start = end + 1;
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return fail(error, "Flipper .nfc line " + std::to_string(line_no) + " is not 'Key: value'");
        }
        const std::string_view key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
        if (key.starts_with("Page ")) {
            unsigned n = 0;
            if (!parse_decimal(key.substr(5), n)) {
                return fail(error, "Flipper .nfc line " + std::to_string(line_no) + ": bad page number");
            }
            if (!pages.emplace(n, value).second) {
                return fail(error, "Flipper .nfc line " + std::to_string(line_no) + ": page " + std::to_string(n) +
                                       " is given twice (first on line " + std::to_string(page_line[n]) + ")");
            }
            page_line[n] = line_no;
        } else {
            // A second "Device type" (or any key line) would silently win over the first.
            if (const auto it = field_line.find(key); it != field_line.end()) {
                return fail(error, "Flipper .nfc line " + std::to_string(line_no) + ": " +
                                       quoted_field(key) + " is given twice (first on line " +
                                       std::to_string(it->second) + ")");
            }
            field_line.emplace(std::string(key), line_no);
            fields[std::string(key)] = std::string(value);
        }
    }
    const auto field = [&](std::string_view k) -> std::optional<std::string> {
        const auto it = fields.find(k);
        if (it == fields.end()) return std::nullopt;
        return it->second;
    };
    const std::optional<std::string> device = field("Device type"), type = field("NTAG/Ultralight type");
    if (!device) return fail(error, "Flipper .nfc without a 'Device type'");
    const bool ulc = (*device == "NTAG/Ultralight" && type && *type == kUltralightC) || *device == kUltralightC;
    if (!ulc) {
        const std::string what = *device == "NTAG/Ultralight" ? (type ? *type : std::string("no NTAG/Ultralight type"))
                                                              : *device;
        return fail(error, "the Flipper .nfc file is of another card: " + shown_text(what) + " (ulc restores " +
                               std::string(kUltralightC) + " cards)");
    }
    unsigned total = 0;
    const std::optional<std::string> total_text = field("Pages total");
    if (!total_text || !parse_decimal(*total_text, total)) return fail(error, "Flipper .nfc without 'Pages total'");
    if (total != kPageCount) {
        return fail(error, "the Flipper .nfc file has " + std::to_string(total) + " pages; an Ultralight C has " +
                               std::to_string(kPageCount));
    }
    for (const auto &[n, value] : pages) {
        if (n >= kPageCount) return fail(error, "Flipper .nfc: page " + std::to_string(n) + " is past the card's end");
        if (n > kLastReadable) continue;  // the key pages: never taken from a dump
        bool unknown = false;
        if (!parse_bytes(value, dump.memory.data() + card_layout::at(static_cast<uint8_t>(n)), kPageSize, &unknown)) {
            return fail(error, "Flipper .nfc: page " + std::to_string(n) + " is not four hex bytes");
        }
        if (unknown) {
            return fail(error, "Flipper .nfc: page " + std::to_string(n) + " (" + page_hex(n) +
                                   ") was not read ('?" "?'): the dump is incomplete");
        }
    }
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if (pages.find(p) == pages.end()) {
            return fail(error, "Flipper .nfc: page " + std::to_string(p) + " (" + page_hex(p) +
                                   ") is missing: the dump is incomplete (taken without the key?)");
        }
    }
    uint8_t uid[7];
    if (const std::optional<std::string> u = field("UID"); u) {
        if (!parse_bytes(*u, uid, sizeof uid)) return fail(error, "Flipper .nfc: the UID is not 7 hex bytes");
        if (!uid_matches(dump.memory, uid)) return fail(error, "Flipper .nfc: the UID line does not match pages 0 and 1");
    }
    dump.format = DumpFormat::kFlipper;
    return true;
}

bool parse_proxmark(const nlohmann::json &j, Dump &dump, std::string &error) {
    if (!j.is_object()) return fail(error, "the JSON file is not a Proxmark3 dump (not an object)");
    const auto file_type = j.find("FileType");
    if (file_type == j.end() || !file_type->is_string()) {
        return fail(error, "the JSON file is not a Proxmark3 dump (no \"FileType\")");
    }
    if (file_type->get<std::string>() != "mfu") {
        return fail(error, "the Proxmark3 dump is of another card: FileType " + quoted_field(file_type->get<std::string>()) +
                               " (an Ultralight C dump is \"mfu\")");
    }
    if (const auto card = j.find("Card"); card != j.end() && card->is_object()) {
        // The Ultralight C does not answer GET_VERSION: a dump with a version is of an EV1 or NTAG.
        if (const auto v = card->find("Version"); v != card->end() && v->is_string()) {
            const std::string version = v->get<std::string>();
            if (version.find_first_not_of('0') != std::string::npos) {
                return fail(error, "the Proxmark3 dump is of another card: it answered GET_VERSION (Version " +
                                       shown_text(version) +
                                       "), which an Ultralight C does not (an Ultralight EV1 or NTAG?)");
            }
        }
    }
    const auto blocks = j.find("blocks");
    if (blocks == j.end() || !blocks->is_object()) return fail(error, "the Proxmark3 dump has no \"blocks\"");
    std::map<unsigned, std::string> pages;
    for (const auto &[name, value] : blocks->items()) {
        unsigned n = 0;
        if (!parse_decimal(name, n)) return fail(error, "Proxmark3 dump: block " + quoted_field(name) + " is not a page number");
        if (!value.is_string()) return fail(error, "Proxmark3 dump: block " + name + " is not a hex string");
        if (!pages.emplace(n, value.get<std::string>()).second) {
            return fail(error, "Proxmark3 dump: block " + std::to_string(n) + " is given twice");
        }
    }
    const size_t count = pages.empty() ? 0 : pages.rbegin()->first + 1;
    if (count != pages.size()) return fail(error, "Proxmark3 dump: the blocks are not numbered 0 to " +
                                                      std::to_string(count - 1) + " without a gap");
    // Pages 0x2C-0x2F (the key) may be left out, or filled in by the client.
    if (count < kLastReadable + 1u || count > kPageCount) {
        return fail(error, "the Proxmark3 dump has " + std::to_string(count) + " pages; an Ultralight C has " +
                               std::to_string(kPageCount) + " (another card type?)");
    }
    for (const auto &[n, value] : pages) {
        if (n > kLastReadable) continue;
        if (!parse_bytes(value, dump.memory.data() + card_layout::at(static_cast<uint8_t>(n)), kPageSize)) {
            return fail(error, "Proxmark3 dump: block " + std::to_string(n) + " is not 8 hex digits");
        }
    }
    if (const auto card = j.find("Card"); card != j.end() && card->is_object()) {
        if (const auto u = card->find("UID"); u != card->end() && u->is_string()) {
            uint8_t uid[7];
            if (!parse_bytes(u->get<std::string>(), uid, sizeof uid)) {
                return fail(error, "Proxmark3 dump: the UID is not 7 bytes (an Ultralight C has a 7-byte UID)");
            }
            if (!uid_matches(dump.memory, uid)) return fail(error, "Proxmark3 dump: Card.UID does not match blocks 0 and 1");
        }
    }
    dump.format = DumpFormat::kProxmarkJson;
    return true;
}

// "5" and "05" name one block: each is read as the page number it spells.
std::string block_key(std::string_view object, std::string_view name) {
    if (object != "blocks" || name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::string(name);
    }
    const size_t digit = name.find_first_not_of('0');
    return digit == std::string_view::npos ? "0" : std::string(name.substr(digit));
}

// What any dump must hold to be the memory of a card.
bool plausible(const card_layout::Memory &m, std::string &error) {
    if (!card_layout::check_bytes_ok(m)) {
        return fail(error, "the check bytes (BCC0 in page 0, BCC1 in page 2) do not match the UID: the dump is damaged");
    }
    const uint8_t auth0 = m[card_layout::at(card_layout::kPageAuth0)];
    if (auth0 < card_layout::kPageOtp) {
        return fail(error, "AUTH0 (page 0x2A) is " + page_hex(auth0) +
                               ", which no card holds (0x03 to 0x30): was the dump taken without the key, with "
                               "protected pages left zero?");
    }
    return true;
}

}  // namespace

const char *dump_format_name(DumpFormat f) {
    switch (f) {
    case DumpFormat::kImage: return "card image";
    case DumpFormat::kFlipper: return "Flipper .nfc";
    case DumpFormat::kProxmarkJson: return "Proxmark3 JSON";
    }
    return "dump";
}

bool parse_dump(std::string_view bytes, Dump &dump, std::string &error) {
    dump = Dump{};
    error.clear();
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);  // a UTF-8 byte order mark
    const size_t first = text.find_first_not_of(" \t\r\n");
    const std::string_view body = first == std::string_view::npos ? std::string_view() : text.substr(first);
    bool ok = false;
    if (body.starts_with(kFlipperFiletype)) {
        ok = parse_flipper(body, dump, error);
    } else if (body.starts_with("Filetype:")) {
        return fail(error, "a Flipper file, but not of an NFC card (\"" +
                               shown_text(body.substr(0, body.find('\n'))) + "\")");
    } else if (body.starts_with("{")) {
        nlohmann::json j;
        std::string why;
        const JsonRead read = parse_json_strict(body, j, why, block_key);
        if (read == JsonRead::kFieldTwice) return fail(error, "Proxmark3 dump: " + why);
        if (read == JsonRead::kNotJson) {
            // A card image may start with '{' by chance; anything else is broken JSON.
            if (bytes.size() != card_layout::kImageSize) return fail(error, "the JSON file is not well-formed");
        } else {
            ok = parse_proxmark(j, dump, error);
            if (!ok) return false;
        }
    }
    if (!ok && error.empty()) {
        if (bytes.size() != card_layout::kImageSize) {
            return fail(error, "the file is " + std::to_string(bytes.size()) +
                                   " bytes and neither a Flipper .nfc nor a Proxmark3 JSON dump; an Ultralight C card "
                                   "image is " + std::to_string(card_layout::kImageSize) + " bytes (another card type?)");
        }
        std::copy(bytes.begin(), bytes.end(), dump.memory.begin());
        dump.format = DumpFormat::kImage;
        ok = true;
    }
    if (!ok) return false;
    for (size_t i = card_layout::at(card_layout::kPageKey); i < card_layout::kImageSize; ++i) dump.memory[i] = 0;
    return plausible(dump.memory, error);
}

}  // namespace cardwork
