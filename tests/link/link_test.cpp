// ulc_exchange against the scripted driver: what it hands to the driver and what it makes of
// the driver's answer.
#include "link/ulc_exchange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>

#include "frames.h"
#include "scripted_driver.h"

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
    ::testing::Values(LengthCase{"nothing", 0, ULC_ERR_LENGTH, 0},     //
                      LengthCase{"one_byte", 1, ULC_ERR_LENGTH, 1},    //
                      LengthCase{"crc_only", 2, ULC_OK, 0},            //
                      LengthCase{"ack_sized", 3, ULC_OK, 1},           //
                      LengthCase{"read_answer", 18, ULC_OK, 16},       //
                      LengthCase{"unsigned_top", 0xFFFF, ULC_OK, 0xFFFD}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(LinkTest, DriverFailureIsReturnedUnchangedWithTheLengthAsTheDriverLeftIt) {
    for (Status s : {Status(-2), Status(-22), Status(-1), Status(1), Status(-12), Status(0x7FFF), Status(-32768)}) {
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
    scripted_push_status(-101);
    uint8_t frame[64] = {0x30, 0};
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, nullptr), -101);
}

TEST_F(LinkTest, SendsExactlyOneFramePerCallAndNeverReselects) {
    scripted_push_status(-101);
    uint8_t frame[64] = {0x30, 0};
    uint16_t length = sizeof frame;
    EXPECT_EQ(ulc_exchange(fake_reader(), frame, 2, frame, &length), -101);
    EXPECT_EQ(scripted_frame_count(), 1u);
    EXPECT_EQ(scripted_select_count(), 0u);
}

}  // namespace
