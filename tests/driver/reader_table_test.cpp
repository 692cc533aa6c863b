// The stand-in driver as the library and an application see it: CRC_A on every frame, receive
// capacity, handles, reader names, and the faults that tests inject.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "emu_reader.h"

namespace {

// A status of the test's choosing that the driver never gives itself.
constexpr Status kChosenStatus = -77;

using e2e::FreshCardReader;
using e2e::Page;
using e2e::peek;
using e2e::peek_page;

// ISO/IEC 14443-3 check values: the driver writes these into the two bytes behind the payload.
struct CrcCase {
    const char *name;
    uint8_t payload[2];
    // Kept in the order the bytes stand in the frame: crc[0] is compared with frame[2] and crc[1]
    // with frame[3], so READ 00 goes out as 30 00 02 A8.
    uint8_t crc[2];
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the same
// namespace as CrcCase; without it a failing case is shown as raw bytes.
void PrintTo(const CrcCase &c, std::ostream *os) { *os << c.name; }

// The fixture is a GoogleTest fixture already, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class CrcOnFrames : public FreshCardReader, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CrcOnFrames, DriverAppendsCrcAToTheFrameSent) {
    const CrcCase &c = GetParam();
    // The 0xEE filler occurs in none of the expected check values, so a driver that left these two
    // bytes alone would fail the comparison.
    uint8_t frame[4] = {c.payload[0], c.payload[1], 0xEE, 0xEE};
    uint8_t answer[64];
    uint16_t length = sizeof answer;
    // The frame length of 4 counts the two bytes reserved for the CRC. The status is left
    // unchecked on purpose: the check is about the bytes written into the frame, whether or not
    // the card answers it.
    ZELTAx_A_Exchange(reader, frame, 4, answer, &length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US);
    EXPECT_EQ(frame[2], c.crc[0]);
    EXPECT_EQ(frame[3], c.crc[1]);
}

INSTANTIATE_TEST_SUITE_P(CheckValues, CrcOnFrames,
                         ::testing::Values(CrcCase{.name = "Read", .payload = {0x30, 0x00}, .crc = {0x02, 0xA8}},
                                           CrcCase{.name = "Halt", .payload = {0x50, 0x00}, .crc = {0x57, 0xCD}},
                                           CrcCase{
                                               .name = "Authenticate", .payload = {0x1A, 0x00}, .crc = {0x41, 0x76}}),
                         CaseName{});

class Driver : public FreshCardReader {};

TEST_F(Driver, AnswerKeepsItsCrcAAndCountsIt) {
    // READ 00 answered in the frame buffer itself, as the library does it.
    uint8_t buffer[64] = {0x30, 0x00};
    // Goes in as the capacity of the answer buffer and comes back as the number of bytes received:
    // 64 in, 16 data bytes plus 2 of CRC_A = 18 out.
    uint16_t length = sizeof buffer;
    ASSERT_EQ(ZELTAx_A_Exchange(reader, buffer, 4, buffer, &length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US), 0);
    ASSERT_EQ(length, 18);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 16), peek(reader, 0, 4));
    // The card's CRC_A over its 16 bytes stands behind them: resend those 16 bytes as a frame
    // and the driver computes the same two bytes into the room behind them.
    uint8_t again[18];
    std::memcpy(again, buffer, 16);
    uint8_t sink[64];
    uint16_t sink_length = sizeof sink;
    // Sixteen bytes of page data are no meaningful command, so the status is ignored. The answer
    // goes to a separate buffer so that it cannot overwrite the CRC about to be compared.
    ZELTAx_A_Exchange(reader, again, 18, sink, &sink_length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US);
    EXPECT_EQ(again[16], buffer[16]);
    EXPECT_EQ(again[17], buffer[17]);
}

TEST_F(Driver, CorruptedCrcOnAnswerIsCaught) {
    uint8_t data[16];
    std::memset(data, 0xEE, sizeof data);
    // The third argument picks the exchange to spoil, counted from this call with 1 as the next
    // one. The last is the status to return, which matters for ZELTACORE_FAULT_STATUS; here it is
    // 0.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_BAD_CRC, 1, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ZELTACORE_ERR_CRC);
    // The filler must survive: Read hands over data after the answer has passed its checks, so a
    // caller's buffer is unchanged on a CRC error.
    for (uint8_t b : data) ASSERT_EQ(b, 0xEE);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ULC_OK) << "the fault was for one exchange";
}

TEST_F(Driver, GarbledAckOfAWriteIsNotSuccess) {
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_BAD_CRC, 1, 0), 0);
    const uint8_t page[4] = {1, 2, 3, 4};
    // An error here does not mean the page kept its old content: the CorruptedAnswer case of
    // WriteFault below shows the card storing the page although its answer arrives spoiled.
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader, 0x04, page), ZELTACORE_ERR_CRC);
}

TEST_F(Driver, AnswerLongerThanCapacityOverflowsWithoutWritingPastIt) {
    uint8_t frame[4] = {0x30, 0x00};
    uint8_t answer[32];
    std::memset(answer, 0xEE, sizeof answer);
    uint16_t length = 17;  // one byte short of 16 data bytes and CRC_A
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 4, answer, &length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US),
              ZELTACORE_ERR_OVERFLOW);
    // Bytes 0 to 16 lie within the stated capacity and may hold anything after an overflow; the
    // bytes from 17 on belong to the caller and must still be filler.
    for (size_t i = 17; i < sizeof answer; ++i) ASSERT_EQ(answer[i], 0xEE) << "byte " << i;
    // Set anew because the exchange uses length for output as well as input. A capacity of zero is
    // an overflow like any other, not a bad argument.
    length = 0;
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 4, answer, &length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US),
              ZELTACORE_ERR_OVERFLOW);
}

TEST_F(Driver, ArgumentsThatCannotBeAFrameAreRefused) {
    uint8_t frame[8] = {0x30, 0x00};
    uint16_t length = sizeof frame;
    // Each call spoils one argument and leaves the others usable. A length of 1 cannot hold even
    // the two CRC bytes, let alone a payload in front of them.
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 1, frame, &length, ZELTACORE_OPT_CRC_A, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_A_Exchange(reader, nullptr, 4, frame, &length, ZELTACORE_OPT_CRC_A, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 4, frame, nullptr, ZELTACORE_OPT_CRC_A, 0), ZELTACORE_ERR_ARGUMENT);
    // Options without ZELTACORE_OPT_CRC_A are refused too: the driver does not send a frame whose
    // CRC it was not asked to add.
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 4, frame, &length, 0, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_A_Exchange(reader, frame, 4, nullptr, &length, ZELTACORE_OPT_CRC_A, 0), ZELTACORE_ERR_ARGUMENT);
}

TEST_F(Driver, CountsEveryExchange) {
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), 0u);
    const uint8_t data[16] = {};
    ASSERT_EQ(ZELTAx_MifUlC_Write(reader, 0x04, data), ULC_OK);
    // Write sends one frame per page, so 16 bytes cost four exchanges; the Read that follows takes
    // a single one for its four pages and brings the count to 5.
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), 4u);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x04, nullptr), ULC_OK);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), 5u);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), 5u) << "a re-select is not an exchange";
}

TEST_F(Driver, ReadersHaveCardsOfTheirOwn) {
    ReaderInstance other = nullptr;
    // A null error buffer with size 0 is accepted when the caller does not want the reason text.
    ASSERT_EQ(ZELTAx_A_Open("emu", &other, nullptr, 0), 0);
    ASSERT_NE(other, reader);
    // Written through the fixture's reader and then looked for in the other one: page 4 there must
    // still be zero, which rules out card memory shared between handles.
    ASSERT_EQ(write_page(0x04, {1, 2, 3, 4}), ULC_OK);
    EXPECT_EQ(peek_page(other, 0x04), (Page{0, 0, 0, 0}));
    EXPECT_EQ(ZELTAx_A_Close(other), 0);
}

// Handles the driver did not issue, or has closed, never reach a card.
class BadHandle : public ::testing::Test {};

TEST_F(BadHandle, EveryOperationSaysSo) {
    ReaderInstance closed = nullptr;
    ASSERT_EQ(ZELTAx_A_Open("emu", &closed, nullptr, 0), 0);
    ASSERT_EQ(ZELTAx_A_Close(closed), 0);
    ReaderInstance live = nullptr;
    ASSERT_EQ(ZELTAx_A_Open("emu", &live, nullptr, 0), 0);  // may take the closed one's memory
    int on_stack = 0;
    // The last two values point at no object of this program, so a check that read through the
    // handle before recognising it could crash instead of returning a status.
    const ReaderInstance bad[] = {nullptr, closed, &on_stack, reinterpret_cast<ReaderInstance>(uintptr_t{1}),
                                 reinterpret_cast<ReaderInstance>(uintptr_t{0x7FFF5})};
    for (ReaderInstance h : bad) {
        uint8_t frame[8] = {0x30, 0x00};
        uint16_t length = sizeof frame;
        uint8_t data[16];
        EXPECT_EQ(ZELTAx_A_Exchange(h, frame, 4, frame, &length, ZELTACORE_OPT_CRC_A, 0), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_A_SelectAgain(h, 0, 0), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_MifUlC_Read(h, 0, data), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_MifUlC_Write4(h, 4, data), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_T_InjectFault(h, ZELTACORE_FAULT_NO_ANSWER, 1, 0), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_T_ClearFaults(h), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_T_PeekPages(h, 0, 1, data), ZELTACORE_ERR_BAD_HANDLE);
        EXPECT_EQ(ZELTAx_T_LastRndA(h, data), ZELTACORE_ERR_BAD_HANDLE);
        // This call returns a count, not a status, so it has no way to report the bad handle; zero
        // is what the caller gets.
        EXPECT_EQ(ZELTAx_T_ExchangeCount(h), 0u);
        // For the closed handle this is a second close, which must be reported and must leave the
        // live reader open.
        EXPECT_EQ(ZELTAx_A_Close(h), ZELTACORE_ERR_BAD_HANDLE);
    }
    EXPECT_EQ(ZELTAx_T_ExchangeCount(live), 0u) << "nothing reached the live reader";
    EXPECT_EQ(ZELTAx_A_Close(live), 0);
}

// Names the driver does not know give a clear reason and no handle.
struct NameCase {
    const char *name;
    const char *reader_name;
    // A fragment to be found somewhere in the error text, so the rest of the wording can change
    // without breaking the case.
    const char *reason_mentions;
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

// No reader fixture here: these cases fail in Open itself, so there is no card to prepare.
class UnknownName : public ::testing::TestWithParam<NameCase> {};

TEST_P(UnknownName, GivesReasonAndNoHandle) {
    const NameCase &c = GetParam();
    // Starts out non-null so that the check below proves Open cleared the handle, rather than
    // finding the null it was given.
    ReaderInstance reader = reinterpret_cast<ReaderInstance>(uintptr_t{0x1234});
    char error[256] = "";
    EXPECT_EQ(ZELTAx_A_Open(c.reader_name, &reader, error, sizeof error), ZELTACORE_ERR_NAME);
    EXPECT_EQ(reader, nullptr);
    EXPECT_NE(std::string(error).find(c.reason_mentions), std::string::npos) << error;
}

// The whole name is quoted back when the backend is unknown, as with "emu.bin", which has no colon
// to end the backend's name. "emu:" gets past that step and fails for its empty path, hence the
// different reason.
INSTANTIATE_TEST_SUITE_P(
    Names, UnknownName,
    ::testing::Values(
        NameCase{.name = "Empty", .reader_name = "", .reason_mentions = "unknown reader ''"},
        NameCase{.name = "NoSuchBackend", .reader_name = "serial", .reason_mentions = "unknown reader 'serial'"},
        NameCase{.name = "CaseMatters", .reader_name = "EMU", .reason_mentions = "unknown reader 'EMU'"},
        NameCase{.name = "NoSeparator", .reader_name = "emu.bin", .reason_mentions = "unknown reader 'emu.bin'"},
        NameCase{.name = "NoPath", .reader_name = "emu:", .reason_mentions = "names no card image"}),
    CaseName{});

TEST(OpenArguments, NullNameOrHandlePointerIsRefused) {
    ReaderInstance reader = nullptr;
    char error[128] = "";
    EXPECT_EQ(ZELTAx_A_Open(nullptr, &reader, error, sizeof error), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(reader, nullptr);
    EXPECT_STRNE(error, "");
    EXPECT_EQ(ZELTAx_A_Open("emu", nullptr, nullptr, 0), ZELTACORE_ERR_ARGUMENT);
}

TEST(OpenArguments, ErrorTextIsCutToItsBuffer) {
    ReaderInstance reader = nullptr;
    char error[8];
    std::memset(error, 'x', sizeof error);
    // The stated size is 5 although the array has 8 bytes: four characters of text fit, the
    // terminator falls on error[4], and error[5] must keep its 'x'.
    EXPECT_EQ(ZELTAx_A_Open("a-rather-long-unknown-reader-name", &reader, error, 5), ZELTACORE_ERR_NAME);
    EXPECT_EQ(error[4], '\0');
    EXPECT_EQ(error[5], 'x');
}

// Faults: what the library gets back, and what the card holds afterwards.
class Faults : public FreshCardReader {};

TEST_F(Faults, StatusFaultReturnsTheStatusAndNothingReachesTheCard) {
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_STATUS, 1, kChosenStatus), 0);
    EXPECT_EQ(write_page(0x04, {1, 2, 3, 4}), kChosenStatus);
    // The fault takes the place of the exchange, so the card never received the frame and the page
    // is still in its initial state.
    EXPECT_EQ(peek_page(reader, 0x04), (Page{0, 0, 0, 0}));
}

TEST_F(Faults, NthExchangeCountsFromNow) {
    const uint8_t data[16] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0, nullptr), ULC_OK);  // exchanges before arming don't count
    // Counted from here, the third exchange is the Write's third page: 0x04 and 0x05 are stored,
    // 0x06 gets -55, and 0x07 is not sent.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_STATUS, 3, -55), 0);
    const uint32_t before = ZELTAx_T_ExchangeCount(reader);
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader, 0x04, data), -55);
    // The faulted exchange counts although the card did not see it: one Read before arming gives
    // 1, and the three attempts bring it to 4.
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), before + 3);
    EXPECT_EQ(peek(reader, 0x04, 4), e2e::from_hex("01010101 02020202 00000000 00000000"));
}

TEST_F(Faults, ClearedFaultsDoNotFire) {
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_NO_ANSWER, 1, 0), 0);
    // Armed for the second exchange while the first fault waits for the next one, so several
    // faults can be pending together; two Reads are needed below to show that both are gone.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_BAD_CRC, 2, 0), 0);
    ASSERT_EQ(ZELTAx_T_ClearFaults(reader), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0, nullptr), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0, nullptr), ULC_OK);
}

TEST_F(Faults, BadArgumentsAreRefused) {
    // Exchanges are counted from 1, so 0 names none.
    EXPECT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_NO_ANSWER, 0, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_T_InjectFault(reader, 0, 1, 0), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_T_InjectFault(reader, 99, 1, 0), ZELTACORE_ERR_ARGUMENT);
    uint8_t out[8];
    // Pages run from 0 to 47, so two pages from 47 would reach past the end. The buffer has room
    // for both, which leaves the range as the reason for the refusal.
    EXPECT_EQ(ZELTAx_T_PeekPages(reader, 47, 2, out), ZELTACORE_ERR_ARGUMENT);
    EXPECT_EQ(ZELTAx_T_PeekPages(reader, 0, 1, nullptr), ZELTACORE_ERR_ARGUMENT);
}

// A fault on one page of a four-page Write: the status, the pages before written, the failing
// page as the fault left it, the pages after never sent.
struct WriteFaultCase {
    const char *name;
    int fault;
    // Used twice: handed to InjectFault as the status to return, and expected back from Write.
    // Faults other than ZELTACORE_FAULT_STATUS produce their own status, so there it serves as the
    // expectation.
    Status status;
    // True where the fault strikes after the card has stored the page, false where it strikes
    // before.
    bool failing_page_stored;
    bool card_still_listens;  // without a re-select
};
void PrintTo(const WriteFaultCase &c, std::ostream *os) { *os << c.name; }

class WriteFault : public FreshCardReader, public ::testing::WithParamInterface<WriteFaultCase> {};

TEST_P(WriteFault, OnTheThirdPage) {
    const WriteFaultCase &c = GetParam();
    const auto data = e2e::from_hex("11111111 22222222 33333333 44444444");
    // Starting at page 0x10, the third exchange carries page 0x12, so 0x10 and 0x11 must be stored
    // and 0x13 must stay zero.
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, c.fault, 3, c.status), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader, 0x10, data.data()), c.status);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader), 3u);
    const auto third = c.failing_page_stored ? e2e::from_hex("33333333") : e2e::from_hex("00000000");
    EXPECT_EQ(peek(reader, 0x10, 2), e2e::from_hex("11111111 22222222"));
    EXPECT_EQ(peek(reader, 0x12, 1), third);
    EXPECT_EQ(peek(reader, 0x13, 1), e2e::from_hex("00000000"));
    // Tried before any re-select, to tell a card that merely had its answer spoiled from one that
    // lost power and stays silent.
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x10, nullptr), c.card_still_listens ? Status{ULC_OK} : Status{ZELTACORE_ERR_NO_ANSWER});
    // Selecting again must bring the card back after each of these faults, including those that
    // left it listening.
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x10, nullptr), ULC_OK);
}

// ZELTACORE_ERR_NO_ANSWER appears three times, twice with the page stored and once without. A
// caller that gets it cannot tell what the page holds and has to read it back after selecting the
// card again.
INSTANTIATE_TEST_SUITE_P(EachFault, WriteFault,
                         ::testing::Values(WriteFaultCase{.name = "LostAnswer",
                                                          .fault = ZELTACORE_FAULT_NO_ANSWER,
                                                          .status = ZELTACORE_ERR_NO_ANSWER,
                                                          .failing_page_stored = true,
                                                          .card_still_listens = true},
                                           WriteFaultCase{.name = "CorruptedAnswer",
                                                          .fault = ZELTACORE_FAULT_BAD_CRC,
                                                          .status = ZELTACORE_ERR_CRC,
                                                          .failing_page_stored = true,
                                                          .card_still_listens = true},
                                           WriteFaultCase{.name = "AnswerCutShort",
                                                          .fault = ZELTACORE_FAULT_CUT_ANSWER,
                                                          .status = ULC_ERR_LENGTH,
                                                          .failing_page_stored = true,
                                                          .card_still_listens = true},
                                           WriteFaultCase{.name = "ChosenStatus",
                                                          .fault = ZELTACORE_FAULT_STATUS,
                                                          .status = kChosenStatus,
                                                          .failing_page_stored = false,
                                                          .card_still_listens = true},
                                           WriteFaultCase{.name = "PowerLostAfterStoring",
                                                          .fault = ZELTACORE_FAULT_POWER_LOST_STORED,
                                                          .status = ZELTACORE_ERR_NO_ANSWER,
                                                          .failing_page_stored = true,
                                                          .card_still_listens = false},
                                           WriteFaultCase{.name = "PowerLostBeforeStoring",
                                                          .fault = ZELTACORE_FAULT_POWER_LOST_UNSTORED,
                                                          .status = ZELTACORE_ERR_NO_ANSWER,
                                                          .failing_page_stored = false,
                                                          .card_still_listens = false}),
                         CaseName{});

TEST_F(Faults, ReadAnswerCutShortIsALengthError) {
    uint8_t data[16];
    std::memset(data, 0xEE, sizeof data);
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_CUT_ANSWER, 1, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, data), ULC_ERR_LENGTH);
    for (uint8_t b : data) ASSERT_EQ(b, 0xEE);
}

TEST_F(Faults, PowerLossEndsTheAuthentication) {
    const uint8_t *factory_key = card_layout::kFactoryKey.data();
    // Page 0x2B has to come before 0x2A: the start page written to 0x2A takes effect at once and
    // covers both configuration pages, so the reverse order would have this write refused.
    ASSERT_EQ(write_page(0x2B, {0x00, 0, 0, 0}), ULC_OK);  // reading protected too
    ASSERT_EQ(write_page(0x2A, {0x10, 0, 0, 0}), ULC_OK);  // from page 0x10 on
    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, factory_key), ULC_OK);
    // Shows that the authentication opened the protected page; without it the refusal at the end
    // would prove nothing about power loss.
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader, 0x10, nullptr), ULC_OK);
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_POWER_LOST_STORED, 1, 0), 0);
    EXPECT_EQ(write_page(0x10, {1, 2, 3, 4}), ZELTACORE_ERR_NO_ANSWER);
    // The card stored the page before losing power, so the data is there although the Write
    // reported no answer.
    EXPECT_EQ(peek_page(reader, 0x10), (Page{1, 2, 3, 4}));
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader, 0, 0), 0);
    // A NAK rather than silence: the card is selected and listening again, but its authenticated
    // state went with the power.
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x10, nullptr), ZELTACORE_NAK) << "authenticate again first";
}

TEST_F(Faults, CardSeesTheRndAOfTheLastAuthentication) {
    // Filled with ones so that the zeros expected after the failed call show that it clears the
    // buffer instead of leaving old content in it.
    uint8_t rnd_a[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(ZELTAx_T_LastRndA(reader, rnd_a), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(std::vector<uint8_t>(rnd_a, rnd_a + 8), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(ZELTAx_T_LastRndA(reader, nullptr), ZELTACORE_ERR_ARGUMENT);
    const uint8_t *factory_key = card_layout::kFactoryKey.data();
    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, factory_key), ULC_OK);
    EXPECT_EQ(ZELTAx_T_LastRndA(reader, rnd_a), 0);
    // RndA is drawn by the library, so the test cannot know its value and checks that it is not
    // all zero; a random one would be so once in 2^64 runs.
    EXPECT_NE(std::vector<uint8_t>(rnd_a, rnd_a + 8), std::vector<uint8_t>(8, 0));
}

TEST_F(Faults, LostReadAnswer) {
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_NO_ANSWER, 1, 0), 0);
    // The missing answer has to surface even with a null buffer, where the caller has nothing but
    // the status to go by.
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader, 0x00, nullptr), ZELTACORE_ERR_NO_ANSWER);
}

}  // namespace
