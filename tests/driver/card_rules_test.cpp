// The card's own rules for the pages that can only change one way: OTP bits, lock bits,
// block-locking bits and the one-way counter, driven through the library and the stand-in driver.
#include <gtest/gtest.h>

#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "emu_reader.h"

namespace {

using e2e::FreshCardReader;
using e2e::Page;
using e2e::peek_page;

// Alias for the static lock page: the cases below put their lock and block-locking bits in its
// bytes 2 and 3 only, and treat bytes 0 and 1 as something a lock write must leave as found.
constexpr uint8_t kLockPage = card_layout::kPageLock;
constexpr uint8_t kOtpPage = card_layout::kPageOtp;
constexpr uint8_t kDynLockPage = card_layout::kPageDynLock;
constexpr uint8_t kCounterPage = card_layout::kPageCounter;

class Otp : public FreshCardReader {};

TEST_F(Otp, BitsAreOredAndNeverCleared) {
    // Two writes with partly different bits show the OR byte by byte: 0x01 | 0x10 = 0x11, 0x02 |
    // 0x00 = 0x02, 0x00 | 0x80 = 0x80.
    ASSERT_EQ(write_page(kOtpPage, {0x01, 0x02, 0x00, 0x00}), ULC_OK);
    ASSERT_EQ(write_page(kOtpPage, {0x10, 0x00, 0x00, 0x80}), ULC_OK);
    EXPECT_EQ(peek_page(reader, kOtpPage), (Page{0x11, 0x02, 0x00, 0x80}));
    // Writing zeros is acknowledged, not refused; it simply adds no bits. So ULC_OK on this page
    // does not mean that the page now equals the data sent, and the content has to be checked
    // separately.
    ASSERT_EQ(write_page(kOtpPage, {0, 0, 0, 0}), ULC_OK);
    EXPECT_EQ(peek_page(reader, kOtpPage), (Page{0x11, 0x02, 0x00, 0x80}));
}

TEST_F(Otp, LockedOtpRefusesWrites) {
    // The OTP bit has to be set before the lock, because the lock would refuse this write as well.
    ASSERT_EQ(write_page(kOtpPage, {0x01, 0, 0, 0}), ULC_OK);
    ASSERT_EQ(write_page(kLockPage, {0, 0, 0x08, 0}), ULC_OK);  // L-OTP
    // 0xF0 shares no bit with the 0x01 already there, so a write that slipped through the lock
    // would be seen as 0xF1.
    EXPECT_EQ(write_page(kOtpPage, {0xF0, 0, 0, 0}), ZELTACORE_NAK);
    EXPECT_EQ(peek_page(reader, kOtpPage), (Page{0x01, 0, 0, 0}));
}

// Each lock bit makes its pages read-only; the neighbours stay writable.
struct LockCase {
    const char *name;
    uint8_t lock_page;
    // Data for one write to lock_page, with the bit under test set. The bits that are zero here
    // change nothing, since lock bytes are ORed.
    Page lock_data;
    // Pages the bit must freeze. For a bit that covers a group, the list may name just the group's
    // first and last page.
    std::vector<uint8_t> locked;
    // Pages directly beside the locked ones, which catch a bit that reaches one page too far.
    std::vector<uint8_t> still_free;
};

class LockBits : public FreshCardReader, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockBits, LockedPagesRefuseWritesAndKeepContent) {
    const LockCase &c = GetParam();
    // The pages are filled before the lock is set, as they could not be written afterwards. The
    // last byte is the page number, so two pages of a group never hold the same content. In the
    // LAuthConfig case this puts 0x5A into AUTH0, which lies above the last page 0x2F and so
    // protects nothing.
    for (uint8_t p : c.locked) ASSERT_EQ(write_page(p, {0x5A, 0x5A, 0x5A, p}), ULC_OK) << "before locking";
    ASSERT_EQ(write_page(c.lock_page, c.lock_data), ULC_OK);
    for (uint8_t p : c.locked) {
        EXPECT_EQ(write_page(p, {1, 2, 3, 4}), ZELTACORE_NAK) << "page " << int(p);
        // The peek comes right after the NAK and before the re-selection, so it must not depend on
        // the card still answering commands.
        EXPECT_EQ(peek_page(reader, p), (Page{0x5A, 0x5A, 0x5A, p})) << "page " << int(p);
        // A NAK ends the card's session and it stays silent until selected again. Without this the
        // read below, the next locked page and the still_free writes would fail for the wrong
        // reason.
        ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
        // One READ returns four pages of 4 bytes, hence 16 bytes even though a single page is of
        // interest.
        uint8_t data[16];
        // Pages from 0x2C on hold the key and cannot be read by command, locked or not, so the
        // readability check stops before them.
        if (p < 0x2C) {
            EXPECT_EQ(ZELTAx_MifUlC_Read(reader, p, data), ULC_OK) << "a locked page stays readable";
        }
    }
    for (uint8_t p : c.still_free) EXPECT_EQ(write_page(p, {1, 2, 3, 4}), ULC_OK) << "page " << int(p);
}

// In the static lock page, byte 2 carries pages 4 to 7 in bits 4 to 7 (0x10 is page 4, 0x80 is
// page 7) and byte 3 carries pages 8 to 15 in bits 0 to 7. The dynamic lock bits stand for groups
// instead: 0x02 in byte 0 covers 0x10 to 0x13, and 0x40 in byte 1 covers the key pages. The cases
// sit at the edges of these ranges, where a shift wrong by one would show.
INSTANTIATE_TEST_SUITE_P(
    EachArea, LockBits,
    ::testing::Values(
        LockCase{
            .name = "L4", .lock_page = kLockPage, .lock_data = {0, 0, 0x10, 0}, .locked = {0x04}, .still_free = {0x05}},
        LockCase{.name = "L7",
                 .lock_page = kLockPage,
                 .lock_data = {0, 0, 0x80, 0},
                 .locked = {0x07},
                 .still_free = {0x06, 0x08}},
        LockCase{
            .name = "L8", .lock_page = kLockPage, .lock_data = {0, 0, 0, 0x01}, .locked = {0x08}, .still_free = {0x09}},
        LockCase{.name = "L15",
                 .lock_page = kLockPage,
                 .lock_data = {0, 0, 0, 0x80},
                 .locked = {0x0F},
                 .still_free = {0x0E, 0x10}},
        LockCase{.name = "L10To13",
                 .lock_page = kDynLockPage,
                 .lock_data = {0x02, 0, 0, 0},
                 .locked = {0x10, 0x11, 0x12, 0x13},
                 .still_free = {0x0F, 0x14}},
        LockCase{.name = "L18To1B",
                 .lock_page = kDynLockPage,
                 .lock_data = {0x08, 0, 0, 0},
                 .locked = {0x18, 0x1B},
                 .still_free = {0x17, 0x1C}},
        LockCase{.name = "L1CTo1F",
                 .lock_page = kDynLockPage,
                 .lock_data = {0x20, 0, 0, 0},
                 .locked = {0x1C, 0x1F},
                 .still_free = {0x1B, 0x20}},
        LockCase{.name = "L24To27",
                 .lock_page = kDynLockPage,
                 .lock_data = {0x80, 0, 0, 0},
                 .locked = {0x24, 0x27},
                 .still_free = {0x23}},
        LockCase{.name = "LAuthConfig",
                 .lock_page = kDynLockPage,
                 .lock_data = {0, 0x20, 0, 0},
                 .locked = {0x2A, 0x2B},
                 .still_free = {0x27}},
        LockCase{.name = "LKey",
                 .lock_page = kDynLockPage,
                 .lock_data = {0, 0x40, 0, 0},
                 .locked = {0x2C, 0x2F},
                 .still_free = {0x2B}}),
    CaseName{});

class LockBytes : public FreshCardReader {};

TEST_F(LockBytes, AreOredAndCannotBeCleared) {
    // The first write locks pages 4 and 8, the second adds page 5 and sends zeros for the others:
    // 0x10 | 0x20 = 0x30 in byte 2, while byte 3 keeps its 0x01.
    ASSERT_EQ(write_page(kLockPage, {0, 0, 0x10, 0x01}), ULC_OK);
    ASSERT_EQ(write_page(kLockPage, {0, 0, 0x20, 0x00}), ULC_OK);
    EXPECT_EQ(peek_page(reader, kLockPage)[2], 0x30);
    EXPECT_EQ(peek_page(reader, kLockPage)[3], 0x01);
    // Bytes 2 and 3 are sent as 0xFF but must read back as zero, so they are dropped and not ORed
    // in. The all-zero write that follows is acknowledged and leaves 0x02 standing.
    ASSERT_EQ(write_page(kDynLockPage, {0x02, 0x00, 0xFF, 0xFF}), ULC_OK);
    ASSERT_EQ(write_page(kDynLockPage, {0x00, 0x00, 0x00, 0x00}), ULC_OK);
    EXPECT_EQ(peek_page(reader, kDynLockPage), (Page{0x02, 0x00, 0x00, 0x00})) << "rfu bytes stay as they were";
}

// A block-locking bit freezes the lock bits of its area: they can no longer be set.
struct BlockLockCase {
    const char *name;
    uint8_t lock_page;
    Page block_lock;  // the block-locking bit
    Page then_lock;   // a lock bit of the frozen area, and one outside it
    Page expected;    // the lock page afterwards
    // A page whose own lock bit was in then_lock but was frozen. That it can still be written
    // proves that the bit had no effect, beyond not showing up in the lock page.
    uint8_t page_still_free;
};

class BlockLock : public FreshCardReader, public ::testing::WithParamInterface<BlockLockCase> {};

TEST_P(BlockLock, FreezesTheLockBitsOfItsArea) {
    const BlockLockCase &c = GetParam();
    // Taken before any write, because bytes 0 and 1 of the static lock page come from the fresh
    // card and the case table cannot know them.
    const Page before = peek_page(reader, c.lock_page);
    ASSERT_EQ(write_page(c.lock_page, c.block_lock), ULC_OK);
    // The card acknowledges this write although it drops the frozen bit, so only the page content
    // tells which bits were taken. It must be a second write, so that the block-locking bit is
    // already in force.
    ASSERT_EQ(write_page(c.lock_page, c.then_lock), ULC_OK);
    Page expected = c.expected;
    // The table has zeros in bytes 0 and 1. For the static lock page they are replaced by what the
    // card held at the start, which also checks that lock writes leave them alone. The dynamic
    // lock page is compared exactly as listed.
    if (c.lock_page == kLockPage) {
        expected[0] = before[0];
        expected[1] = before[1];
    }
    EXPECT_EQ(peek_page(reader, c.lock_page), expected);
    EXPECT_EQ(write_page(c.page_still_free, {9, 9, 9, 9}), ULC_OK);
}

// then_lock sets two bits, one frozen and one free, and expected is block_lock plus the free one.
// In BlOtp, 0x18 is L-OTP (0x08) and L4 (0x10); 0x08 is dropped, so 0x01 | 0x10 = 0x11. In
// Bl27To1C, 0x82 loses 0x80, so 0x10 | 0x02 = 0x12.
INSTANTIATE_TEST_SUITE_P(EachBlock, BlockLock,
                         ::testing::Values(
                             // BL-OTP freezes L-OTP; L4 is outside it
                             BlockLockCase{.name = "BlOtp",
                                           .lock_page = kLockPage,
                                           .block_lock = {0, 0, 0x01, 0},
                                           .then_lock = {0, 0, 0x18, 0},
                                           .expected = {0, 0, 0x11, 0},
                                           .page_still_free = kOtpPage},
                             // BL 9-4 freezes L4..L9; L10 is outside it
                             BlockLockCase{.name = "Bl9To4",
                                           .lock_page = kLockPage,
                                           .block_lock = {0, 0, 0x02, 0},
                                           .then_lock = {0, 0, 0x10, 0x06},
                                           .expected = {0, 0, 0x02, 0x04},
                                           .page_still_free = 0x04},
                             // BL 15-10 freezes L10..L15; L9 is outside it
                             BlockLockCase{.name = "Bl15To10",
                                           .lock_page = kLockPage,
                                           .block_lock = {0, 0, 0x04, 0},
                                           .then_lock = {0, 0, 0, 0x06},
                                           .expected = {0, 0, 0x04, 0x02},
                                           .page_still_free = 0x0A},
                             // BL 1B-10 freezes the locks of 0x10..0x1B; the lock of 0x1C..0x1F is outside it
                             BlockLockCase{.name = "Bl1BTo10",
                                           .lock_page = kDynLockPage,
                                           .block_lock = {0x01, 0, 0, 0},
                                           .then_lock = {0x22, 0, 0, 0},
                                           .expected = {0x21, 0, 0, 0},
                                           .page_still_free = 0x10},
                             // BL 27-1C freezes the locks of 0x1C..0x27; the lock of 0x10..0x13 is outside it
                             BlockLockCase{.name = "Bl27To1C",
                                           .lock_page = kDynLockPage,
                                           .block_lock = {0x10, 0, 0, 0},
                                           .then_lock = {0x82, 0, 0, 0},
                                           .expected = {0x12, 0, 0, 0},
                                           .page_still_free = 0x24}),
                         CaseName{});

// The 16-bit one-way counter in page 0x29, low byte first.
struct CounterStep {
    uint8_t byte0;
    uint8_t byte1;
    // What the write must return. A refused step leaves the counter as it was, and the sequence
    // goes on after it.
    Status status;
};
struct CounterCase {
    const char *name;
    std::vector<CounterStep> steps;
    // The counter after the last step, refused steps included.
    uint16_t value;
};

class Counter : public FreshCardReader, public ::testing::WithParamInterface<CounterCase> {};

TEST_P(Counter, FollowsTheOneWayRules) {
    for (const CounterStep &s : GetParam().steps) {
        // Bytes 2 and 3 carry 0xAA and 0xBB in each step, so that the zeros expected at the end
        // show they were ignored and not just never sent.
        EXPECT_EQ(write_page(kCounterPage, {s.byte0, s.byte1, 0xAA, 0xBB}), s.status)
            << int(s.byte0) << " " << int(s.byte1);
        // After a NAK the card has to be selected again, or the next step would get no answer. The
        // counter value outlives the re-selection, as the case with a step after a refusal needs.
        if (s.status != ULC_OK) {
            ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
        }
    }
    const Page page = peek_page(reader, kCounterPage);
    // Low byte first: bytes 0x34 0x12 give 0x34 | 0x12 << 8 = 0x1234.
    EXPECT_EQ(page[0] | (page[1] << 8), GetParam().value);
    EXPECT_EQ(page[2], 0) << "bytes 2 and 3 are not part of the counter and never written";
    EXPECT_EQ(page[3], 0);
}

// While the counter is zero a write sets all 16 bits; after that only the low nibble of byte 0 is
// added. So 0x0001 followed by F5 FF gives 1 + 5 = 0x0006, with the high nibble and byte 1
// ignored. From 0xFFFA, adding 6 would give 0x10000 and is refused, while adding 5 reaches exactly
// 0xFFFF. Writing zero first leaves the counter at zero, so the next write still sets it freely.
INSTANTIATE_TEST_SUITE_P(
    Rules, Counter,
    ::testing::Values(CounterCase{.name = "FirstWriteSetsAnyValue",
                                  .steps = {{.byte0 = 0x34, .byte1 = 0x12, .status = ULC_OK}},
                                  .value = 0x1234},
                      CounterCase{.name = "FirstWriteMaySetFFFF",
                                  .steps = {{.byte0 = 0xFF, .byte1 = 0xFF, .status = ULC_OK}},
                                  .value = 0xFFFF},
                      CounterCase{.name = "LaterWritesAddTheLowNibbleOfByte0",
                                  .steps = {{.byte0 = 0x01, .byte1 = 0x00, .status = ULC_OK},
                                            {.byte0 = 0xF5, .byte1 = 0xFF, .status = ULC_OK}},
                                  .value = 0x0006},
                      CounterCase{.name = "IncrementOfZeroChangesNothing",
                                  .steps = {{.byte0 = 0x10, .byte1 = 0x00, .status = ULC_OK},
                                            {.byte0 = 0xF0, .byte1 = 0x12, .status = ULC_OK}},
                                  .value = 0x0010},
                      CounterCase{.name = "ZeroAsFirstValueLeavesItUnset",
                                  .steps = {{.byte0 = 0x00, .byte1 = 0x00, .status = ULC_OK},
                                            {.byte0 = 0x34, .byte1 = 0x12, .status = ULC_OK}},
                                  .value = 0x1234},
                      CounterCase{.name = "NeverPassesFFFF",
                                  .steps = {{.byte0 = 0xFF, .byte1 = 0xFF, .status = ULC_OK},
                                            {.byte0 = 0x01, .byte1 = 0x00, .status = ZELTACORE_NAK}},
                                  .value = 0xFFFF},
                      CounterCase{.name = "IncrementThatWouldPassFFFFIsRefused",
                                  .steps = {{.byte0 = 0xFA, .byte1 = 0xFF, .status = ULC_OK},
                                            {.byte0 = 0x06, .byte1 = 0x00, .status = ZELTACORE_NAK},
                                            {.byte0 = 0x05, .byte1 = 0x00, .status = ULC_OK}},
                                  .value = 0xFFFF}),
    CaseName{});

}  // namespace
