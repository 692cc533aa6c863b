// The real Windows zeltacore_ex.dll (reader table and PC/SC backend over winscard.dll), beside
// zelta_mifulc_ex.dll as an application ships them. Wine's winscard is a stub whose
// SCardEstablishContext fails: every PC/SC name must then give the named "no service" status and
// a sentence, and open nothing. The emulated card is not in this build and says so.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

struct OpenCase {
    const char *label;
    const char *name;
    Status status;
    const char *message_part;  // the error sentence must contain it
};

void PrintTo(const OpenCase &c, std::ostream *os) { *os << c.name; }

class OpenFails : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenFails, WithNamedStatusAndSentenceAndNoHandle) {
    const OpenCase &c = GetParam();
    ReaderInstance reader = reinterpret_cast<ReaderInstance>(uintptr_t{0x1235});  // must come back null
    char error[256];
    std::memset(error, 'x', sizeof error);
    EXPECT_EQ(ZELTAx_A_Open(c.name, &reader, error, sizeof error), c.status);
    EXPECT_EQ(reader, nullptr);
    ASSERT_NE(std::memchr(error, '\0', sizeof error), nullptr);
    EXPECT_NE(std::string(error).find(c.message_part), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    WineStubWinscard, OpenFails,
    ::testing::Values(
        OpenCase{.label = "FirstReader", .name = "pcsc", .status = ZELTACORE_ERR_NO_SERVICE,
                 .message_part = "PC/SC service is not running"},
        OpenCase{.label = "NamedReader", .name = "pcsc:ACS ACR122U", .status = ZELTACORE_ERR_NO_SERVICE,
                 .message_part = "PC/SC service is not running"},
        OpenCase{.label = "ForcedKind", .name = "pcsc:#part3", .status = ZELTACORE_ERR_NO_SERVICE,
                 .message_part = "PC/SC service is not running"},
        // The name is checked before the service is asked.
        OpenCase{.label = "UnknownKind", .name = "pcsc:X#nfc", .status = ZELTACORE_ERR_NAME,
                 .message_part = "unknown kind of reader"},
        OpenCase{.label = "EmulatedCard", .name = "emu", .status = ZELTACORE_ERR_NAME,
                 .message_part = "not available in this build"},
        OpenCase{.label = "EmulatedCardImage", .name = "emu:card.bin", .status = ZELTACORE_ERR_NAME,
                 .message_part = "not available in this build"},
        OpenCase{.label = "UnknownReader", .name = "usb", .status = ZELTACORE_ERR_NAME,
                 .message_part = "unknown reader 'usb' (known: emu (not in this build), pcsc"}),
    [](const ::testing::TestParamInfo<OpenCase> &info) { return std::string(info.param.label); });

TEST(RealDriver, IsTheOneBesideTheProgramAndImportsWinscard) {
    // bin/ holds the scripted test driver of the same name: this program must have loaded the
    // real one, from its own folder.
    char exe[MAX_PATH];
    char dll[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, sizeof exe), 0u);
    const HMODULE driver = GetModuleHandleA("zeltacore_ex.dll");
    ASSERT_NE(driver, nullptr);
    ASSERT_GT(GetModuleFileNameA(driver, dll, sizeof dll), 0u);
    const std::string e(exe), d(dll);
    EXPECT_EQ(e.substr(0, e.find_last_of("\\/")), d.substr(0, d.find_last_of("\\/")));
    // The scripted driver has no ZELTAx_A_Open; the real one loaded winscard.dll with it.
    EXPECT_NE(GetProcAddress(driver, "ZELTAx_A_Open"), nullptr);
    EXPECT_NE(GetModuleHandleA("winscard.dll"), nullptr);
}

TEST(RealDriver, RefusesHandlesItDidNotIssue) {
    uint8_t frame[3] = {0x30, 0x00, 0x00};
    uint8_t answer[18];
    uint16_t answer_len = sizeof answer;
    const auto stranger = reinterpret_cast<ReaderInstance>(uintptr_t{0x15});
    EXPECT_EQ(ZELTAx_A_Exchange(stranger, frame, sizeof frame, answer, &answer_len, ZELTACORE_OPT_CRC_A,
                                ZELTACORE_TIMEOUT_US),
              ZELTACORE_ERR_BAD_HANDLE);
    EXPECT_EQ(ZELTAx_A_SelectAgain(stranger, 0, 0), ZELTACORE_ERR_BAD_HANDLE);
    EXPECT_EQ(ZELTAx_A_Close(stranger), ZELTACORE_ERR_BAD_HANDLE);
    EXPECT_EQ(ZELTAx_A_Open(nullptr, nullptr, nullptr, 0), ZELTACORE_ERR_ARGUMENT);
}

TEST(RealDriver, CarriesTheLibrarysCallsThroughItsExports) {
    // The library DLL reaches the driver through its import of ZELTAx_A_Exchange: a handle the
    // driver never issued comes back as the driver's status, not a crash.
    uint8_t data[16] = {};
    EXPECT_EQ(ZELTAx_MifUlC_Read(reinterpret_cast<ReaderInstance>(uintptr_t{0x25}), 0, data),
              ZELTACORE_ERR_BAD_HANDLE);
}

}  // namespace
