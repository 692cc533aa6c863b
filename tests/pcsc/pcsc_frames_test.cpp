// The two kinds of reader's APDUs against a scripted reader: what the driver sends, and how each
// answer the readers give (PLATFORMS.md's tables) becomes a driver status. No pcscd needed.
#include <gtest/gtest.h>

#include <deque>
#include <ostream>
#include <string>

#include "emu_card.h"
#include "pcsc_frames.h"

// The cases name only the fields they set; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zeltacore_pcsc::Bytes;
using zeltacore_pcsc::CardAnswer;
using zeltacore_pcsc::Kind;
using zeltacore_pcsc::Session;

// Plays back responses in order and records every APDU; an unscripted APDU gets 6F 00.
class ScriptedLink : public zeltacore_pcsc::Link {
public:
    // The front is the next answer. What is left at the end of a test shows that the driver sent
    // fewer APDUs than the script expected.
    std::deque<Bytes> responses;
    std::vector<Bytes> sent;
    // The link itself reports success on both paths, so an error status in these tests comes from
    // how the driver reads the response bytes or from its refusal of a payload. The APDU is
    // recorded before the script is consulted, so sent also holds those that found it empty.
    Status transmit(const Bytes &apdu, Bytes &response) override {
        sent.push_back(apdu);
        if (responses.empty()) {
            // front() on an empty deque is undefined, so an APDU too many gets a bare error status
            // word. It then shows as a wrong driver status rather than as a crash.
            response = {0x6F, 0x00};
        } else {
            response = responses.front();
            responses.pop_front();
        }
        return 0;
    }
};


// The first argument is taken by value, so the shared constants below can be passed on either side
// without being changed. Nested calls build a response from left to right.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Sixteen data bytes and two of CRC_A, 18 in all: the length written after tag 97 where the reader
// passes the CRC on. Cases in which the reader strips it cut the last two bytes and announce 16.
const Bytes kReadAnswer = card_crc::with_crc_a({0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
// Object C0 with three value bytes: 00, then an inner status of 90 00. It reports on the exchange
// with the card, apart from the status word that ends the APDU. Part3Silent shows the difference:
// its inner status is 64 01 while the APDU still ends in 90 00.
const Bytes kPart3Ok = {0xC0, 0x03, 0x00, 0x90, 0x00};
const Bytes kSwOk = {0x90, 0x00};
// A WRITE of page 10h without CRC_A, since transceive takes the payload alone. The card's proper
// reply to it is a 4-bit ACK or NAK, which is why cases about one-byte answers and unexpected
// whole frames use it.
const Bytes kWrite10 = {0xA2, 0x10, 0x11, 0x22, 0x33, 0x44};

struct FrameCase {
    const char *name;
    Kind kind;
    // False means the CRC_A arrives with the data and the driver has to verify it. True means the
    // reader has removed it, so the driver must add it again for the caller to get the same 18
    // bytes.
    bool reader_checks_crc;
    std::vector<Bytes> responses;  // what the reader answers, in order
    Status status;                 // what ZELTAx_A_Exchange would return
    Bytes answer;                  // for status 0: the bytes handed over, CRC_A included
    // Several cases leave this out and rely on the default. It matters to the result: the same
    // whole frame is a good answer to this READ but ZELTACORE_ERR_NOT_ACKED for kWrite10.
    Bytes payload = {0x30, 0x04};  // the frame sent: READ 04 unless said
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FrameCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const FrameCase &c, std::ostream *os) { *os << c.name; }

class ReaderAnswers : public ::testing::TestWithParam<FrameCase> {};

// Runs a case through the two steps of an exchange: transceive turns the reader's response into a
// CardAnswer, and deliver turns that into the caller's bytes and status. ACK and NAK appear in the
// second step, because a 4-bit answer is a successful transceive.
TEST_P(ReaderAnswers, BecomeTheDriversStatus) {
    const FrameCase &c = GetParam();
    ScriptedLink link;
    link.responses.assign(c.responses.begin(), c.responses.end());
    Session s;
    s.kind = c.kind;
    s.reader_checks_crc = c.reader_checks_crc;
    CardAnswer a;
    Status st = zeltacore_pcsc::transceive(link, s, c.payload, a);
    uint8_t answer[32];
    // Goes in as the capacity and comes out as the number of bytes delivered. 32 leaves room for
    // the 18-byte answer, so overflow plays no part in these cases.
    uint16_t length = sizeof answer;
    // Skipped after a failed transceive, whose status would otherwise be replaced by whatever
    // deliver makes of an answer that was not filled in.
    if (st == 0) st = zeltacore_pcsc::deliver(a, answer, &length);
    EXPECT_EQ(st, c.status);
    // For any other status the buffer may still be uninitialised, so its bytes are compared on
    // success alone.
    if (c.status == 0) {
        EXPECT_EQ(Bytes(answer, answer + length), c.answer);
    }
    // Catches an exchange that stopped early, such as a 61 15 answer never followed by the request
    // for the remaining bytes. An APDU too many is not seen here, but through the 6F 00 it
    // receives.
    EXPECT_TRUE(link.responses.empty()) << "the driver sent fewer APDUs than scripted";
}

// ACR122 answers are D5 43, a status byte, the card's bytes and 90 00. In the old firmware case 61
// announces 21 bytes to fetch: 3 of header and 18 of answer. Part 3 answers are a list of objects:
// 92 holds the number of valid bits in the last byte (04 for a 4-bit answer, 00 for a whole byte),
// 96 two bytes of error bits, 97 the data. Part3LengthPastTheEnd claims 82 01 00, that is 256
// bytes, with 20 left in the response, and must be refused rather than read beyond its end.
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
                  .responses = {{0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}}, .status = ZELTACORE_ERR_READER, .answer = {}},
        // A reader that strips CRC_A and leaves out object 92: one byte is ACK or NAK, never a
        // frame with a CRC_A the driver made up.
        FrameCase{.name = "Part3StrippedCrcOneByteIsNak", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(kPart3Ok, {0x97, 0x01, 0x04}), kSwOk)}, .status = ZELTACORE_NAK,
                  .payload = kWrite10},
        FrameCase{.name = "Part3StrippedCrcOneByteIsAck", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(kPart3Ok, {0x97, 0x01, 0x0A}), kSwOk)}, .status = ZELTACORE_ACK,
                  .payload = kWrite10},
        FrameCase{.name = "Part3WholeSingleByteIsGarbled", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(kPart3Ok, {0x92, 0x01, 0x00, 0x97, 0x01, 0x0A}), kSwOk)},
                  .status = ZELTACORE_ERR_CRC, .payload = kWrite10},
        // Every error bit counts, not only the CRC's.
        FrameCase{.name = "Part3ParityErrorBit", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(cat(kPart3Ok, {0x92, 0x01, 0x00, 0x96, 0x02, 0x04, 0x00, 0x97, 18}), kReadAnswer), kSwOk)},
                  .status = ZELTACORE_ERR_CRC},
        FrameCase{.name = "Part3ErrorInSecondByte", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(cat(kPart3Ok, {0x96, 0x02, 0x00, 0x01, 0x97, 16}),
                                        Bytes(kReadAnswer.begin(), kReadAnswer.end() - 2)), kSwOk)},
                  .status = ZELTACORE_ERR_CRC},
        // BER lengths: the long form of the answer's length is valid.
        FrameCase{.name = "Part3LongFormAnswerLength", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(cat(kPart3Ok, {0x92, 0x01, 0x00, 0x96, 0x02, 0x00, 0x00, 0x97, 0x81, 18}), kReadAnswer), kSwOk)},
                  .status = 0, .answer = kReadAnswer},
        FrameCase{.name = "Part3LengthPastTheEnd", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(cat(kPart3Ok, {0x97, 0x82, 0x01, 0x00}), kReadAnswer), kSwOk)},
                  .status = ZELTACORE_ERR_READER},
        FrameCase{.name = "Part3TimerObjectWithTwoByteTag", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(cat(kPart3Ok, {0x5F, 0x46, 0x04, 0x40, 0x42, 0x0F, 0x00, 0x97, 18}), kReadAnswer), kSwOk)},
                  .status = 0, .answer = kReadAnswer},
        // One rule for 4-bit answers on both kinds: the low four bits, Ah ACK, anything else NAK.
        FrameCase{.name = "Acr122AckInTheLowNibble", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x00, 0xFA, 0x90, 0x00}}, .status = ZELTACORE_ACK, .payload = kWrite10},
        FrameCase{.name = "Part3AckInTheLowNibble", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0xFA}), kSwOk)}, .status = ZELTACORE_ACK,
                  .payload = kWrite10},
        FrameCase{.name = "Acr122NakWithHighBits", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {{0xD5, 0x43, 0x00, 0xA4, 0x90, 0x00}}, .status = ZELTACORE_NAK, .payload = kWrite10},
        FrameCase{.name = "Part3NakWithHighBits", .kind = Kind::kPart3, .reader_checks_crc = false,
                  .responses = {cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0xA4}), kSwOk)}, .status = ZELTACORE_NAK,
                  .payload = kWrite10},
        // A WRITE answered with a whole frame is not acknowledged, whatever the frame.
        FrameCase{.name = "Acr122WriteAnsweredWithAFrame", .kind = Kind::kAcr122, .reader_checks_crc = false,
                  .responses = {cat(cat({0xD5, 0x43, 0x00}, kReadAnswer), kSwOk)}, .status = ZELTACORE_ERR_NOT_ACKED,
                  .payload = kWrite10},
        FrameCase{.name = "Part3WriteAnsweredWithAFrame", .kind = Kind::kPart3, .reader_checks_crc = true,
                  .responses = {cat(cat(cat(kPart3Ok, {0x97, 16}), Bytes(kReadAnswer.begin(), kReadAnswer.end() - 2)), kSwOk)},
                  .status = ZELTACORE_ERR_NOT_ACKED, .payload = kWrite10}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ReaderFrames, TransceiveApdusCarryThePayloadOnly) {
    ScriptedLink link;
    // Both sessions share this link, so the first response and sent[0] belong to the ACR122, the
    // second response and sent[1] to part 3.
    link.responses = {{0xD5, 0x43, 0x00, 0x0A, 0x90, 0x00}, cat(cat(kPart3Ok, {0x92, 0x01, 0x04, 0x97, 0x01, 0x0A}), kSwOk)};
    CardAnswer a;
    Session acr;
    acr.kind = Kind::kAcr122;
    ASSERT_EQ(zeltacore_pcsc::transceive(link, acr, Bytes{0xA2, 0x05, 1, 2, 3, 4}, a), 0);
    // The kind is left unset on purpose of the check below: a default Session has to be a part 3
    // one, or sent[1] would have the other form.
    Session p3;
    ASSERT_EQ(zeltacore_pcsc::transceive(link, p3, Bytes{0xA2, 0x05, 1, 2, 3, 4}, a), 0);
    // FF 00 00 00 Lc, D4 42 InCommunicateThru, the frame; FF C2 00 01 Lc, 95 L frame, Le.
    EXPECT_EQ(link.sent[0], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x42, 0xA2, 0x05, 1, 2, 3, 4}));
    // Lc 08 counts tag 95, its length byte and the six payload bytes; the closing 00 is Le and is
    // not counted. In the ACR122 form the same 08 is D4 42 plus the six bytes, with no Le. Neither
    // carries a CRC_A.
    EXPECT_EQ(link.sent[1], (Bytes{0xFF, 0xC2, 0x00, 0x01, 0x08, 0x95, 0x06, 0xA2, 0x05, 1, 2, 3, 4, 0x00}));
}

// An answer of 18 bytes meets a buffer of 10. The result must be an error, not a shortened answer,
// and length must keep the capacity the caller passed in.
TEST(ReaderFrames, DeliverKeepsTheCapacity) {
    CardAnswer a;
    a.type = CardAnswer::Type::kFrame;
    a.bytes = kReadAnswer;
    uint8_t answer[10];
    uint16_t length = sizeof answer;
    EXPECT_EQ(zeltacore_pcsc::deliver(a, answer, &length), ZELTACORE_ERR_OVERFLOW);
    EXPECT_EQ(length, sizeof answer);
}

// The part 3 command is tried first and one good answer settles the kind. Only after a refusal
// does the probe go on to the PN532 question, and two refusals make it fail.
TEST(ReaderFrames, ProbeTellsTheKindsApart) {
    ScriptedLink part3;
    part3.responses = {cat(kPart3Ok, kSwOk)};
    // Starts as the other kind, so the check proves that the probe wrote the result. The next
    // probe starts from kPart3 for the same reason.
    Kind kind = Kind::kAcr122;
    EXPECT_EQ(zeltacore_pcsc::probe_kind(part3, kind), 0);
    EXPECT_EQ(kind, Kind::kPart3);

    ScriptedLink acr;
    // 63 00 refuses the part 3 command; D5 03 is the PN532's reply to GetFirmwareVersion, and that
    // reply identifies the reader.
    acr.responses = {{0x63, 0x00}, {0xD5, 0x03, 0x32, 0x01, 0x06, 0x07, 0x90, 0x00}};
    EXPECT_EQ(zeltacore_pcsc::probe_kind(acr, kind), 0);
    EXPECT_EQ(kind, Kind::kAcr122);

    ScriptedLink neither;
    neither.responses = {{0x6A, 0x81}, {0x6A, 0x81}};
    EXPECT_EQ(zeltacore_pcsc::probe_kind(neither, kind), ZELTACORE_ERR_READER);
}

// The PN532's firmware sets both CRC bits at every InListPassiveTarget: the receive check goes
// off after each activation, and the reader's own value is saved once, before the first.
TEST(ReaderFrames, Acr122EveryActivationTurnsTheReceiveCrcCheckOffAgain) {
    const Bytes uid = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80};
    // The PN532's list reply: one target, its number, two bytes of SENS_RES, one of SEL_RES, the
    // UID length 07 and the UID. select_card has to return the seven UID bytes without the status
    // word.
    const Bytes listed = cat(cat({0xD5, 0x4B, 0x01, 0x01, 0x00, 0x44, 0x00, 0x07}, uid), kSwOk);
    ScriptedLink link;
    // The register reads 83 before the first activation and 80 after it. The two differ so that
    // the last check can tell which of them end writes back.
    link.responses = {{0xD5, 0x07, 0x83, 0x90, 0x00},                                      // begin: ReadRegister
                      listed, {0xD5, 0x07, 0x80, 0x90, 0x00}, {0xD5, 0x09, 0x90, 0x00},    // first activation
                      listed, {0xD5, 0x09, 0x90, 0x00},                                    // second
                      {0xD5, 0x09, 0x90, 0x00}};                                           // end
    // One Session lives through both activations. It carries the saved register value and the
    // value to write, so a fresh one after a reconnection would lose what the reader had at the
    // start.
    Session s;
    s.kind = Kind::kAcr122;
    Bytes got;
    ASSERT_EQ(zeltacore_pcsc::begin(link, s), 0);
    ASSERT_EQ(zeltacore_pcsc::select_card(link, s, got), 0);
    EXPECT_EQ(got, uid);
    // A read here would take the response meant for the second activation, and would save a value
    // the driver itself had written as if it were the reader's own.
    ASSERT_EQ(zeltacore_pcsc::begin(link, s), 0);  // after a reconnection: nothing read again
    ASSERT_EQ(zeltacore_pcsc::select_card(link, s, got), 0);
    zeltacore_pcsc::end(link, s);
    const Bytes read_rx = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x06, 0x63, 0x03};
    const Bytes list = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00};
    // Every activation is followed by the write that turns the check off; the value (the
    // activation's speed and framing bits) is read after the first only.
    ASSERT_EQ(link.sent.size(), 7u);
    EXPECT_EQ(link.sent[0], read_rx);
    EXPECT_EQ(link.sent[1], list);
    EXPECT_EQ(link.sent[2], read_rx);
    // The value read was 80; with the top bit, the receive CRC check, cleared it becomes 00. The
    // other bits are kept as they were read.
    EXPECT_EQ(link.sent[3], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}));
    EXPECT_EQ(link.sent[4], list);
    // The same 00 as before, written without a new read: the Session remembered it from the first
    // activation.
    EXPECT_EQ(link.sent[5], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}));
    // The value the reader had before the first begin, not one the driver wrote.
    EXPECT_EQ(link.sent[6], (Bytes{0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x83}));
}

TEST(ReaderFrames, Part3ActivationReadsTheUidByGetData) {
    ScriptedLink link;
    // Activation takes two APDUs: the first answer just reports success and the second brings the
    // UID followed by 90 00.
    link.responses = {cat(kPart3Ok, kSwOk), {0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x90, 0x00}};
    Session s;
    Bytes uid;
    ASSERT_EQ(zeltacore_pcsc::select_card(link, s, uid), 0);
    EXPECT_EQ(uid, (Bytes{0x04, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    // GET DATA for the UID, with Le 00 to ask for whatever length it has. The UID must come back
    // without the two status bytes.
    EXPECT_EQ(link.sent[1], (Bytes{0xFF, 0xCA, 0x00, 0x00, 0x00}));
}

// Lc is one byte on both kinds: a payload beyond it is refused before anything is sent, and the
// part 3 transceive object takes the long form of its length from 128 bytes on.
TEST(ReaderFrames, PayloadsAreBoundedByWhatTheApduCanCarry) {
    struct Case {
        Kind kind;
        size_t payload;
        Status status;
        Bytes head;  // the APDU's first bytes, when sent
    };
    // The limits follow from Lc, at most 255. The ACR122 adds D4 42, so 253 + 2 = 255 fits and 254
    // does not. Part 3 adds tag 95 and a length: 127 + 2 = 129 (81h) in the short form, 128 + 3 =
    // 131 (83h) in the long one. 252 + 3 = 255 is the last that fits, and 253 would need 256.
    const Case cases[] = {
        {Kind::kAcr122, 253, ZELTACORE_ERR_NO_ANSWER, {0xFF, 0x00, 0x00, 0x00, 0xFF, 0xD4, 0x42}},
        {Kind::kAcr122, 254, ZELTACORE_ERR_ARGUMENT, {}},
        {Kind::kAcr122, 255, ZELTACORE_ERR_ARGUMENT, {}},
        {Kind::kPart3, 127, ZELTACORE_ERR_NO_ANSWER, {0xFF, 0xC2, 0x00, 0x01, 0x81, 0x95, 0x7F}},
        {Kind::kPart3, 128, ZELTACORE_ERR_NO_ANSWER, {0xFF, 0xC2, 0x00, 0x01, 0x83, 0x95, 0x81, 0x80}},
        {Kind::kPart3, 252, ZELTACORE_ERR_NO_ANSWER, {0xFF, 0xC2, 0x00, 0x01, 0xFF, 0x95, 0x81, 0xFC}},
        {Kind::kPart3, 253, ZELTACORE_ERR_ARGUMENT, {}},
        {Kind::kPart3, 255, ZELTACORE_ERR_ARGUMENT, {}},
    };
    for (const Case &c : cases) {
        ScriptedLink link;
        // The scripted answer is a silent card. An accepted payload therefore ends in
        // ZELTACORE_ERR_NO_ANSWER, which cannot be confused with the ZELTACORE_ERR_ARGUMENT of a
        // refused one.
        link.responses = {c.kind == Kind::kAcr122 ? Bytes{0xD5, 0x43, 0x01, 0x90, 0x00}
                                                  : Bytes{0xC0, 0x03, 0x01, 0x64, 0x01, 0x90, 0x00}};
        Session s;
        s.kind = c.kind;
        CardAnswer a;
        // Parentheses select the constructor that makes c.payload copies of 30h; braces would ask
        // for a list of two elements.
        Status st = zeltacore_pcsc::transceive(link, s, Bytes(c.payload, 0x30), a);
        uint8_t answer[32];
        uint16_t length = sizeof answer;
        if (st == 0) st = zeltacore_pcsc::deliver(a, answer, &length);
        EXPECT_EQ(st, c.status) << c.payload;
        // An empty head marks a payload that must be refused. The loop moves on here because there
        // is no sent[0] to look at.
        if (c.head.empty()) {
            EXPECT_TRUE(link.sent.empty()) << c.payload;
            continue;
        }
        ASSERT_EQ(link.sent.size(), 1u) << c.payload;
        EXPECT_EQ(Bytes(link.sent[0].begin(), link.sent[0].begin() + static_cast<long>(c.head.size())), c.head) << c.payload;
        // Five header bytes, the Lc bytes they announce, and one Le for part 3. With a payload of
        // 127 that is 5 + 129 + 1 = 135. A truncated length byte would not agree with the real
        // size.
        EXPECT_EQ(link.sent[0].size(), 5 + static_cast<size_t>(link.sent[0][4]) + (c.kind == Kind::kPart3 ? 1 : 0));
    }
}

TEST(BerTlv, LengthsAndTagsAsTheStandardWritesThem) {
    struct Case {
        Bytes data;
        bool ok;
        uint32_t tag;
        // value_at is the offset of the value from the start of data, so it grows with the tag and
        // length bytes: 2 for 97 02, 3 for 97 81 02, 4 for 97 82 00 02.
        size_t value_at, length;
    };
    // A length longer than it needs to be, such as 82 00 02 for 2, is accepted. In 5F the low five
    // bits are all set, which means that the tag goes on in the next byte, hence 5F46. The refused
    // cases include data that ends inside the tag or the length.
    const Case cases[] = {
        {{0x97, 0x02, 0xAA, 0xBB}, true, 0x97, 2, 2},
        {{0x97, 0x81, 0x02, 0xAA, 0xBB}, true, 0x97, 3, 2},
        {{0x97, 0x82, 0x00, 0x02, 0xAA, 0xBB}, true, 0x97, 4, 2},
        {{0x5F, 0x46, 0x01, 0x00}, true, 0x5F46, 3, 1},
        {{0x97, 0x80, 0x00, 0x00}, false, 0, 0, 0},        // indefinite
        {{0x97, 0x85, 0, 0, 0, 0, 1, 0}, false, 0, 0, 0},  // five length bytes
        {{0x97, 0x03, 0xAA}, false, 0, 0, 0},              // past the end
        {{0x97, 0x81}, false, 0, 0, 0},
        {{0x5F}, false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        size_t pos = 0, at = 0, length = 0;
        uint32_t tag = 0;
        ASSERT_EQ(zeltacore_pcsc::read_ber_tlv(c.data, pos, tag, at, length), c.ok);
        // The outputs are checked after success alone; the zeros in the refused cases are fillers.
        if (!c.ok) continue;
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(at, c.value_at);
        EXPECT_EQ(length, c.length);
        // Each accepted case holds exactly one object, so pos must now stand at the end of the
        // data, where a caller would look for the next object.
        EXPECT_EQ(pos, c.data.size());
    }
    // Writes a length and reads it back, at both sides of the points where the form changes: 127
    // and 128, 255 and 256.
    for (const size_t n : {size_t{0}, size_t{127}, size_t{128}, size_t{255}, size_t{256}, size_t{1000}}) {
        Bytes encoded = {0x97};
        zeltacore_pcsc::append_ber_length(encoded, n);
        // One tag byte plus the length field: one byte below 128, two below 256, three above. For
        // 1000 the result is 97 82 03 E8, four bytes.
        EXPECT_EQ(encoded.size(), 1u + (n < 128 ? 1 : n < 256 ? 2 : 3)) << n;
        // Adds n zero bytes as the value, because read_ber_tlv refuses a length that runs past the
        // end of the data.
        encoded.resize(encoded.size() + n);
        size_t pos = 0, at = 0, length = 0;
        uint32_t tag = 0;
        ASSERT_TRUE(zeltacore_pcsc::read_ber_tlv(encoded, pos, tag, at, length)) << n;
        EXPECT_EQ(length, n);
    }
}

TEST(ReaderFrames, Part3FallsBackWhenTheReaderRefusesTheCrcFlags) {
    ScriptedLink link;
    // The first APDU is accepted and the second gets 6A 81 inside object C0, though the APDU
    // itself ends in 90 00. begin has to notice the inner refusal.
    link.responses = {cat(kPart3Ok, kSwOk), {0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}};
    Session s;
    ASSERT_EQ(zeltacore_pcsc::begin(link, s), 0);
    // The refusal is not an error for the caller: the session goes on with the reader handling the
    // CRC, and transceive then treats answers as stripped of it.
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

// The head of a contactless storage card's ATR: after 4F 0C come the five bytes A0 00 00 03 06,
// then 03 for ISO 14443 A part 3. The cases add the two-byte card name, four zeros and a check
// byte.
const Bytes kAtrHead = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x03};
// The card name decides: 00 3A and 00 03 pass, 00 01 does not. Iso14443B has the name 00 3A but 07
// in place of 03, so the name alone is not enough. Short ends before the name and must give false
// without a read past its end. The last byte is the XOR of all those after the first: the head
// gives 6B, and 6B with 3A gives 51.
INSTANTIATE_TEST_SUITE_P(
    Frames, Atrs,
    ::testing::Values(AtrCase{.name = "UltralightC", .atr = cat(kAtrHead, {0x00, 0x3A, 0, 0, 0, 0, 0x51}), .ultralight = true},
                      AtrCase{.name = "Ultralight", .atr = cat(kAtrHead, {0x00, 0x03, 0, 0, 0, 0, 0x68}), .ultralight = true},
                      AtrCase{.name = "Classic1K", .atr = cat(kAtrHead, {0x00, 0x01, 0, 0, 0, 0, 0x6A}), .ultralight = false},
                      AtrCase{.name = "Iso14443B", .atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00, 0x03, 0x06, 0x07, 0x00, 0x3A, 0, 0, 0, 0, 0x55}, .ultralight = false},
                      AtrCase{.name = "Short", .atr = {0x3B, 0x8F, 0x80}, .ultralight = false}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
