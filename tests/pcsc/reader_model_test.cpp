// The reader models of zelta_vreader, in process: the malformed and rare commands that the
// tests through pcscd do not send, and the counting behind --drop-after and --silent-after.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "case_name.h"
#include "reader_model.h"

// The cases name only the fields they set; the others keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using zelta_vreader::Bytes;
using zelta_vreader::Kind;
using zelta_vreader::ReaderConfig;
using zelta_vreader::ReaderModel;
using zeltacore_emu::EmuCard;

// The object 81 with length 0 is the whole data field (Lc 02), and P2 00 makes part3() treat it as
// session management. Cases that go on to P2 01 or 02 send this first, because without an open
// session part3() answers those objects with 6A 81.
const Bytes kStartSession = {0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00};
// Two results in one answer: C0 03 00 90 00 is the status object with index 0, and the last 90 00
// is the status word of the APDU itself. When an object fails, only the first part changes, as in
// C0 03 01 67 00 90 00.
const Bytes kSessionOk = {0xC0, 0x03, 0x00, 0x90, 0x00, 0x90, 0x00};
const Bytes kPart3Read = {0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, 0x30, 0x00};
// Lc 04 counts from D4 on, so the card receives 30 00, a READ of page 0, plus the CRC that
// to_card() appends while tx_crc_ is set.
const Bytes kAcrRead = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, 0x30, 0x00};
// A WRITE to page 0x30, one past the last page 0x2F, which the card refuses with a NAK. With
// rx_crc_ on, that four-bit answer comes back as PN532 status 02.
const Bytes kAcrBadWrite = {0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x42, 0xA2, 0x30, 1, 2, 3, 4};
const Bytes kAcrList = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00};
const Bytes kAcrReadCrcRegisters = {0xFF, 0x00, 0x00, 0x00, 0x06, 0xD4, 0x06, 0x63, 0x02, 0x63, 0x03};

// One step: an APDU and the answer it must get, or (with `field_cycle`) vpcd's power off and on.
struct Step {
    Bytes apdu;
    Bytes answer;
    // When true, the loop uses neither apdu nor answer, so such a step sets this field alone.
    bool field_cycle = false;
};

struct ModelCase {
    const char *name;
    ReaderConfig config;
    // Run in order on one reader, so the session, the CRC bits and the card's state carry over
    // from step to step.
    std::vector<Step> steps;
};
void PrintTo(const ModelCase &c, std::ostream *os) { *os << c.name; }

class Model : public ::testing::TestWithParam<ModelCase> {};

TEST_P(Model, AnswersEachStep) {
    // A new reader with a factory card for each case, so no case sees what another one left
    // behind.
    ReaderModel reader(GetParam().config, EmuCard::factory_memory());
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step &s = GetParam().steps[i];
        if (s.field_cycle) {
            // Clears the session, its flags and a pending GET RESPONSE, but leaves the PN532's CRC
            // bits as they are. field_on() then selects the card again unless it is silent.
            reader.field_off();
            reader.field_on();
            continue;
        }
        // Compared as hex text, so a mismatch prints readable bytes. The loop goes on after a
        // failure, and the step index tells which APDU it was.
        EXPECT_EQ(zelta_vreader::to_hex(reader.apdu(s.apdu)), zelta_vreader::to_hex(s.answer)) << "step " << i;
    }
}

constexpr ReaderConfig kAcr = {.kind = Kind::kAcr122};
constexpr ReaderConfig kPart3 = {.kind = Kind::kPart3};

// Three answers are worth tracing. In part3_unknown_session_object the status index is 2, because
// 81 00 was accepted before 99 00. In part3_timer_object_is_accepted the timer object takes 7
// bytes and the transceive object 4, hence Lc 0B; the cut-off WRITE A2 30 is refused with NAK code
// 0, reported as 4 valid bits and the byte 00. In the power cycle case the NAK leaves the card
// deselected, so the next READ gets status 01 until the field cycle selects it; then status 00
// precedes 16 data bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Model,
    ::testing::Values(
        ModelCase{.name = "apdu_too_short", .config = kAcr, .steps = {{.apdu = {0xFF, 0xCA}, .answer = {0x67, 0x00}}}},
        ModelCase{.name = "not_the_reader_class", .config = kPart3,
                  .steps = {{.apdu = {0x00, 0xA4, 0x04, 0x00, 0x00}, .answer = {0x6E, 0x00}}}},
        ModelCase{.name = "acr122_lc_longer_than_the_data", .config = kAcr,
                  .steps = {{.apdu = {0xFF, 0x00, 0x00, 0x00, 0x09, 0xD4, 0x42, 0x30}, .answer = {0x63, 0x00}}}},
        ModelCase{.name = "acr122_unknown_pn532_command", .config = kAcr,
                  .steps = {{.apdu = {0xFF, 0x00, 0x00, 0x00, 0x02, 0xD4, 0x7E}, .answer = {0x63, 0x00}}}},
        ModelCase{.name = "acr122_get_response_with_nothing_pending",
                  .config = {.kind = Kind::kAcr122, .old_firmware = true},
                  .steps = {{.apdu = {0xFF, 0xC0, 0x00, 0x00, 0x05}, .answer = {0x6A, 0x81}}}},
        ModelCase{.name = "acr122_power_cycle_selects_the_card_after_a_nak", .config = kAcr,
                  .steps = {{.apdu = kAcrBadWrite, .answer = {0xD5, 0x43, 0x02, 0x90, 0x00}},
                            {.apdu = kAcrRead, .answer = {0xD5, 0x43, 0x01, 0x90, 0x00}},
                            {.field_cycle = true},
                            {.apdu = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, 0x30, 0x0B},
                             .answer = {0xD5, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x90, 0x00}}}},
        ModelCase{.name = "acr122_activation_sets_both_crc_bits", .config = kAcr,
                  .steps = {{.apdu = {0xFF, 0x00, 0x00, 0x00, 0x08, 0xD4, 0x08, 0x63, 0x02, 0x00, 0x63, 0x03, 0x00},
                             .answer = {0xD5, 0x09, 0x90, 0x00}},
                            {.apdu = kAcrReadCrcRegisters, .answer = {0xD5, 0x07, 0x00, 0x00, 0x90, 0x00}},
                            {.apdu = kAcrList,
                             .answer = {0xD5, 0x4B, 0x01, 0x01, 0x00, 0x44, 0x00, 0x07, 0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B,
                                        0x80, 0x90, 0x00}},
                            {.apdu = kAcrReadCrcRegisters, .answer = {0xD5, 0x07, 0x80, 0x80, 0x90, 0x00}}}},
        ModelCase{.name = "acr122_silent_card_is_not_listed", .config = {.kind = Kind::kAcr122, .silent_after = 0},
                  .steps = {{.apdu = kAcrRead, .answer = {0xD5, 0x43, 0x01, 0x90, 0x00}},
                            {.apdu = kAcrList, .answer = {0xD5, 0x4B, 0x00, 0x90, 0x00}}}},
        ModelCase{.name = "part3_truncated_object", .config = kPart3,
                  .steps = {{.apdu = kStartSession, .answer = kSessionOk},
                            {.apdu = {0xFF, 0xC2, 0x00, 0x01, 0x03, 0x95, 0x05, 0x30},
                             .answer = {0xC0, 0x03, 0x01, 0x67, 0x00, 0x90, 0x00}}}},
        ModelCase{.name = "part3_unknown_session_object", .config = kPart3,
                  .steps = {{.apdu = {0xFF, 0xC2, 0x00, 0x00, 0x04, 0x81, 0x00, 0x99, 0x00},
                             .answer = {0xC0, 0x03, 0x02, 0x6A, 0x81, 0x90, 0x00}}}},
        ModelCase{.name = "part3_only_layer_3_protocol", .config = kPart3,
                  .steps = {{.apdu = kStartSession, .answer = kSessionOk},
                            {.apdu = {0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x04},
                             .answer = {0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}}}},
        ModelCase{.name = "part3_timer_object_is_accepted", .config = kPart3,
                  .steps = {{.apdu = kStartSession, .answer = kSessionOk},
                            {.apdu = {0xFF, 0xC2, 0x00, 0x01, 0x0B, 0x5F, 0x46, 0x04, 0x40, 0x42, 0x0F, 0x00, 0x95, 0x02, 0xA2, 0x30},
                             .answer = {0xC0, 0x03, 0x00, 0x90, 0x00, 0x92, 0x01, 0x04, 0x96, 0x02, 0x00, 0x00, 0x97,
                                        0x01, 0x00, 0x90, 0x00}}}},
        ModelCase{.name = "part3_card_reset_ends_the_session", .config = kPart3,
                  .steps = {{.apdu = kStartSession, .answer = kSessionOk},
                            {.field_cycle = true},
                            {.apdu = kPart3Read, .answer = {0xC0, 0x03, 0x01, 0x6A, 0x81, 0x90, 0x00}}}},
        ModelCase{.name = "part3_silent_card_fails_the_protocol_switch", .config = {.kind = Kind::kPart3, .silent_after = 0},
                  .steps = {{.apdu = kStartSession, .answer = kSessionOk},
                            {.apdu = {0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x03},
                             .answer = {0xC0, 0x03, 0x01, 0x64, 0x01, 0x90, 0x00}}}}),
    CaseName{});

// The UID request, the target listing and the firmware query are answered without to_card(), so
// frames_ stays 0 although the listing selects the card.
TEST(ModelCounting, OnlyCardFramesCountTowardsTheDrop) {
    ReaderModel reader({.kind = Kind::kAcr122, .drop_after = 2}, EmuCard::factory_memory());
    reader.apdu({0xFF, 0xCA, 0x00, 0x00, 0x00});
    reader.apdu(kAcrList);
    reader.apdu({0xFF, 0x00, 0x00, 0x00, 0x02, 0xD4, 0x02});
    EXPECT_EQ(reader.card_frames(), 0);
    reader.apdu(kAcrRead);
    // One frame of the two in drop_after has been taken. The drop is due as soon as frames_
    // reaches 2, after the second frame has had its answer.
    EXPECT_FALSE(reader.drop_due());
    reader.apdu(kAcrRead);
    EXPECT_TRUE(reader.drop_due());
    reader.mark_dropped();
    EXPECT_FALSE(reader.drop_due());  // once only: the card that came back stays
}

// take_uid() skips byte 3, so the UID comes from bytes 0 to 2 and 4 to 7. Changing bytes 0, 1 and
// 4 must therefore give 04 11 5C 33 9A 3B 80. Byte 16, the first of page 4, shows that the memory
// was swapped along with the cached UID.
TEST(ModelSwap, AnotherCardHasItsOwnUidAndMemory) {
    ReaderModel reader({.kind = Kind::kPart3}, EmuCard::factory_memory());
    auto other = EmuCard::factory_memory();
    other[0] = 0x04, other[1] = 0x11, other[4] = 0x33;
    other[16] = 0x5A;
    reader.swap_card(other);
    EXPECT_EQ(zelta_vreader::to_hex(reader.apdu({0xFF, 0xCA, 0x00, 0x00, 0x00})), "04 11 5C 33 9A 3B 80 90 00");
    EXPECT_EQ(reader.card().memory()[16], 0x5A);
}

// The last byte is the XOR of those from T0 on, so XORing it in as well must give 0. The three
// configurations cover both default card names and one set by hand.
TEST(ModelAtr, TckIsTheXorFromT0On) {
    for (const ReaderConfig config : {ReaderConfig{.kind = Kind::kAcr122}, ReaderConfig{.kind = Kind::kPart3},
                                      ReaderConfig{.kind = Kind::kPart3, .card_name = 0x0001}}) {
        // atr() returns its bytes by value, so they outlive the temporary reader.
        const Bytes atr = ReaderModel(config, EmuCard::factory_memory()).atr();
        uint8_t x = 0;
        for (size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
        EXPECT_EQ(x, 0) << zelta_vreader::to_hex(atr);
    }
}

}  // namespace
