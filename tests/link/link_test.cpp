// ulc_exchange against the scripted driver: what it hands to the driver and what it makes of
// the driver's answer.
#include "link/ulc_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <ostream>

#include "case_name.h"
#include "frames.h"
#include "scripted_driver.h"
#include "zeltacore_ex.h"

// The library's internals under test.
using namespace ulc;

using testing_frames::fake_reader;

namespace {

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override { scripted_reset(); }
};

TEST_F(LinkTest, HandsTheDriverTheSevenArgumentsInOrder) {
    uint8_t frame[64] = {0x30, 0x05};
    uint16_t length = sizeof frame;
    scripted_push_answer(frame, 16);
    ASSERT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, &length), 0);

    ASSERT_EQ(scripted_frame_count(), 1u);
    const ScriptedFrame *f = scripted_frame(0);
    EXPECT_EQ(f->reader, fake_reader());
    EXPECT_EQ(f->send_count, 4) << "payload plus the two CRC_A bytes";
    EXPECT_TRUE(f->same_buffer);
    EXPECT_EQ(f->capacity, 64);
    EXPECT_EQ(f->options, 1);
    EXPECT_EQ(f->timeout, 1024);
    EXPECT_EQ(f->sent[0], 0x30);
    EXPECT_EQ(f->sent[1], 0x05);
}

struct LengthCase {
    const char *name;
    uint16_t received;  // what the driver reports, CRC_A included
    Status want_status;
    uint16_t want_length;
};
void PrintTo(const LengthCase &c, std::ostream *os) { *os << c.name; }

class ReceivedLength : public LinkTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(ReceivedLength, CountsOffTheCrcOrRefusesTooShort) {
    const LengthCase &c = GetParam();
    uint8_t answer[8] = {};
    scripted_push_exchange(0, answer, 0, c.received, 0);
    uint8_t frame[64] = {0x30, 0};
    uint16_t length = sizeof frame;
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, &length), c.want_status);
    EXPECT_EQ(length, c.want_length);
}

INSTANTIATE_TEST_SUITE_P(
    Link, ReceivedLength,
    ::testing::Values(LengthCase{.name = "nothing", .received = 0, .want_status = ULC_ERR_LENGTH, .want_length = 0},
                      LengthCase{.name = "one_byte", .received = 1, .want_status = ULC_ERR_LENGTH, .want_length = 1},
                      LengthCase{.name = "crc_only", .received = 2, .want_status = ULC_OK, .want_length = 0},
                      LengthCase{.name = "ack_sized", .received = 3, .want_status = ULC_OK, .want_length = 1},
                      LengthCase{.name = "read_answer", .received = 18, .want_status = ULC_OK, .want_length = 16},
                      LengthCase{.name = "unsigned_top", .received = 0xFFFF, .want_status = ULC_OK,
                                 .want_length = 0xFFFD}),
    CaseName{});

TEST_F(LinkTest, DriverFailureIsReturnedUnchangedWithTheLengthAsTheDriverLeftIt) {
    // The driver's own values, values no driver documents, one of the library's, and the range's ends.
    for (Status s : {Status{ZELTACORE_ACK}, Status{ZELTACORE_NAK}, Status{-1}, Status{1}, Status{ULC_ERR_LENGTH},
                     std::numeric_limits<Status>::max(), std::numeric_limits<Status>::min()}) {
        scripted_reset();
        uint8_t junk[4] = {1, 2, 3, 4};
        scripted_push_exchange(s, junk, 4, 1, 1);  // the driver scribbles a length of 1 and fails
        uint8_t frame[64] = {0xA2, 4, 0, 0, 0, 0};
        uint16_t length = sizeof frame;
        EXPECT_EQ(ulc_exchange(fake_reader(), frame, 6, frame, &length), s);
        EXPECT_EQ(length, 1) << "status " << s;
    }
}

TEST_F(LinkTest, NullLengthPointerOnSuccessGivesZero) {
    scripted_push_exchange(0, nullptr, 0, 0, 0);
    uint8_t frame[64] = {0x30, 0};
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, nullptr), ULC_OK);
    EXPECT_TRUE(scripted_frame(0)->answer_len_null);
}

TEST_F(LinkTest, NullLengthPointerStillReturnsTheDriversFailure) {
    scripted_push_status(ZELTACORE_ERR_NO_ANSWER);
    uint8_t frame[64] = {0x30, 0};
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, nullptr), ZELTACORE_ERR_NO_ANSWER);
}

TEST_F(LinkTest, SendsExactlyOneFramePerCallAndNeverReselects) {
    scripted_push_status(ZELTACORE_ERR_NO_ANSWER);
    uint8_t frame[64] = {0x30, 0};
    uint16_t length = sizeof frame;
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, &length), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(scripted_frame_count(), 1u);
    EXPECT_EQ(scripted_select_count(), 0u);
}

}  // namespace
