#include "card_map.h"
#include "hex.h"

#include <cstdio>

namespace cardwork {
namespace {

// Adds `pages` to `out`; neighbouring ranges read better as one: "0x04-0x07" rather than four lines.
void add_range(std::vector<PageRange> &out, PageRange pages) {
    if (!out.empty() && out.back().last + 1 == pages.first) {
        out.back().last = pages.last;
    } else {
        out.push_back(pages);
    }
}

// The pages whose lock bits are among `bits` (those of one block-locking bit are neighbours).
PageRange pages_of_lock_bits(uint32_t bits) {
    PageRange r{0xFF, 0x00};
    for (const card_layout::LockBit &l : card_layout::kLockBits) {
        if ((bits & (1u << l.bit)) == 0) continue;
        if (l.first_page < r.first) r.first = l.first_page;
        if (l.last_page > r.last) r.last = l.last_page;
    }
    return r;
}

}  // namespace

std::vector<PageRange> lock_bit_ranges(uint32_t bits) {
    std::vector<PageRange> out;
    for (const card_layout::LockBit &l : card_layout::kLockBits) {
        if ((bits & (1u << l.bit)) != 0) add_range(out, {l.first_page, l.last_page});
    }
    return out;
}

std::vector<PageRange> locked_ranges(const LockBytes &locks) { return lock_bit_ranges(card_layout::lock_word(locks.b)); }

std::vector<PageRange> frozen_ranges(const LockBytes &locks) {
    const uint32_t word = card_layout::lock_word(locks.b);
    std::vector<PageRange> out;
    for (const card_layout::BlockLockBit &b : card_layout::kBlockLockBits) {
        if ((word & (1u << b.bit)) != 0) add_range(out, pages_of_lock_bits(b.frozen));
    }
    return out;
}

std::string range_text(const PageRange &r) {
    return r.first == r.last ? page_hex(r.first) : page_hex(r.first) + "-" + page_hex(r.last);
}

std::string ranges_text(const std::vector<PageRange> &ranges) {
    std::string s;
    for (size_t i = 0; i < ranges.size(); ++i) s += (i ? ", " : "") + range_text(ranges[i]);
    return s;
}

std::string protection_text(uint8_t auth0, uint8_t auth1) {
    if (auth0 >= kAuth0Off) return "no page needs authentication";
    const std::string what = (auth1 & kAuth1WriteOnly) != 0 ? "to write (reading is free)" : "to read and to write";
    return "pages " + page_hex(auth0) + " and up need authentication " + what;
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

}  // namespace cardwork
