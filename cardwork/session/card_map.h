// What the card's configuration bytes mean to a reader of ulc's output: the pages that lock
// bits cover, AUTH0 and AUTH1 in words, page roles. The layout itself is card_layout.h's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "card_layout.h"

namespace cardwork {

using card_layout::kAuth0Off;
using card_layout::kAuth1WriteOnly;
using card_layout::kFirstUserPage;
using card_layout::kLastReadable;
using card_layout::kLastUserPage;
using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
using card_layout::kPageCount;
using card_layout::kPageCounter;
using card_layout::kPageDynLock;
using card_layout::kPageKey;
using card_layout::kPageLock;
using card_layout::kPageOtp;
using card_layout::kPageUid0;

// A range of pages that one lock bit covers.
struct PageRange {
    uint8_t first;
    uint8_t last;
};

// The four lock bytes as the card keeps them: page 2 bytes 2-3, page 0x28 bytes 0-1.
struct LockBytes {
    uint8_t b[4];
};

// The page ranges that the lock bits in `bits` (as card_layout::lock_word numbers them) lock, in
// page order, neighbours joined.
std::vector<PageRange> lock_bit_ranges(uint32_t bits);
// Every page range made read-only by a set lock bit, in page order.
std::vector<PageRange> locked_ranges(const LockBytes &locks);
// Every page range whose lock bits a set block-locking bit keeps from changing.
std::vector<PageRange> frozen_ranges(const LockBytes &locks);

// "0x04", "0x10-0x13"
std::string range_text(const PageRange &r);
// "0x04-0x05, 0x08"
std::string ranges_text(const std::vector<PageRange> &ranges);
// "pages 0x10 and up need authentication to write (reading is free)"
std::string protection_text(uint8_t auth0, uint8_t auth1);
// A few words on what a page holds: "UID 3-6", "user", "AUTH0".
const char *page_role(uint8_t page);

}  // namespace cardwork
