// Under Wine, through the winscard bridge, against a real pcscd and zelta_vreader: winscard's
// calls as a Windows program makes them (Bridge.*), and the stand-in driver's PC/SC end-to-end
// cases (Driver.*). The card each case needs is started by tests/windows/bridge/test_programs.py,
// which runs one case at a time (--gtest_filter); never run by CTest.
//
// Windows behaviour from Microsoft's winscard documents: SCardListReadersA (a multi-string, a
// length query with a null buffer, SCARD_AUTOALLOCATE), SCardStatusA (pdwState one value),
// SCardGetStatusChangeA, SCardTransmit (pioRecvPci), SCardGetAttrib, SCardFreeMemory.
#undef UNICODE
#include <windows.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kReader0[] = "Virtual PCD 00 00";
constexpr char kReader1[] = "Virtual PCD 00 01";
// The part 3 reader's ATR (card name 00 3A, Ultralight C).
constexpr std::array<BYTE, 20> kPart3Atr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F, 0x0C, 0xA0, 0x00, 0x00,
                                            0x03, 0x06, 0x03, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x00, 0x51};
constexpr std::array<uint8_t, 16> kFactoryKey = {'I', 'E', 'M', 'K', 'A', 'E', 'R', 'B',
                                                 '!', 'N', 'A', 'C', 'U', 'O', 'Y', 'F'};
// SCARD_ATTR_ATR_STRING: SCARD_ATTR_VALUE(SCARD_CLASS_ICC_STATE 9, 0x0303). vpcd answers no
// attribute: pcscd says "unsupported feature".
constexpr DWORD kAttrAtr = 0x00090303;

// ---- Bridge: a part 3 card in reader 00 00, reader 00 01 empty ----

class Bridge : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS); }
    void TearDown() override {
        if (card_ != 0) SCardDisconnect(card_, SCARD_LEAVE_CARD);
        SCardReleaseContext(context_);
    }
    void connect() {
        ASSERT_EQ(SCardConnectA(context_, kReader0, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                                &protocol_),
                  SCARD_S_SUCCESS);
    }
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
    DWORD protocol_ = 0;
};

const std::string kBothReaders = std::string(kReader0) + '\0' + kReader1 + '\0' + '\0';

TEST_F(Bridge, ListReadersAsAMultiStringWithItsLengthRules) {
    EXPECT_EQ(SCardIsValidContext(context_), SCARD_S_SUCCESS);
    DWORD length = 0;
    ASSERT_EQ(SCardListReadersA(context_, nullptr, nullptr, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(length, kBothReaders.size());
    std::vector<char> names(length);
    DWORD small = 5;
    EXPECT_EQ(SCardListReadersA(context_, nullptr, names.data(), &small), static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER));
    EXPECT_EQ(small, kBothReaders.size());
    ASSERT_EQ(SCardListReadersA(context_, nullptr, names.data(), &length), SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(names.data(), length), kBothReaders);

    char *allocated = nullptr;
    DWORD automatic = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersA(context_, nullptr, reinterpret_cast<char *>(&allocated), &automatic), SCARD_S_SUCCESS);
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated, automatic), kBothReaders);
    EXPECT_EQ(SCardFreeMemory(context_, allocated), SCARD_S_SUCCESS);

    // UTF-16 for the wide entry, the same names.
    WCHAR *wide = nullptr;
    automatic = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardListReadersW(context_, nullptr, reinterpret_cast<WCHAR *>(&wide), &automatic), SCARD_S_SUCCESS);
    ASSERT_EQ(automatic, kBothReaders.size());
    for (DWORD i = 0; i < automatic; ++i) EXPECT_EQ(wide[i], static_cast<WCHAR>(kBothReaders[i])) << i;
    SCardFreeMemory(context_, wide);
}

TEST_F(Bridge, StatusGivesTheStateAsOneValueAndTheProtocolAsWindowsNumbersIt) {
    connect();
    EXPECT_EQ(protocol_, static_cast<DWORD>(SCARD_PROTOCOL_T1));  // pcscd picks T=1
    char name[64];
    DWORD name_length = sizeof name, state = 0, protocol = 0;
    BYTE atr[36];
    DWORD atr_length = sizeof atr;
    ASSERT_EQ(SCardStatusA(card_, name, &name_length, &state, &protocol, atr, &atr_length), SCARD_S_SUCCESS);
    EXPECT_STREQ(name, kReader0);
    EXPECT_EQ(name_length, sizeof kReader0);
    EXPECT_EQ(state, static_cast<DWORD>(SCARD_SPECIFIC));  // a protocol is active
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    ASSERT_EQ(atr_length, kPart3Atr.size());
    EXPECT_EQ(0, std::memcmp(atr, kPart3Atr.data(), atr_length));

    // The wide entry, the name allocated; the lengths alone with null buffers.
    WCHAR *wide = nullptr;
    name_length = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardStatusW(card_, reinterpret_cast<WCHAR *>(&wide), &name_length, &state, &protocol, nullptr, &atr_length),
              SCARD_S_SUCCESS);
    ASSERT_EQ(name_length, sizeof kReader0);
    for (DWORD i = 0; i < name_length; ++i) EXPECT_EQ(wide[i], static_cast<WCHAR>(kReader0[i]));
    SCardFreeMemory(context_, wide);
    EXPECT_EQ(atr_length, kPart3Atr.size());

    DWORD active = 0;
    ASSERT_EQ(SCardReconnect(card_, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, SCARD_LEAVE_CARD, &active), SCARD_S_SUCCESS);
    EXPECT_EQ(active, static_cast<DWORD>(SCARD_PROTOCOL_T1));
}

TEST_F(Bridge, TransmitFillsTheReceivePciInWindowsNumbers) {
    connect();
    const BYTE get_uid[] = {0xFF, 0xCA, 0x00, 0x00, 0x00};
    SCARD_IO_REQUEST receive{0, sizeof(SCARD_IO_REQUEST)};
    BYTE answer[64];
    DWORD length = sizeof answer;
    ASSERT_EQ(SCardBeginTransaction(card_), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardTransmit(card_, SCARD_PCI_T1, get_uid, sizeof get_uid, &receive, answer, &length), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(card_, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    const BYTE expected[] = {0x04, 0xE1, 0x5C, 0x22, 0x9A, 0x3B, 0x80, 0x90, 0x00};
    ASSERT_EQ(length, sizeof expected);
    EXPECT_EQ(0, std::memcmp(answer, expected, length));
    EXPECT_EQ(receive.dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
}

TEST_F(Bridge, ControlIsRefusedWithWindowsUnsupportedFeature) {
    connect();
    // vpcd refuses every control code: pcsc-lite's 0x8010001F is Windows' SCARD_E_UNEXPECTED, so
    // the bridge gives Windows' own code for "unsupported feature".
    const BYTE in[] = {0xFF, 0x00, 0x48, 0x00, 0x00};
    BYTE out[64];
    DWORD returned = 0;
    EXPECT_EQ(SCardControl(card_, SCARD_CTL_CODE(3500), in, sizeof in, out, sizeof out, &returned),
              static_cast<LONG>(0x80100022));
}

// pcsc-lite alone refuses a buffer over 264 bytes (SCARD_E_INSUFFICIENT_BUFFER) before it asks
// the reader; through the bridge a Windows-sized buffer reaches the reader, whose refusal comes
// back as Windows' SCARD_E_UNSUPPORTED_FEATURE.
TEST_F(Bridge, GetAttribTakesAnyBufferSize) {
    connect();
    std::vector<BYTE> big(1024);
    DWORD length = static_cast<DWORD>(big.size());
    EXPECT_EQ(SCardGetAttrib(card_, kAttrAtr, big.data(), &length), static_cast<LONG>(0x80100022));
    BYTE *allocated = nullptr;
    DWORD automatic = SCARD_AUTOALLOCATE;
    EXPECT_EQ(SCardGetAttrib(card_, kAttrAtr, reinterpret_cast<BYTE *>(&allocated), &automatic),
              static_cast<LONG>(0x80100022));
    EXPECT_EQ(allocated, nullptr);
}

TEST_F(Bridge, GetStatusChangeFillsEachRecordAndTimesOut) {
    SCARD_READERSTATEA states[2] = {};
    states[0].szReader = kReader0;
    states[1].szReader = kReader1;
    ASSERT_EQ(SCardGetStatusChangeA(context_, 0, states, 2), SCARD_S_SUCCESS);
    EXPECT_NE(states[0].dwEventState & SCARD_STATE_PRESENT, 0u);
    ASSERT_EQ(states[0].cbAtr, kPart3Atr.size());
    EXPECT_EQ(0, std::memcmp(states[0].rgbAtr, kPart3Atr.data(), states[0].cbAtr));
    EXPECT_NE(states[1].dwEventState & SCARD_STATE_EMPTY, 0u);
    EXPECT_EQ(states[1].cbAtr, 0u);

    // Nothing changes: the wait ends with a timeout.
    SCARD_READERSTATEW wide[1] = {};
    wide[0].szReader = L"Virtual PCD 00 01";
    wide[0].dwCurrentState = states[1].dwEventState & ~SCARD_STATE_CHANGED;
    EXPECT_EQ(SCardGetStatusChangeW(context_, 300, wide, 1), static_cast<LONG>(SCARD_E_TIMEOUT));
}

// ---- Driver: the stand-in driver's PC/SC backend, reader 00 00 ----

class Driver : public ::testing::Test {
protected:
    void TearDown() override {
        if (reader_ != nullptr) ZELTAx_A_Close(reader_);
    }
    void open() { ASSERT_EQ(ZELTAx_A_Open("pcsc:00 00", &reader_, error_, sizeof error_), 0) << error_; }
    // Re-selects until the card is back (bounded): what came back's status.
    Status select_until_back() {
        Status st = ZELTACORE_ERR_CARD_REMOVED;
        for (auto end = Clock::now() + std::chrono::seconds(5); st == ZELTACORE_ERR_CARD_REMOVED && Clock::now() < end;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            st = ZELTAx_A_SelectAgain(reader_, 0, 0);
        }
        return st;
    }
    ReaderInstance reader_ = nullptr;
    char error_[512] = {};
};

TEST_F(Driver, SevenFunctionsOnAFactoryCard) {
    open();
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    const uint8_t page[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader_, 0x04, page), 0);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0x10 + i);
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader_, 0x08, block), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(0, std::memcmp(data, page, 4));
    EXPECT_EQ(0, std::memcmp(data + 4, "\0\0\0\0", 4));
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
    std::array<uint8_t, 16> key{};
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(reader_, key.data()), 0);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, key.data()), 0);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), ULC_ERR_AUTH_REFUSED);
}

// zelta_vreader --drop-after 2 --return-after-ms 600
TEST_F(Driver, PulledMidWriteStopsTheCommandAndComesBack) {
    open();
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader_, 0x04, block), ZELTACORE_ERR_CARD_REMOVED);
    EXPECT_EQ(select_until_back(), 0);
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(0, std::memcmp(data, block, 8));  // the two pages written before it left
}

// zelta_vreader --silent-after 1: the card stays in the field and answers nothing. On Windows
// SCardStatus's state is one value; read as a mask it said "removed" here.
TEST_F(Driver, SilentCardIsNoAnswerNotARemovedCard) {
    open();
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    const auto start = Clock::now();
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // a bound, not a speed figure
}

// zelta_vreader --drop-after 1 --return-after-ms 600 --second-uid 04112233445566
TEST_F(Driver, AnotherCardPutBackIsRefused) {
    open();
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), ZELTACORE_ERR_CARD_REMOVED);
    EXPECT_EQ(select_until_back(), ZELTACORE_ERR_OTHER_CARD);
    const uint8_t page[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader_, 0x04, page), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), ZELTACORE_ERR_OTHER_CARD);
}

// A second program (this one again, --open-only) is refused while the first holds the card.
TEST_F(Driver, SecondProgramGetsReaderInUse) {
    open();
    char self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, self, sizeof self), 0u);
    std::string command = std::string("\"") + self + "\" --open-only";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    EXPECT_EQ(static_cast<Status>(code), ZELTACORE_ERR_READER_BUSY);
    // The first still holds a card that works.
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
}

}  // namespace

int main(int argc, char **argv) {
    // The second program of SecondProgramGetsReaderInUse: its open's status is its exit code.
    if (argc == 2 && std::strcmp(argv[1], "--open-only") == 0) {
        ReaderInstance r = nullptr;
        char error[256] = {};
        const Status st = ZELTAx_A_Open("pcsc:00 00", &r, error, sizeof error);
        if (r != nullptr) ZELTAx_A_Close(r);
        return st;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
