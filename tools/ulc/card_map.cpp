#include "card_map.h"

#include <cstdio>

namespace ulc_tool {
namespace {

// Lock bits: byte index into LockBytes, bit, the pages it locks. From the card's datasheet:
// lock byte 0 bit 3 locks the OTP page and bits 4-7 pages 4-7, lock byte 1 bits 0-7 pages 8-0x0F;
// lock byte 2 bits 1-3 and 5-7 lock the user pages 0x10-0x27 four at a time; lock byte 3
// bits 4-6 lock the counter, AUTH0/AUTH1 and the key.
struct LockBit {
    uint8_t byte;
    uint8_t bit;
    PageRange pages;
};
constexpr LockBit kLockBits[] = {
    {0, 3, {0x03, 0x03}}, {0, 4, {0x04, 0x04}}, {0, 5, {0x05, 0x05}}, {0, 6, {0x06, 0x06}},
    {0, 7, {0x07, 0x07}}, {1, 0, {0x08, 0x08}}, {1, 1, {0x09, 0x09}}, {1, 2, {0x0A, 0x0A}},
    {1, 3, {0x0B, 0x0B}}, {1, 4, {0x0C, 0x0C}}, {1, 5, {0x0D, 0x0D}}, {1, 6, {0x0E, 0x0E}},
    {1, 7, {0x0F, 0x0F}}, {2, 1, {0x10, 0x13}}, {2, 2, {0x14, 0x17}}, {2, 3, {0x18, 0x1B}},
    {2, 5, {0x1C, 0x1F}}, {2, 6, {0x20, 0x23}}, {2, 7, {0x24, 0x27}}, {3, 4, {0x29, 0x29}},
    {3, 5, {0x2A, 0x2B}}, {3, 6, {0x2C, 0x2F}},
};
// Block-locking bits: once set, the lock bits of these pages can no longer be set.
constexpr LockBit kBlockBits[] = {
    {0, 0, {0x03, 0x03}}, {0, 1, {0x04, 0x09}}, {0, 2, {0x0A, 0x0F}}, {2, 0, {0x10, 0x1B}},
    {2, 4, {0x1C, 0x27}}, {3, 0, {0x29, 0x29}}, {3, 1, {0x2A, 0x2B}}, {3, 2, {0x2C, 0x2F}},
};

template <size_t N>
std::vector<PageRange> set_ranges(const LockBit (&table)[N], const LockBytes &locks) {
    std::vector<PageRange> out;
    for (const LockBit &l : table) {
        if ((locks.b[l.byte] >> l.bit & 1u) == 0) continue;
        // Neighbouring ranges read better as one: "0x04-0x07" rather than four lines.
        if (!out.empty() && out.back().last + 1 == l.pages.first) {
            out.back().last = l.pages.last;
        } else {
            out.push_back(l.pages);
        }
    }
    return out;
}

std::string hex_page(unsigned page) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", page);
    return buf;
}

}  // namespace

std::vector<PageRange> locked_ranges(const LockBytes &locks) { return set_ranges(kLockBits, locks); }
std::vector<PageRange> frozen_ranges(const LockBytes &locks) { return set_ranges(kBlockBits, locks); }

std::string range_text(const PageRange &r) {
    return r.first == r.last ? hex_page(r.first) : hex_page(r.first) + "-" + hex_page(r.last);
}

std::string protection_text(uint8_t auth0, uint8_t auth1) {
    if (auth0 >= kAuth0Off) return "no page needs authentication";
    const std::string what = (auth1 & kAuth1WriteOnly) != 0 ? "to write (reading is free)" : "to read and to write";
    return "pages " + hex_page(auth0) + " and up need authentication " + what;
}

const char *page_role(uint8_t page) {
    switch (page) {
    case 0x00: return "UID 0-2, BCC0";
    case 0x01: return "UID 3-6";
    case 0x02: return "BCC1, internal, lock 0-1";
    case 0x03: return "OTP";
    case kPageDynLock: return "lock 2-3";
    case kPageCounter: return "counter";
    case kPageAuth0: return "AUTH0";
    case kPageAuth1: return "AUTH1";
    default: break;
    }
    if (page >= kFirstUserPage && page <= kLastUserPage) return "user";
    if (page >= kPageKey && page < kPageCount) return "key (never readable)";
    return "";
}

}  // namespace ulc_tool
