// What the card's configuration bytes mean: the lock bits, AUTH0 and AUTH1, page roles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ulc_tool {

inline constexpr uint8_t kPageUid0 = 0x00;
inline constexpr uint8_t kPageLock = 0x02;      // BCC1, internal, lock byte 0, lock byte 1
inline constexpr uint8_t kPageOtp = 0x03;
inline constexpr uint8_t kFirstUserPage = 0x04;
inline constexpr uint8_t kLastUserPage = 0x27;
inline constexpr uint8_t kPageDynLock = 0x28;   // lock byte 2, lock byte 3
inline constexpr uint8_t kPageCounter = 0x29;   // 16-bit one-way counter, low byte first
inline constexpr uint8_t kPageAuth0 = 0x2A;
inline constexpr uint8_t kPageAuth1 = 0x2B;
inline constexpr uint8_t kPageKey = 0x2C;       // 0x2C .. 0x2F, write-only
inline constexpr uint8_t kPageCount = 0x30;
inline constexpr uint8_t kLastReadable = 0x2B;
inline constexpr uint8_t kAuth0Off = 0x30;      // AUTH0 at or past the end protects nothing
inline constexpr uint8_t kAuth1WriteOnly = 0x01;  // AUTH1 bit 0: 1 = only writing needs authentication

// A range of pages that one lock bit covers.
struct PageRange {
    uint8_t first;
    uint8_t last;
};

// The four lock bytes as the card keeps them: page 2 bytes 2-3, page 0x28 bytes 0-1.
struct LockBytes {
    uint8_t b[4];
};

// Every page range made read-only by a set lock bit, in page order.
std::vector<PageRange> locked_ranges(const LockBytes &locks);
// Every page range whose lock bits a set block-locking bit keeps from changing.
std::vector<PageRange> frozen_ranges(const LockBytes &locks);

// "0x04", "0x10-0x13"
std::string range_text(const PageRange &r);
// "pages 0x10 and up need authentication to write (reading is free)"
std::string protection_text(uint8_t auth0, uint8_t auth1);
// A few words on what a page holds: "UID 3-6", "user", "AUTH0".
const char *page_role(uint8_t page);

}  // namespace ulc_tool
