// The two kinds of reader's APDUs against a scripted reader: what the driver sends, and how each
// answer the readers give (PLATFORMS.md's tables) becomes a driver status. No pcscd needed.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>

#include "emu_card.h"
#include "pcsc_frames.h"

namespace {

using zeltacore_pcsc::Bytes;
using zeltacore_pcsc::CardAnswer;
using zeltacore_pcsc::Kind;
using zeltacore_pcsc::Session;

// Plays back responses in order and records every APDU; an unscripted APDU gets 6F 00.
class ScriptedLink : public zeltacore_pcsc::Link {
public:
    std::deque<Bytes> responses;
    std::vector<Bytes> sent;
    Status transmit(const Bytes &apdu, Bytes &response) override {
        sent.push_back(apdu);
        if (responses.empty()) {
            response = {0x6F, 0x00};
        } else {
            response = responses.front();
            responses.pop_front();
        }
        return 0;
    }
};

Bytes with_crc(Bytes b) {
    uint8_t crc[2];
    card_crc::crc_a_append(b, crc);
    b.push_back(crc[0]);
    b.push_back(crc[1]);
    return b;
}

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kReadAnswer = with_crc({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
const Bytes kPart3Ok = {0xC0, 0x03, 0x00, 0x90, 0x00};
const Bytes kSwOk = {0x90, 0x00};

struct FrameCase {
    const char *name;
    Kind kind;
    bool reader_checks_crc;
    std::vector<Bytes> responses;  // what the reader answers, in order
    Status status;                 // what ZELTAx_A_Exchange would return
    Bytes answer;                  // for status 0: the bytes handed over, CRC_A included
};
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class ReaderAnswers : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ReaderAnswers, BecomeTheDriversStatus) {
    const FrameCase &c = GetParam();
    ScriptedLink link;
    link.responses.assign(c.responses.begin(), c.responses.end());
    Session s;
    s.kind = c.kind;
    s.reader_checks_crc = c.reader_checks_crc;
    CardAnswer a;
    Status st = zeltacore_pcsc::transceive(link, s, Bytes{0x30, 0x04}, a);
    uint8_t answer[32];
    uint16_t length = sizeof answer;
    if (st == 0) st = zeltacore_pcsc::deliver(a, answer, &length);
    EXPECT_EQ(st, c.status);
    if (c.status == 0) {
        EXPECT_EQ(Bytes(answer, answer + length), c.answer);
    }
    EXPECT_TRUE(link.responses.empty()) << "the driver sent fewer APDUs than scripted";
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ReaderAnswers,
    ::testing::Values(
        FrameCase{.name = "Acr122Read", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {cat(cat({0xD5, 0x43, 0x00}, kReadAnswer), kSwOk)}, .status = 0, .answer = kReadAnswer},
        FrameCase{.name = "Acr122OldFirmwareGetResponse", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0x61, 21}, cat(cat({0xD5, 0x43, 0x00}, kReadAnswer), kSwOk)}, .status = 0, .answer = kReadAnswer},
        FrameCase{.name = "Acr122Ack", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x00, 0x0A, 0x90, 0x00}}, .status = ZELTACORE_ACK, .answer = {}},
        FrameCase{.name = "Acr122Nak", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x00, 0x00, 0x90, 0x00}}, .status = ZELTACORE_NAK, .answer = {}},
        FrameCase{.name = "Acr122Silent", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x01, 0x90, 0x00}}, .status = ZELTACORE_ERR_NO_ANSWER, .answer = {}},
        FrameCase{.name = "Acr122CrcStatus", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x02, 0x90, 0x00}}, .status = ZELTACORE_ERR_CRC, .answer = {}},
        FrameCase{.name = "Acr122BadCrcBytes", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x00, 0x01, 0x02, 0x03, 0x04, 0x90, 0x00}}, .status = ZELTACORE_ERR_CRC, .answer = {}},
        FrameCase{.name = "Acr122Refused6300", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0x63, 0x00}}, .status = ZELTACORE_ERR_READER, .answer = {}},
        FrameCase{.name = "Part3Read", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(cat(kPart3Ok, {0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 18}), kReadAnswer), kSwOk)},
                  .status = 0, .answer = kReadAnswer},
        FrameCase{.name = "Part3ReaderStripsCrc", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(cat(kPart3Ok, {0x97, 16}), Bytes(kReadAnswer.begin(), kReadAnswer.end() - 2)), kSwOk)},
                  .status = 0, .answer = kReadAnswer},
        FrameCase{.name = "Part3Ack", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0x0A}), kSwOk)}, .status = ZELTACORE_ACK, .answer = {}},
        FrameCase{.name = "Part3Nak", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0x04}), kSwOk)}, .status = ZELTACORE_NAK, .answer = {}},
        FrameCase{.name = "Part3Silent", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {{0xC0, 0x03, 0x01, 0x64, 0x01, 0x90, 0x00}}, .status = ZELTACORE_ERR_NO_ANSWER, .answer = {}},
        FrameCase{.name = "Part3CrcErrorBit", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(kPart3Ok, {0x96, 0x02, 0x01, 0x00, 0x97, 0x02, 0x01, 0x02}), kSwOk)}, .status = ZELTACORE_ERR_CRC, .answer = {}},
        FrameCase{.name = "Part3OutsideSession", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {{0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}}, .status = ZELTACORE_ERR_READER, .answer = {}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReaderFrames, TransceiveApdusCarryThePayloadOnly) {
    ScriptedLink link;
    link.responses = {{0xD5, 0x43, 0x00, 0x0A, 0x90, 0x00}, cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0x0A}), kSwOk)};
    CardAnswer a;
    Session acr;
    acr.kind = Kind::kAcr122;
    ASSERT_EQ(zeltacore_pcsc::transceive(link, acr, Bytes{0xA2, 0x05, 1, 2, 3, 4}, a), 0);
    Session p3;
    ASSERT_EQ(zeltacore_pcsc::transceive(link, p3, Bytes{0xA2, 0x05, 1, 2, 3, 4}, a), 0);
    // FF 00 00 00 Lc, D4 42 InCommunicateThru, the frame; FF C2 00 01 Lc, 95 L frame, Le.
    EXPECT_EQ(link.sent[0], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x42, 0xA2, 0x05, 1, 2, 3, 4}));
    EXPECT_EQ(link.sent[1], (Bytes{0xFF, 0xC2, 0x00, 0x01, 0x08, 0x95, 0x06, 0xA2, 0x05, 1, 2, 3, 4, 0x00}));
}

TEST(ReaderFrames, DeliverKeepsTheCapacity) {
    CardAnswer a;
    a.type = CardAnswer::Type::kFrame;
    a.bytes = kReadAnswer;
    uint8_t answer[10];
    uint16_t length = sizeof answer;
    EXPECT_EQ(zeltacore_pcsc::deliver(a, answer, &length), ZELTACORE_ERR_OVERFLOW);
    EXPECT_EQ(length, sizeof answer);
}

TEST(ReaderFrames, ProbeTellsTheKindsApart) {
    ScriptedLink part3;
    part3.responses = {cat(kPart3Ok, kSwOk)};
    Kind kind = Kind::kAcr122;
    EXPECT_EQ(zeltacore_pcsc::probe_kind(part3, kind), 0);
    EXPECT_EQ(kind, Kind::kPart3);

    ScriptedLink acr;
    acr.responses = {{0x63, 0x00}, {0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0x90, 0x00}};
    EXPECT_EQ(zeltacore_pcsc::probe_kind(acr, kind), 0);
    EXPECT_EQ(kind, Kind::kAcr122);

    ScriptedLink neither;
    neither.responses = {{0x6A, 0x81}, {0x6A, 0x81}};
    EXPECT_EQ(zeltacore_pcsc::probe_kind(neither, kind), ZELTACORE_ERR_READER);
}

TEST(ReaderFrames, Acr122SetupClearsOnlyTheReceiveCrcBit) {
    ScriptedLink link;
    link.responses = {{0xD5, 0x07, 0x83, 0x90, 0x00}, {0xD5, 0x09, 0x90, 0x00}};
    Session s;
    s.kind = Kind::kAcr122;
    ASSERT_EQ(zeltacore_pcsc::begin(link, s), 0);
    EXPECT_EQ(link.sent[1], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x03}));
    EXPECT_EQ(s.saved_rx_mode, 0x83);
}

TEST(ReaderFrames, Part3FallsBackWhenTheReaderRefusesTheCrcFlags) {
    ScriptedLink link;
    link.responses = {cat(kPart3Ok, kSwOk), {0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}};
    Session s;
    ASSERT_EQ(zeltacore_pcsc::begin(link, s), 0);
    EXPECT_TRUE(s.reader_checks_crc);
}

struct AtrCase {
    const char *name;
    Bytes atr;
    bool ultralight;
};
void PrintTo(const AtrCase &c, std::ostream *os) { *os << c.name; }
class Atrs : public ::testing::TestWithParam<AtrCase> {};
TEST_P(Atrs, UltralightByCardName) { EXPECT_EQ(zeltacore_pcsc::atr_is_ultralight(GetParam().atr), GetParam().ultralight); }

const Bytes kAtrHead = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03};
INSTANTIATE_TEST_SUITE_P(
    Frames, Atrs,
    ::testing::Values(AtrCase{.name = "UltralightC", .atr = cat(kAtrHead, {0x00, 0x3A, 0, 0, 0, 0, 0x51}), .ultralight = true},
                      AtrCase{.name = "Ultralight", .atr = cat(kAtrHead, {0x00, 0x03, 0, 0, 0, 0, 0x68}), .ultralight = true},
                      AtrCase{.name = "Classic1K", .atr = cat(kAtrHead, {0x00, 0x01, 0, 0, 0, 0, 0x6A}), .ultralight = false},
                      AtrCase{.name = "Iso14443B", .atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x07, 0x00, 0x3A, 0, 0, 0, 0, 0x55}, .ultralight = false},
                      AtrCase{.name = "Short", .atr = {0x3B, 0x8F, 0x80}, .ultralight = false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
