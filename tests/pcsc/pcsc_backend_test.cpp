// The driver's PC/SC backend through a real pcscd, with zelta_vreader playing either kind of
// reader in front of the emulated card: reader names, the seven functions, ACK and NAK, faults,
// two programs on one reader, and no service at all.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <array>
#include <memory>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu_card.h"
#include "split_example.h"
#include "vreader_fixture.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr const char *kReader0 = "Virtual PCD 00 00";  // its card connects on port 35963
constexpr const char *kReader1 = "Virtual PCD 00 01";  // and this one's on 35964
constexpr auto kCardWait = std::chrono::seconds(5);
const std::array<uint8_t, 16> kFactoryKey = zeltacore_emu::EmuCard::kFactoryKey;

// A second program that only opens a reader: the test binary run again with this variable set.
// It exits with the negated status, so the first program reads "reader in use" from it.
const bool kSecondOpener = [] {
    const char *name = std::getenv("ZELTA_PCSC_OPEN_ONLY");
    if (name == nullptr) return false;
    ReaderInstance r = nullptr;
    char error[256];
    const Status st = ZELTAx_A_Open(name, &r, error, sizeof error);
    if (st == 0) ZELTAx_A_Close(r);
    std::_Exit(-st & 0xFF);
}();

class PcscTest : public ::testing::Test {
protected:
    void SetUp() override {
        SCARDCONTEXT ctx = 0;
        const LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &ctx);
        if (rv != SCARD_S_SUCCESS) {
            if (zelta_pcsc_test::pcsc_required()) FAIL() << "no pcscd reachable";
            GTEST_SKIP() << "no pcscd reachable (scripts/test-pcsc.sh runs these tests)";
        }
        context_ = ctx;
    }
    void TearDown() override {
        if (reader_ != nullptr) ZELTAx_A_Close(reader_);
        cards_.clear();  // each virtual reader stopped by its PID, its reader left empty
        if (context_ != 0) SCardReleaseContext(context_);
    }

    // Starts a virtual reader's card with these options and waits until pcscd sees it.
    void insert(const std::vector<std::string> &options, const char *reader = kReader0) {
        auto card = std::make_unique<zelta_pcsc_test::VReader>();
        const int port = std::string(reader) == kReader1 ? zelta_pcsc_test::kPortSecond : zelta_pcsc_test::kPortFirst;
        const std::string failed = card->start(context_, options, port);
        cards_.push_back(std::move(card));
        ASSERT_EQ(failed, "");
    }
    Status open(const std::string &name) {
        error_[0] = '\0';
        return ZELTAx_A_Open(name.c_str(), &reader_, error_, sizeof error_);
    }
    // One raw frame: `payload`, two bytes for CRC_A, the answer into `answer` (capacity `capacity`).
    Status exchange(Bytes payload, Bytes &answer, uint16_t capacity = 64) {
        payload.resize(payload.size() + 2);
        answer.assign(capacity, 0);
        uint16_t length = capacity;
        const Status st = ZELTAx_A_Exchange(reader_, payload.data(), static_cast<uint16_t>(payload.size()), answer.data(),
                                            &length, ZELTACORE_OPT_CRC_A, ZELTACORE_TIMEOUT_US);
        if (st == 0) answer.resize(length);
        return st;
    }

    ReaderInstance reader_ = nullptr;
    char error_[512] = {};
    SCARDCONTEXT context_ = 0;
    std::vector<std::unique_ptr<zelta_pcsc_test::VReader>> cards_;
};

// ---- Reader names (the kind makes no difference here) ----

struct NameCase {
    const char *name;
    const char *open;
    Status status;
    const char *says;  // a part of the message
};
void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }

class ReaderNames : public PcscTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ReaderNames, OpenFindsTheReaderOrSaysWhyNot) {
    const NameCase &c = GetParam();
    insert({"--kind", "part3"});
    EXPECT_EQ(open(c.open), c.status) << error_;
    EXPECT_NE(std::string(error_).find(c.says), std::string::npos) << error_;
    EXPECT_EQ(reader_ != nullptr, c.status == 0);
}

INSTANTIATE_TEST_SUITE_P(
    Pcsc, ReaderNames,
    ::testing::Values(NameCase{.name = "FirstWithCard", .open = "pcsc", .status = 0, .says = ""},
                      NameCase{.name = "Exact", .open = "pcsc:Virtual PCD 00 00", .status = 0, .says = ""},
                      NameCase{.name = "Substring", .open = "pcsc:PCD 00 00", .status = 0, .says = ""},
                      NameCase{.name = "ForcedKind", .open = "pcsc:00 00#part3", .status = 0, .says = ""},
                      NameCase{.name = "Ambiguous", .open = "pcsc:Virtual", .status = ZELTACORE_ERR_NAME, .says = "several"},
                      NameCase{.name = "NoSuchReader", .open = "pcsc:Nowhere", .status = ZELTACORE_ERR_NO_READER, .says = "Nowhere"},
                      NameCase{.name = "NoCard", .open = "pcsc:00 01", .status = ZELTACORE_ERR_NO_CARD, .says = "no card"},
                      NameCase{.name = "UnknownKind", .open = "pcsc:00 00#usb", .status = ZELTACORE_ERR_NAME, .says = "#acr122"}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- Both kinds of reader ----

class BothKinds : public PcscTest, public ::testing::WithParamInterface<const char *> {
protected:
    std::vector<std::string> kind() const { return {"--kind", GetParam()}; }
    void open_card(std::vector<std::string> extra = {}) {
        auto options = kind();
        options.insert(options.end(), extra.begin(), extra.end());
        insert(options);
        ASSERT_EQ(open("pcsc:00 00"), 0) << error_;
    }
};

TEST_P(BothKinds, NotAnUltralightIsRefusedAtOpen) {
    auto options = kind();
    options.insert(options.end(), {"--card-name", "0001"});
    insert(options);
    EXPECT_EQ(open("pcsc:00 00"), ZELTACORE_ERR_NOT_ULTRALIGHT) << error_;
    EXPECT_NE(std::string(error_).find("not a MIFARE Ultralight"), std::string::npos) << error_;
    EXPECT_EQ(reader_, nullptr);
}

TEST_P(BothKinds, SevenFunctionsOnAFactoryCard) {
    open_card();
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    const uint8_t page[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader_, 0x04, page), 0);
    uint8_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = static_cast<uint8_t>(0x10 + i);
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader_, 0x08, block), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(0, std::memcmp(data, page, 4));
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x08, data), 0);
    EXPECT_EQ(0, std::memcmp(data, block, 16));

    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
    const uint8_t rnd_a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(split_authenticate(reader_, kFactoryKey.data(), rnd_a), 0);

    std::array<uint8_t, 16> key{};
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(reader_, key.data()), 0);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, key.data()), 0);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), ULC_ERR_AUTH_REFUSED);
}

TEST_P(BothKinds, AnswersKeepTheLibrarysContract) {
    open_card();
    Bytes answer;
    // READ: 16 bytes and a valid CRC_A, as on the emulated card.
    ASSERT_EQ(exchange({0x30, 0x00}, answer), 0);
    ASSERT_EQ(answer.size(), 18u);
    EXPECT_TRUE(card_crc::crc_a_ok(answer));
    EXPECT_EQ(exchange({0x30, 0x00}, answer, 10), ZELTACORE_ERR_OVERFLOW);
    // WRITE to a user page: 4-bit ACK; to a page past the card: NAK, then silence until selected.
    EXPECT_EQ(exchange({0xA2, 0x05, 1, 2, 3, 4}, answer), ZELTACORE_ACK);
    EXPECT_EQ(exchange({0xA2, 0x31, 1, 2, 3, 4}, answer), ZELTACORE_NAK);
    EXPECT_EQ(exchange({0x30, 0x00}, answer), ZELTACORE_ERR_NO_ANSWER);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    EXPECT_EQ(exchange({0x30, 0x04}, answer), 0);
    EXPECT_EQ(answer[4], 1);
}

TEST_P(BothKinds, CardRemovedMidWriteStopsTheCommandAndComesBack) {
    open_card({"--drop-after", "2", "--return-after-ms", "600"});
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EXPECT_EQ(ZELTAx_MifUlC_Write(reader_, 0x04, block), ZELTACORE_ERR_CARD_REMOVED);
    Status st = ZELTACORE_ERR_CARD_REMOVED;
    for (auto deadline = Clock::now() + kCardWait; st != 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st = ZELTAx_A_SelectAgain(reader_, 0, 0);
    }
    ASSERT_EQ(st, 0);
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(0, std::memcmp(data, block, 8));  // the two pages before the card left
}

TEST_P(BothKinds, CardRemovedMidChangeKeyStopsTheCommand) {
    open_card({"--drop-after", "2"});
    std::array<uint8_t, 16> key{};
    EXPECT_EQ(ZELTAx_MifUlC_ChangeKey(reader_, key.data()), ZELTACORE_ERR_CARD_REMOVED);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), ZELTACORE_ERR_CARD_REMOVED);
    EXPECT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), ZELTACORE_ERR_CARD_REMOVED);
}

TEST_P(BothKinds, SilentCardIsNoAnswer) {
    open_card({"--silent-after", "1"});
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    const auto start = Clock::now();
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // a bound, not a speed figure
}

TEST_P(BothKinds, SlowReaderStillWorks) {
    open_card({"--delay-ms", "40"});
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
}

TEST_P(BothKinds, SecondProgramGetsReaderInUse) {
    open_card();
    std::string self = "/proc/self/exe";
    std::string env = "ZELTA_PCSC_OPEN_ONLY=pcsc:00 00";
    std::vector<char *> envp = {env.data()};
    for (char **e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    char *argv[] = {self.data(), nullptr};
    pid_t pid = -1;
    const auto start = Clock::now();
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    const auto deadline = start + std::chrono::seconds(15);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the second opener did not give up within the bound";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), -ZELTACORE_ERR_READER_BUSY);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));  // it waited before giving up
    // The first program's card still works: nothing slipped in between.
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
}

// A card pulled, and another one with another UID put back: the reconnection finds it out
// before anything is sent to it, and stays refused until the first card is back.
TEST_P(BothKinds, AnotherCardAfterARemovalIsRefused) {
    open_card({"--drop-after", "1", "--return-after-ms", "600", "--second-uid", "04112233445566"});
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x04, data), ZELTACORE_ERR_CARD_REMOVED);
    Status st = ZELTACORE_ERR_CARD_REMOVED;
    for (auto deadline = Clock::now() + kCardWait; st == ZELTACORE_ERR_CARD_REMOVED && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st = ZELTAx_A_SelectAgain(reader_, 0, 0);
    }
    EXPECT_EQ(st, ZELTACORE_ERR_OTHER_CARD);
    Bytes answer;
    EXPECT_EQ(exchange({0x30, 0x04}, answer), ZELTACORE_ERR_OTHER_CARD);
    const uint8_t page[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(reader_, 0x04, page), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), ZELTACORE_ERR_OTHER_CARD);
}

// The PN532's firmware turns the receive-CRC check back on at every activation: the driver turns
// it off after each one (open, re-selection, reconnection), so answers keep their CRC_A.
TEST_P(BothKinds, EveryActivationLeavesAnswersWithTheirCrc) {
    open_card({"--drop-after", "3", "--return-after-ms", "600"});
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
    ASSERT_EQ(ZELTAx_A_SelectAgain(reader_, 0, 0), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);  // the third frame: the card leaves
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), ZELTACORE_ERR_CARD_REMOVED);
    Status st = ZELTACORE_ERR_CARD_REMOVED;
    for (auto deadline = Clock::now() + kCardWait; st != 0 && Clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        st = ZELTAx_A_SelectAgain(reader_, 0, 0);
    }
    ASSERT_EQ(st, 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
}

INSTANTIATE_TEST_SUITE_P(Pcsc, BothKinds, ::testing::Values("acr122", "part3"),
                         [](const auto &info) { return std::string(info.param); });

// The ACR122U-class reader's own receive mode (CIU_RxMode, 0x80 as the model starts) is back
// after close: also when the card left and came back, with or without a re-selection since.
class Acr122Register : public PcscTest, public ::testing::WithParamInterface<int> {
protected:
    // CIU_RxMode as a program that connects next finds it.
    Bytes rx_mode() {
        SCARDHANDLE card = 0;
        DWORD protocol = 0;
        Bytes r;
        if (SCardConnect(context_, kReader0, SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card,
                         &protocol) != SCARD_S_SUCCESS) {
            return r;
        }
        const Bytes read = {0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x06, 0x63, 0x03};
        uint8_t buffer[64];
        DWORD length = sizeof buffer;
        if (SCardTransmit(card, protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1, read.data(), read.size(),
                          nullptr, buffer, &length) == SCARD_S_SUCCESS) {
            r.assign(buffer, buffer + length);
        }
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        return r;
    }
};

TEST_P(Acr122Register, IsRestoredAtClose) {
    const int removal = GetParam();  // 0: none; 1: lost, back, selected again; 2: lost, back, closed at once
    if (removal == 0) insert({"--kind", "acr122"});
    else insert({"--kind", "acr122", "--drop-after", "1", "--return-after-ms", "800"});
    ASSERT_EQ(open("pcsc:00 00"), 0) << error_;
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
    if (removal != 0) {
        EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), ZELTACORE_ERR_CARD_REMOVED);
        ASSERT_TRUE(zelta_pcsc_test::wait_card(context_, kReader0, true, std::chrono::milliseconds(5000)));
        if (removal == 1) {
            Status st = ZELTACORE_ERR_CARD_REMOVED;
            for (auto deadline = Clock::now() + kCardWait; st != 0 && Clock::now() < deadline;) {
                st = ZELTAx_A_SelectAgain(reader_, 0, 0);
                if (st != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ASSERT_EQ(st, 0);
            ASSERT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
        }
    }
    ASSERT_EQ(ZELTAx_A_Close(reader_), 0);
    reader_ = nullptr;
    EXPECT_EQ(rx_mode(), (Bytes{0xD5, 0x07, 0x80, 0x90, 0x00}));
}

INSTANTIATE_TEST_SUITE_P(Pcsc, Acr122Register, ::testing::Values(0, 1, 2), [](const auto &info) {
    return std::string(info.param == 0 ? "NoRemoval" : info.param == 1 ? "CardBackAndSelected" : "CardBackNotSelected");
});


class OldFirmware : public PcscTest {};
TEST_F(OldFirmware, SixtyOneLlAndGetResponse) {
    insert({"--kind", "acr122", "--old-firmware"});
    ASSERT_EQ(open("pcsc:00 00"), 0) << error_;
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader_, kFactoryKey.data()), 0);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(reader_, 0x00, data), 0);
}

// No pcscd behind the socket: runs anywhere, no reader needed.
TEST(PcscNoService, OpenSaysTheServiceIsNotRunning) {
    setenv("PCSCLITE_CSOCK_NAME", "/nonexistent/zelta-no-pcscd/pcscd.comm", 1);
    ReaderInstance r = nullptr;
    char error[256] = {};
    EXPECT_EQ(ZELTAx_A_Open("pcsc", &r, error, sizeof error), ZELTACORE_ERR_NO_SERVICE);
    EXPECT_NE(std::string(error).find("PC/SC service is not running"), std::string::npos) << error;
    EXPECT_EQ(r, nullptr);
}

}  // namespace
