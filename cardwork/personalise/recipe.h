// A personalisation recipe: what every blank card of a batch becomes. Parsed and checked in full
// before any reader is opened, so that a mistake in the file never reaches a card.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "card_layout.h"
#include "secret.h"

namespace cardwork {

using PageBytes = std::array<uint8_t, 4>;

// How AUTH1 is set: only writing needs the key, or reading too.
enum class Auth1Mode { kWriteOnly, kReadWrite };

// Turns the recipe's "ndef" records into the bytes the card keeps from page 4 on (the whole
// data area the message takes, whole pages). Returns false with a one-line reason.
using NdefEncoder = std::function<bool(const nlohmann::json &records, std::vector<uint8_t> &area, std::string &error)>;

struct Recipe {
    std::string key_now_source = "factory";  // as written, paths made relative to the recipe's folder
    std::string new_key_source;
    GivenKey key_now;
    GivenKey new_key;
    uint32_t key_version = 0;
    std::map<uint8_t, PageBytes> pages;  // data pages, page order
    nlohmann::json ndef_records;         // null when the recipe has none
    std::vector<uint8_t> ndef_area;      // the encoded message from page 4, whole pages
    std::optional<uint8_t> auth0;
    std::optional<Auth1Mode> auth1;
    // Irreversible steps, in the recipe's order: OTP bits to set, lock bits to set (in the
    // card_layout lock word).
    std::optional<PageBytes> otp;
    uint32_t lock_bits = 0;

    uint8_t ndef_first_page() const { return card_layout::kFirstUserPage; }
    // One past the last page the NDEF message takes; ndef_first_page() when there is none.
    uint8_t ndef_end_page() const {
        return static_cast<uint8_t>(card_layout::kFirstUserPage + (ndef_area.size() + 3) / 4);
    }
    uint8_t auth1_byte() const { return auth1 == Auth1Mode::kWriteOnly ? card_layout::kAuth1WriteOnly : 0x00; }
};

// Every page the finished card holds as the recipe says (data, NDEF), with its bytes.
std::map<uint8_t, PageBytes> target_pages(const Recipe &recipe);

// Parses and checks `text`, the recipe file's contents. `folder` is the recipe's folder:
// file: key sources that are relative are taken from there. Keys are loaded (and so must be
// readable) when `load_keys`, and then new_key_protects is asked too; without, only their form is
// checked. On failure returns false and puts a one-line reason in `error` naming the field, never
// a key.
bool parse_recipe(const std::string &text, const std::string &folder, const NdefEncoder &ndef, bool load_keys,
                  Recipe &recipe, std::string &error);

// Whether the recipe's new key changes anything: refused, with a reason, when it is key_now up to
// parity (both plain, or both derived with the same data) or, as a plain key, one of the
// published keys (key_list.h), which anyone can authenticate with. Needs the keys loaded.
bool new_key_protects(const Recipe &recipe, std::string &error);

// A key source as messages show it: the key of a hex: source is never shown.
std::string shown_key_source(const std::string &source);

// A key source with a relative file: path (also after div:) made relative to `folder`.
std::string key_source_in(const std::string &source, const std::string &folder);

// Page numbers as the recipe writes them: "0x26" or "38".
bool parse_page_number(const std::string &text, unsigned &page);

}  // namespace cardwork
