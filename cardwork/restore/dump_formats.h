// Card dumps that `ulc restore` reads, detected by their content: the tool's own card image,
// the Flipper .nfc text file and the Proxmark3 client's JSON dump. Pure functions over bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "card_layout.h"

namespace cardwork {

enum class DumpFormat { kImage, kFlipper, kProxmarkJson };
// "card image", "Flipper .nfc", "Proxmark3 JSON"
const char *dump_format_name(DumpFormat f);

struct Dump {
    DumpFormat format = DumpFormat::kImage;
    // Pages 0x00-0x2B as the dump holds them. The key pages are never taken from a dump (a card
    // never gives them; where a tool filled them in, they are dropped): they stay zero.
    card_layout::Memory memory{};
};

// Detects the format and reads the dump. Refused, with a one-line reason: a text that is none of
// the formats, a dump of another card type, one of the wrong size, a page missing or unreadable
// among 0x00-0x2B, check bytes that do not match the UID, and AUTH0 below 0x03 (no card holds
// that; a dump taken without the key has zeros there). The reason never quotes key pages.
bool parse_dump(std::string_view bytes, Dump &dump, std::string &error);

// The largest dump file read (a Flipper file of an Ultralight C is about 1.5 KB).
inline constexpr size_t kMaxDumpBytes = 256 * 1024;

}  // namespace cardwork
