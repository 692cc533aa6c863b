// The libnfc backend's reading of the chip's answers, with no device: a table of answers as
// nfc_initiator_transceive_bytes hands them over, and the targets an activation can find.
#include <gtest/gtest.h>

#include <nfc/nfc.h>

#include <cstring>
#include <string>
#include <vector>

#include "crc_a.h"
#include "nfc_frames.h"

namespace {

using Bytes = std::vector<uint8_t>;


struct AnswerCase {
    const char *name;
    int result;        // what libnfc returned
    Bytes rx;          // the bytes it received
    uint16_t capacity;
    Status status;
    size_t length = 0;  // handed back, when status is 0
};
void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }

class CardAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(CardAnswer, IsTheDriversContract) {
    const AnswerCase &c = GetParam();
    uint8_t answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    uint16_t length = c.capacity;
    const Status s = zeltacore_nfc::card_answer(c.result, c.rx.data(), c.rx.size(), answer, &length);
    EXPECT_EQ(s, c.status);
    if (c.status == 0) {
        ASSERT_EQ(length, c.length);
        EXPECT_EQ(Bytes(answer, answer + length), c.rx);
        EXPECT_TRUE(card_crc::crc_a_ok(std::span<const uint8_t>(answer, length)));
    }
}

const Bytes kRead = card_crc::with_crc_a(Bytes(16, 0x42));

INSTANTIATE_TEST_SUITE_P(
    Answers, CardAnswer,
    ::testing::Values(
        AnswerCase{.name = "ReadWithItsCrc", .result = 18, .rx = kRead, .capacity = 18, .status = 0, .length = 18},
        AnswerCase{.name = "ReadWithAWrongCrc", .result = 18, .rx = [] { Bytes b = kRead; b[17] ^= 1; return b; }(),
                   .capacity = 18, .status = ZELTACORE_ERR_CRC},
        AnswerCase{.name = "ReadLongerThanTheCapacity", .result = 18, .rx = kRead, .capacity = 16,
                   .status = ZELTACORE_ERR_OVERFLOW},
        AnswerCase{.name = "FourBitAck", .result = 1, .rx = {0x0A}, .capacity = 18, .status = ZELTACORE_ACK},
        AnswerCase{.name = "FourBitNakZero", .result = 1, .rx = {0x00}, .capacity = 18, .status = ZELTACORE_NAK},
        AnswerCase{.name = "FourBitNakCrc", .result = 1, .rx = {0x01}, .capacity = 18, .status = ZELTACORE_NAK},
        AnswerCase{.name = "FourBitNakFour", .result = 1, .rx = {0x04}, .capacity = 18, .status = ZELTACORE_NAK},
        AnswerCase{.name = "FourBitOtherValueIsANak", .result = 1, .rx = {0x0B}, .capacity = 18, .status = ZELTACORE_NAK},
        // A whole byte ending in A is no 4-bit ACK: the chip keeps only the bits it received.
        AnswerCase{.name = "ByteFAIsNoAck", .result = 1, .rx = {0xFA}, .capacity = 18, .status = ZELTACORE_ERR_CRC},
        AnswerCase{.name = "TwoBytesAreNoFrame", .result = 2, .rx = {0x0A, 0x00}, .capacity = 18,
                   .status = ZELTACORE_ERR_CRC},
        AnswerCase{.name = "NothingReceived", .result = 0, .rx = {}, .capacity = 18, .status = ZELTACORE_ERR_NO_ANSWER},
        AnswerCase{.name = "MoreThanTheBuffer", .result = 40, .rx = {0x0A}, .capacity = 18,
                   .status = ZELTACORE_ERR_NO_ANSWER},
        AnswerCase{.name = "ChipTimeoutIsASilentCard", .result = NFC_ERFTRANS, .rx = {}, .capacity = 18,
                   .status = ZELTACORE_ERR_NO_ANSWER},
        AnswerCase{.name = "LineTimeout", .result = NFC_ETIMEOUT, .rx = {}, .capacity = 18,
                   .status = ZELTACORE_ERR_NFC_TIMEOUT},
        AnswerCase{.name = "TargetReleased", .result = NFC_ETGRELEASED, .rx = {}, .capacity = 18,
                   .status = ZELTACORE_ERR_CARD_REMOVED},
        AnswerCase{.name = "LineError", .result = NFC_EIO, .rx = {}, .capacity = 18, .status = ZELTACORE_ERR_NFC_DEVICE},
        AnswerCase{.name = "NoSuchDevice", .result = NFC_ENOTSUCHDEV, .rx = {}, .capacity = 18,
                   .status = ZELTACORE_ERR_NFC_NO_DEVICE},
        AnswerCase{.name = "ChipError", .result = NFC_ECHIP, .rx = {}, .capacity = 18, .status = ZELTACORE_ERR_NFC_DEVICE}),
    [](const auto &info) { return std::string(info.param.name); });

zeltacore_nfc::Target target(Bytes atqa, uint8_t sak, Bytes uid) {
    zeltacore_nfc::Target t;
    t.atqa[0] = atqa[0];
    t.atqa[1] = atqa[1];
    t.sak = sak;
    t.uid_length = uid.size();
    std::memcpy(t.uid, uid.data(), uid.size());
    return t;
}

const Bytes kUid = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};

TEST(Target, OnlyTheUltralightFamilyOpens) {
    std::string why;
    EXPECT_EQ(zeltacore_nfc::check_opened(target({0x00, 0x44}, 0x00, kUid), why), 0);
    for (const auto &t : {target({0x00, 0x04}, 0x08, {1, 2, 3, 4}),  // a MIFARE Classic 1K
                          target({0x03, 0x44}, 0x20, kUid),          // a DESFire
                          target({0x00, 0x44}, 0x00, {1, 2, 3, 4})}) {
        EXPECT_EQ(zeltacore_nfc::check_opened(t, why), ZELTACORE_ERR_NFC_NOT_ULTRALIGHT);
        EXPECT_NE(why.find("ATQA"), std::string::npos) << why;
    }
}

TEST(Target, AnotherUidOrKindAfterReactivationIsAnotherCard) {
    EXPECT_EQ(zeltacore_nfc::check_same_card(target({0x00, 0x44}, 0x00, kUid), kUid.data()), 0);
    Bytes other = kUid;
    other[6] ^= 1;
    EXPECT_EQ(zeltacore_nfc::check_same_card(target({0x00, 0x44}, 0x00, other), kUid.data()), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(zeltacore_nfc::check_same_card(target({0x00, 0x04}, 0x08, kUid), kUid.data()), ZELTACORE_ERR_OTHER_CARD);
}

}  // namespace
