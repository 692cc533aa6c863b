// READ, WRITE and the key change against the scripted driver: the frames they send and what
// they make of every answer and status.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <vector>

#include "case_name.h"
#include "frames.h"
#include "scripted_driver.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

using testing_frames::fake_reader;
using testing_frames::sent_payload;
using Bytes = std::vector<uint8_t>;

namespace {

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override { scripted_reset(); }
};

Bytes sixteen() {
    Bytes b(16);
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
    return b;
}

// ---- READ ----

TEST_F(CommandsTest, ReadSendsThirtyAndThePageAndCopiesSixteenBytes) {
    const Bytes answer = sixteen();
    scripted_push_answer(answer.data(), 16);
    std::array<uint8_t, 16> out{};
    ASSERT_EQ(ZELTAx_MifUlC_Read(fake_reader(), 0x29, out.data()), ULC_OK);
    EXPECT_EQ(sent_payload(0), (Bytes{0x30, 0x29}));
    EXPECT_EQ(scripted_frame(0)->send_count, 4);
    EXPECT_EQ(scripted_frame(0)->capacity, 64);
    EXPECT_TRUE(scripted_frame(0)->same_buffer);
    EXPECT_EQ(Bytes(out.begin(), out.end()), answer);
}

TEST_F(CommandsTest, ReadSendsPageNumbersUnchecked) {
    for (int page : {0x00, 0x2C, 0x30, 0xFF}) {
        scripted_reset();
        scripted_push_status(ZELTACORE_NAK);
        ZELTAx_MifUlC_Read(fake_reader(), static_cast<uint8_t>(page), nullptr);
        EXPECT_EQ(sent_payload(0), (Bytes{0x30, static_cast<uint8_t>(page)}));
    }
}

struct ReadCase {
    const char *name;
    Status driver = 0;         // driver status
    uint16_t answer_size = 0;  // bytes of answer before the CRC_A
    Status want;
};
void PrintTo(const ReadCase &c, std::ostream *os) { *os << c.name; }

class ReadOutcome : public CommandsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadOutcome, LeavesTheOutputUntouchedOnEveryFailure) {
    const ReadCase &c = GetParam();
    const Bytes answer(40, 0x5A);
    if (c.driver == 0)
        scripted_push_answer(answer.data(), c.answer_size);
    else
        scripted_push_exchange(c.driver, answer.data(), 18, 18, 1);
    std::array<uint8_t, 16> out;
    out.fill(0xEE);
    EXPECT_EQ(ZELTAx_MifUlC_Read(fake_reader(), 4, out.data()), c.want);
    const uint8_t expect_byte = c.want == ULC_OK ? 0x5A : 0xEE;
    for (uint8_t b : out) EXPECT_EQ(b, expect_byte);
}

INSTANTIATE_TEST_SUITE_P(
    Read, ReadOutcome,
    ::testing::Values(ReadCase{.name = "sixteen", .answer_size = 16, .want = ULC_OK},
                      ReadCase{.name = "fifteen", .answer_size = 15, .want = ULC_ERR_LENGTH},
                      ReadCase{.name = "seventeen", .answer_size = 17, .want = ULC_ERR_LENGTH},
                      ReadCase{.name = "crc_only", .answer_size = 0, .want = ULC_ERR_LENGTH},
                      ReadCase{.name = "ack_is_not_success", .driver = ZELTACORE_ACK, .want = ZELTACORE_ACK},
                      ReadCase{.name = "nak", .driver = ZELTACORE_NAK, .want = ZELTACORE_NAK},
                      ReadCase{.name = "driver_own", .driver = ZELTACORE_ERR_NO_ANSWER,
                               .want = ZELTACORE_ERR_NO_ANSWER},
                      ReadCase{.name = "positive_driver_value", .driver = 7, .want = 7}),
    CaseName{});

TEST_F(CommandsTest, ReadWithShortReceivedCountGivesLength) {
    scripted_push_exchange(0, nullptr, 0, 1, 0);
    std::array<uint8_t, 16> out;
    out.fill(0xEE);
    EXPECT_EQ(ZELTAx_MifUlC_Read(fake_reader(), 4, out.data()), ULC_ERR_LENGTH);
    EXPECT_EQ(out[0], 0xEE);
}

TEST_F(CommandsTest, ReadWithNullOutputStillSendsAndTestsTheLength) {
    const Bytes answer = sixteen();
    scripted_push_answer(answer.data(), 16);
    scripted_push_answer(answer.data(), 15);
    EXPECT_EQ(ZELTAx_MifUlC_Read(fake_reader(), 4, nullptr), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Read(fake_reader(), 4, nullptr), ULC_ERR_LENGTH);
    EXPECT_EQ(scripted_frame_count(), 2u);
}

// ---- WRITE of one page ----

TEST_F(CommandsTest, Write4SendsA2PageAndTheFourBytesInOrder) {
    scripted_push_status(ZELTACORE_ACK);
    const uint8_t data[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    ASSERT_EQ(ZELTAx_MifUlC_Write4(fake_reader(), 0x10, data), ULC_OK);
    EXPECT_EQ(sent_payload(0), (Bytes{0xA2, 0x10, 0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(scripted_frame(0)->send_count, 8);
    EXPECT_EQ(scripted_frame(0)->capacity, 64);
    EXPECT_TRUE(scripted_frame(0)->same_buffer);
}

struct WriteCase {
    const char *name;
    Status driver = 0;
    uint16_t received = 0;  // reported length when the driver says 0
    Status want;
};
void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class Write4Outcome : public CommandsTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Write4Outcome, TurnsOnlyAckAndAFullAnswerIntoSuccess) {
    const WriteCase &c = GetParam();
    const uint8_t junk[8] = {0x0A, 0x99, 0x00, 0x01};  // content never examined
    scripted_push_exchange(c.driver, junk, sizeof junk, c.received, 0);
    const uint8_t data[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(fake_reader(), 5, data), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Write4, Write4Outcome,
    ::testing::Values(WriteCase{.name = "ack", .driver = ZELTACORE_ACK, .want = ULC_OK},
                      WriteCase{.name = "answer_of_crc_only", .received = 2, .want = ULC_OK},
                      WriteCase{.name = "answer_of_any_bytes", .received = 6, .want = ULC_OK},
                      WriteCase{.name = "nothing_received", .received = 0, .want = ULC_ERR_LENGTH},
                      WriteCase{.name = "one_byte_received", .received = 1, .want = ULC_ERR_LENGTH},
                      WriteCase{.name = "nak", .driver = ZELTACORE_NAK, .want = ZELTACORE_NAK},
                      WriteCase{.name = "no_answer", .driver = ZELTACORE_ERR_NO_ANSWER,
                                .want = ZELTACORE_ERR_NO_ANSWER},
                      WriteCase{.name = "library_value_from_driver", .driver = ULC_ERR_AUTH_REFUSED,
                                .want = ULC_ERR_AUTH_REFUSED}),
    CaseName{});

TEST_F(CommandsTest, Write4WithNullDataSendsNothing) {
    EXPECT_EQ(ZELTAx_MifUlC_Write4(fake_reader(), 5, nullptr), ULC_ERR_NULL_BUFFER);
    EXPECT_EQ(scripted_frame_count(), 0u);
}

// ---- WRITE of four pages ----

TEST_F(CommandsTest, WriteSendsFourPagesInRisingOrderWrappingAt256) {
    for (int i = 0; i < 4; ++i) scripted_push_status(ZELTACORE_ACK);
    const Bytes data = sixteen();
    ASSERT_EQ(ZELTAx_MifUlC_Write(fake_reader(), 0xFE, data.data()), ULC_OK);
    ASSERT_EQ(scripted_frame_count(), 4u);
    const uint8_t pages[4] = {0xFE, 0xFF, 0x00, 0x01};
    for (int i = 0; i < 4; ++i) {
        Bytes want{0xA2, pages[i]};
        want.insert(want.end(), data.begin() + 4 * i, data.begin() + 4 * i + 4);
        EXPECT_EQ(sent_payload(i), want) << "page " << i;
    }
}

TEST_F(CommandsTest, WriteStopsAtTheFirstFailingPageAndReturnsItsStatus) {
    for (int failing = 0; failing < 4; ++failing) {
        scripted_reset();
        for (int i = 0; i < failing; ++i) scripted_push_status(ZELTACORE_ACK);
        scripted_push_status(ZELTACORE_NAK);
        for (int i = failing + 1; i < 4; ++i) scripted_push_status(ZELTACORE_ACK);
        const Bytes data = sixteen();
        EXPECT_EQ(ZELTAx_MifUlC_Write(fake_reader(), 0x20, data.data()), ZELTACORE_NAK);
        EXPECT_EQ(scripted_frame_count(), static_cast<size_t>(failing + 1)) << "failing page " << failing;
    }
}

TEST_F(CommandsTest, WriteWithNullDataSendsNothing) {
    EXPECT_EQ(ZELTAx_MifUlC_Write(fake_reader(), 4, nullptr), ULC_ERR_NULL_BUFFER);
    EXPECT_EQ(scripted_frame_count(), 0u);
}

// ---- key change ----

TEST_F(CommandsTest, ChangeKeyWritesEachHalfByteReversedToPages2CTo2F) {
    for (int i = 0; i < 4; ++i) scripted_push_status(ZELTACORE_ACK);
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(fake_reader(), key), ULC_OK);
    ASSERT_EQ(scripted_frame_count(), 4u);
    EXPECT_EQ(sent_payload(0), (Bytes{0xA2, 0x2C, 7, 6, 5, 4}));
    EXPECT_EQ(sent_payload(1), (Bytes{0xA2, 0x2D, 3, 2, 1, 0}));
    EXPECT_EQ(sent_payload(2), (Bytes{0xA2, 0x2E, 15, 14, 13, 12}));
    EXPECT_EQ(sent_payload(3), (Bytes{0xA2, 0x2F, 11, 10, 9, 8}));
}

TEST_F(CommandsTest, ChangeKeyStopsAtAFailingPage) {
    scripted_push_status(ZELTACORE_ACK);
    scripted_push_status(ZELTACORE_ACK);
    scripted_push_status(ZELTACORE_ERR_NO_ANSWER);
    const uint8_t key[16] = {};
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(fake_reader(), key), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(scripted_frame_count(), 3u);
    EXPECT_EQ(scripted_frame(2)->sent[1], 0x2E);
}

TEST_F(CommandsTest, ChangeKeyWithNullKeySendsNothing) {
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(fake_reader(), nullptr), ULC_ERR_NULL_BUFFER);
    EXPECT_EQ(scripted_frame_count(), 0u);
}

TEST_F(CommandsTest, ChangeKeyLeavesTheCallersKeyAlone) {
    for (int i = 0; i < 4; ++i) scripted_push_status(ZELTACORE_ACK);
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t copy[16];
    std::memcpy(copy, key, 16);
    ZELTAx_MifUlC_ChangeKey(fake_reader(), key);
    EXPECT_EQ(std::memcmp(key, copy, 16), 0);
}

}  // namespace
