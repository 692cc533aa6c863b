// The MIFARE Ultralight C card's memory layout, as everything outside the library sees it: the
// emulated card, the tool, tests, fuzz targets and benchmarks. Header-only and free of OpenSSL,
// so that any program (the Windows build of the tool included) can take it as it is.
// The library keeps constants of its own: the card is its peer and shares no code with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace card_layout {

inline constexpr size_t kPageSize = 4;
inline constexpr uint8_t kPageUid0 = 0x00;      // UID 0-2, BCC0
inline constexpr uint8_t kPageLock = 0x02;      // BCC1, internal, lock byte 0, lock byte 1
inline constexpr uint8_t kPageOtp = 0x03;
inline constexpr uint8_t kFirstUserPage = 0x04;
inline constexpr uint8_t kLastUserPage = 0x27;
inline constexpr uint8_t kPageDynLock = 0x28;   // lock byte 2, lock byte 3, rfu, rfu
inline constexpr uint8_t kPageCounter = 0x29;   // 16-bit one-way counter, low byte first
inline constexpr uint8_t kPageAuth0 = 0x2A;
inline constexpr uint8_t kPageAuth1 = 0x2B;
inline constexpr uint8_t kPageKey = 0x2C;       // 0x2C .. 0x2F, write-only
inline constexpr uint8_t kPageCount = 0x30;
inline constexpr uint8_t kLastPage = 0x2F;
inline constexpr uint8_t kLastReadable = 0x2B;
inline constexpr uint8_t kAuth0Off = 0x30;        // AUTH0 at or past the end protects nothing
inline constexpr uint8_t kAuth1WriteOnly = 0x01;  // AUTH1 bit 0: 1 = only writing needs authentication

inline constexpr size_t kImageSize = kPageSize * kPageCount;  // 192 bytes, pages in card order
using Memory = std::array<uint8_t, kImageSize>;

inline constexpr size_t at(uint8_t page) { return static_cast<size_t>(page) * kPageSize; }

// --- Lock bits ---
// The four lock bytes seen as one 32-bit word: lock byte 0 (page 2 byte 2) in bits 0..7,
// lock byte 1 (page 2 byte 3) in 8..15, lock byte 2 (page 0x28 byte 0) in 16..23,
// lock byte 3 (page 0x28 byte 1) in 24..31.
struct LockBit {
    uint8_t bit;
    uint8_t first_page;
    uint8_t last_page;
};
// Each lock bit and the pages it makes read-only, in page order.
inline constexpr LockBit kLockBits[] = {
    // lock byte 0: L-OTP, L4 .. L7; lock byte 1: L8 .. L15
    {3, 0x03, 0x03}, {4, 0x04, 0x04}, {5, 0x05, 0x05}, {6, 0x06, 0x06}, {7, 0x07, 0x07},
    {8, 0x08, 0x08}, {9, 0x09, 0x09}, {10, 0x0A, 0x0A}, {11, 0x0B, 0x0B},
    {12, 0x0C, 0x0C}, {13, 0x0D, 0x0D}, {14, 0x0E, 0x0E}, {15, 0x0F, 0x0F},
    // lock byte 2: pages 0x10 .. 0x27 in groups of four
    {17, 0x10, 0x13}, {18, 0x14, 0x17}, {19, 0x18, 0x1B},
    {21, 0x1C, 0x1F}, {22, 0x20, 0x23}, {23, 0x24, 0x27},
    // lock byte 3: the counter, the authentication configuration, the key
    {28, 0x29, 0x29}, {29, 0x2A, 0x2B}, {30, 0x2C, 0x2F},
};
// Block-locking bits: once set, the lock bits in `frozen` can no longer change.
struct BlockLockBit {
    uint8_t bit;
    uint32_t frozen;
};
inline constexpr BlockLockBit kBlockLockBits[] = {
    {0, 1u << 3},               // BL-OTP: L-OTP
    {1, 0xF0u | (0x03u << 8)},  // BL 9-4: L4 .. L9
    {2, 0xFCu << 8},            // BL 15-10: L10 .. L15
    {16, 0x0Eu << 16},          // BL 1B-10: the three locks of pages 0x10 .. 0x1B
    {20, 0xE0u << 16},          // BL 27-1C: the three locks of pages 0x1C .. 0x27
    {24, 1u << 28},             // BL 29: the counter's lock
    {25, 1u << 29},             // BL 2B-2A: the configuration's lock
    {26, 1u << 30},             // BL 2F-2C: the key's lock
};

// The lock word from the four lock bytes as the card keeps them (page 2 bytes 2-3, page 0x28 bytes 0-1).
inline constexpr uint32_t lock_word(const uint8_t lock_bytes[4]) {
    return static_cast<uint32_t>(lock_bytes[0]) | (static_cast<uint32_t>(lock_bytes[1]) << 8) |
           (static_cast<uint32_t>(lock_bytes[2]) << 16) | (static_cast<uint32_t>(lock_bytes[3]) << 24);
}
inline constexpr uint32_t lock_word(const Memory &m) {
    const uint8_t bytes[4] = {m[at(kPageLock) + 2], m[at(kPageLock) + 3], m[at(kPageDynLock)],
                              m[at(kPageDynLock) + 1]};
    return lock_word(bytes);
}
// True when a set lock bit makes `page` read-only.
inline constexpr bool page_locked(uint32_t locks, uint8_t page) {
    for (const LockBit &l : kLockBits) {
        if (page >= l.first_page && page <= l.last_page && (locks & (1u << l.bit)) != 0) return true;
    }
    return false;
}
// The lock bits that set block-locking bits keep from changing.
inline constexpr uint32_t frozen_lock_bits(uint32_t locks) {
    uint32_t frozen = 0;
    for (const BlockLockBit &b : kBlockLockBits) {
        if ((locks & (1u << b.bit)) != 0) frozen |= b.frozen;
    }
    return frozen;
}

// --- Factory state ---
// The factory key as an application passes it to the library (K1 then K2).
inline constexpr std::array<uint8_t, 16> kFactoryKey = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                                        0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};
// The UID of the emulated factory card (and of `ulc card new` unless told another).
inline constexpr std::array<uint8_t, 7> kFactoryUid = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};
inline constexpr uint8_t kCascadeTag = 0x88;
inline constexpr uint8_t kFactoryInternal = 0x48;  // page 2 byte 1, as factory cards carry it

// The UID's check bytes: BCC0 over the cascade tag and UID 0-2, BCC1 over UID 3-6.
inline constexpr uint8_t bcc0(const uint8_t uid[7]) {
    return static_cast<uint8_t>(kCascadeTag ^ uid[0] ^ uid[1] ^ uid[2]);
}
inline constexpr uint8_t bcc1(const uint8_t uid[7]) { return static_cast<uint8_t>(uid[3] ^ uid[4] ^ uid[5] ^ uid[6]); }
// The UID SN0..SN6 out of pages 0 and 1 as a READ gives them (page 0: UID 0-2 and BCC0;
// page 1: UID 3-6).
inline constexpr void uid_from_pages(const uint8_t pages[8], uint8_t uid[7]) {
    for (int i = 0; i < 3; ++i) uid[i] = pages[i];
    for (int i = 0; i < 4; ++i) uid[3 + i] = pages[4 + i];
}
// True when the image's check bytes match the UID it carries (they are fixed at production).
inline constexpr bool check_bytes_ok(const Memory &m) {
    uint8_t uid[7];
    uid_from_pages(m.data(), uid);
    return m[3] == bcc0(uid) && m[8] == bcc1(uid);
}

// The key pages hold each half of the key byte-reversed.
inline constexpr void put_key(Memory &m, const uint8_t key[16]) {
    for (size_t i = 0; i < 8; ++i) {
        m[at(kPageKey) + i] = key[7 - i];
        m[at(kPageKey) + 8 + i] = key[15 - i];
    }
}
inline constexpr std::array<uint8_t, 16> key_of(const Memory &m) {
    std::array<uint8_t, 16> key{};
    for (size_t i = 0; i < 8; ++i) {
        key[i] = m[at(kPageKey) + 7 - i];
        key[8 + i] = m[at(kPageKey) + 15 - i];
    }
    return key;
}

// A factory card with this UID and key: nothing locked, counter 0, AUTH0 = 0x30 (nothing
// protected), AUTH1 = 0.
inline constexpr Memory factory_memory(const uint8_t uid[7], const uint8_t key[16]) {
    Memory m{};
    m[0] = uid[0];
    m[1] = uid[1];
    m[2] = uid[2];
    m[3] = bcc0(uid);
    m[4] = uid[3];
    m[5] = uid[4];
    m[6] = uid[5];
    m[7] = uid[6];
    m[8] = bcc1(uid);
    m[9] = kFactoryInternal;
    // lock bytes, OTP, user memory, dynamic lock bytes and counter: zero
    m[at(kPageAuth0)] = kAuth0Off;
    m[at(kPageAuth1)] = 0x00;
    put_key(m, key);
    return m;
}
inline constexpr Memory factory_memory() { return factory_memory(kFactoryUid.data(), kFactoryKey.data()); }

}  // namespace card_layout
