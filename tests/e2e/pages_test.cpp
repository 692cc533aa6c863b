// Reading and writing a card's pages through the library, the stand-in driver and the
// emulated card, as an application would; the same cases run through pcscd and a virtual reader
// of either kind (ZELTA_E2E_READER). The card's one-way rules are in tests/driver/.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <vector>

#include "card_layout.h"
#include "case_name.h"
#include "emu_reader.h"

namespace {

using e2e::FreshCardReader;
using e2e::Page;

constexpr uint8_t kLockPage = card_layout::kPageLock;
constexpr uint8_t kDynLockPage = card_layout::kPageDynLock;
constexpr uint8_t kCounterPage = card_layout::kPageCounter;

class FactoryCard : public FreshCardReader {};

TEST_F(FactoryCard, ReadPageZeroGivesUidWithCheckBytes) {
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ULC_OK);
    EXPECT_EQ(data[0], 0x04);  // manufacturer code
    EXPECT_EQ(data[3], 0x88 ^ data[0] ^ data[1] ^ data[2]) << "BCC0";
    EXPECT_EQ(data[8], data[4] ^ data[5] ^ data[6] ^ data[7]) << "BCC1";
    const uint8_t locks_otp[6] = {0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(data + 10, locks_otp, 6), 0) << "lock bytes and OTP are zero";
}

TEST_F(FactoryCard, ConfigurationPagesHoldFactoryValues) {
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x28, data), ULC_OK);
    const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0, 0, 0, 0, 0};  // locks, counter, AUTH0, AUTH1
    EXPECT_EQ(std::memcmp(data, expected, 16), 0);
    // The factory key, each half byte-reversed, sits in the key pages.
    EXPECT_EQ(card_pages(0x2C, 4), e2e::from_hex("42524541 4B4D4549 46594F55 43414E21"));
}

TEST_F(FactoryCard, EveryReadablePageReadsAsStored) {
    for (uint8_t page = 0; page < 0x2C; page = static_cast<uint8_t>(page + 4)) {
        uint8_t data[16];
        ASSERT_EQ(ZELTAx_MifUlC_Read(reader, page, data), ULC_OK) << int(page);
        EXPECT_EQ(std::vector<uint8_t>(data, data + 16), card_pages(page, 4)) << int(page);
    }
}

TEST_F(FactoryCard, ReadWithNullBufferStillAsksTheCard) {
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x04, nullptr), ULC_OK);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), before + 1);
}

class Pages : public FreshCardReader {};

TEST_F(Pages, WriteFourPagesAndReadThemBack) {
    const auto data = e2e::from_hex("00112233 44556677 8899AABB CCDDEEFF");
    const std::vector<uint8_t> after_before = card_pages(0x0C, 1);
    ASSERT_EQ(ZELTAx_MifUlC_Write(reader, 0x08, data.data()), ULC_OK);
    uint8_t back[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x08, back), ULC_OK);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 16), data);
    EXPECT_EQ(card_pages(0x0C, 1), after_before) << "the page after the four stays";
}

TEST_F(Pages, WriteOnePageChangesOnlyThatPage) {
    const std::vector<uint8_t> before = card_pages(0, 48);
    ASSERT_EQ(write_page(0x27, {0xDE, 0xAD, 0xBE, 0xEF}), ULC_OK);
    std::vector<uint8_t> expected = before;
    const uint8_t page[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    std::memcpy(expected.data() + 0x27 * 4, page, 4);
    EXPECT_EQ(card_pages(0, 48), expected);
}

// READ rolls over to page 0 after page 0x2B, skipping the key pages.
struct RollOverCase {
    const char *name;
    uint8_t start;
    uint8_t pages[4];
};
void PrintTo(const RollOverCase &c, std::ostream *os) { *os << c.name; }

class RollOver : public FreshCardReader, public ::testing::WithParamInterface<RollOverCase> {};

TEST_P(RollOver, ReadWrapsToPageZeroAfter2B) {
    // Give the counter a value so that every page in the window reads differently.
    ASSERT_EQ(write_page(kCounterPage, {0x34, 0x12, 0, 0}), ULC_OK);
    const RollOverCase &c = GetParam();
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, c.start, data), ULC_OK);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(std::vector<uint8_t>(data + 4 * i, data + 4 * i + 4), card_pages(c.pages[i], 1))
            << "slot " << i << " should be page " << int(c.pages[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, RollOver,
    ::testing::Values(RollOverCase{.name = "at28", .start = 0x28, .pages = {0x28, 0x29, 0x2A, 0x2B}},
                      RollOverCase{.name = "at29", .start = 0x29, .pages = {0x29, 0x2A, 0x2B, 0x00}},
                      RollOverCase{.name = "at2A", .start = 0x2A, .pages = {0x2A, 0x2B, 0x00, 0x01}},
                      RollOverCase{.name = "at2B", .start = 0x2B, .pages = {0x2B, 0x00, 0x01, 0x02}}),
    CaseName{});

// Pages the card never reads out: a NAK, and then silence until the card is selected again.
class RefusedRead : public FreshCardReader, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(RefusedRead, GivesNakThenSilenceUntilReselected) {
    uint8_t data[16];
    std::memset(data, 0xEE, sizeof data);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, GetParam(), data), ULC_DRV_AUTH_DENIED);  // the 4-bit NAK, -22
    for (uint8_t b : data) ASSERT_EQ(b, 0xEE) << "nothing copied on failure";
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ZELTACORE_ERR_NO_ANSWER);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ULC_OK);
}

INSTANTIATE_TEST_SUITE_P(KeyAndBeyond, RefusedRead, ::testing::Values(0x2C, 0x2D, 0x2E, 0x2F, 0x30, 0xFF));

// A Write that runs into a page the card refuses stops there with the card's NAK; the pages
// before are written, the refused one keeps its content, the ones after are never sent.
struct CrossingCase {
    const char *name;
    uint8_t first;
    int refused_at;  // index of the refused page within the four
    Page lock_page_data;  // written to lock_page first (zeros: nothing locked)
    uint8_t lock_page;
};
void PrintTo(const CrossingCase &c, std::ostream *os) { *os << c.name; }

class CrossingWrite : public FreshCardReader, public ::testing::WithParamInterface<CrossingCase> {};

TEST_P(CrossingWrite, StopsAtTheRefusedPage) {
    const CrossingCase &c = GetParam();
    if (c.lock_page != 0) {
        ASSERT_EQ(write_page(c.lock_page, c.lock_page_data), ULC_OK);
    }
    const std::vector<uint8_t> before = card_pages(0, 48);
    const uint32_t sent_before = ZELTAx_T_ExchangeCount(reader);
    const auto data = e2e::from_hex("A0A1A2A3 B0B1B2B3 C0C1C2C3 D0D1D2D3");

    EXPECT_EQ(ZELTAx_MifUlC_Write(reader, c.first, data.data()), ZELTACORE_NAK);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), sent_before + static_cast<uint32_t>(c.refused_at) + 1)
        << "no frame after the refused page";
    const std::vector<uint8_t> after = card_pages(0, 48);
    for (int i = 0; i < 4; ++i) {
        const unsigned page = (c.first + i) & 0xFFu;
        if (page >= 48) continue;
        const std::vector<uint8_t> now(after.begin() + page * 4, after.begin() + page * 4 + 4);
        if (i < c.refused_at) {
            EXPECT_EQ(now, std::vector<uint8_t>(data.begin() + 4 * i, data.begin() + 4 * i + 4)) << "page " << page;
        } else {
            EXPECT_EQ(now, std::vector<uint8_t>(before.begin() + page * 4, before.begin() + page * 4 + 4))
                << "page " << page;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, CrossingWrite,
    ::testing::Values(
        CrossingCase{
            .name = "PastTheLastPage", .first = 0x2E, .refused_at = 2, .lock_page_data = {0, 0, 0, 0}, .lock_page = 0},
        CrossingCase{.name = "IntoALockedPage",
                     .first = 0x0E,
                     .refused_at = 2,
                     .lock_page_data = {0x02, 0, 0, 0},
                     .lock_page = kDynLockPage},  // 0x10..0x13 locked
        CrossingCase{.name = "IntoAStaticLockedPage",
                     .first = 0x08,
                     .refused_at = 3,
                     .lock_page_data = {0, 0, 0, 0x08},
                     .lock_page = kLockPage},  // L11
        CrossingCase{
            .name = "AtTheUidPages", .first = 0x00, .refused_at = 0, .lock_page_data = {0, 0, 0, 0}, .lock_page = 0},
        CrossingCase{.name = "AtTheUidPagesAfterWrap",
                     .first = 0xFF,
                     .refused_at = 0,
                     .lock_page_data = {0, 0, 0, 0},
                     .lock_page = 0}),
    CaseName{});

TEST_F(Pages, SerialNumberPagesAreReadOnly) {
    const std::vector<uint8_t> before = card_pages(0, 3);
    EXPECT_EQ(write_page(0x00, {1, 2, 3, 4}), ZELTACORE_NAK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_EQ(write_page(0x01, {1, 2, 3, 4}), ZELTACORE_NAK);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    // Page 2 takes a WRITE, but only its lock bytes change: BCC1 and the internal byte stay.
    EXPECT_EQ(write_page(kLockPage, {0xFF, 0xFF, 0x00, 0x00}), ULC_OK);
    EXPECT_EQ(card_pages(0, 3), before);
}

}  // namespace
