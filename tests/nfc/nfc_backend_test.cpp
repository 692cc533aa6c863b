// The driver's libnfc backend through real libnfc (its pn532_uart driver) and zelta_vpn532, in
// process: the CRC flag around every select, the same card or none after a re-activation, a
// silent card, a card that leaves and comes back, and the claim on the device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vpn532_fixture.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using namespace std::chrono_literals;

const uint8_t kFactoryKey[16] = {0x49, 0x45, 0x4D, 0x4B, 0x41, 0x45, 0x52, 0x42,
                                 0x21, 0x4E, 0x41, 0x43, 0x55, 0x4F, 0x59, 0x46};

class NfcBackend : public ::testing::Test {
protected:
    void TearDown() override {
        for (ReaderInstance r : open_) ZELTAx_A_Close(r);
        chip_.stop();
        if (!log_.empty()) std::remove(log_.c_str());
    }
    void start(std::vector<std::string> args = {}) {
        log_ = ::testing::TempDir() + "zelta-nfc-backend-" + std::to_string(getpid()) + ".log";
        args.insert(args.end(), {"--log", log_});
        const std::string why = chip_.start(args);
        ASSERT_TRUE(why.empty()) << why;
    }
    Status open(ReaderInstance &r, std::string *error = nullptr) {
        char text[256] = "";
        const Status s = ZELTAx_A_Open(("nfc:" + chip_.connstring()).c_str(), &r, text, sizeof text);
        if (s == 0) open_.push_back(r);
        if (error != nullptr) *error = text;
        return s;
    }
    std::string log() const {
        std::ifstream in(log_);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    zelta_nfc_test::VPn532 chip_;
    std::string log_;
    std::vector<ReaderInstance> open_;
};

TEST_F(NfcBackend, ReadsAndAuthenticatesWithTheChipsCrcOffAfterEverySelect) {
    start();
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    uint8_t data[16];
    ASSERT_EQ(ZELTAx_MifUlC_Read(r, 0x00, data), ULC_OK);
    EXPECT_EQ(data[0], 0x04);
    // Each authentication re-selects; the chip turns its CRC back on each time.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ZELTAx_MifUlC_Authenticate(r, kFactoryKey), ULC_OK) << i;
    const uint8_t page[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(r, 0x10, page), ULC_OK);  // a 4-bit ACK
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x2C, data), ZELTACORE_NAK);  // key pages: a 4-bit NAK
    // Every frame went with the driver's own CRC_A, none with a second one from the chip.
    EXPECT_NE(log().find("> D4 42 30 00 02 A8"), std::string::npos) << log();
}

TEST_F(NfcBackend, NotAnUltralightIsRefusedAtOpen) {
    start({"--atqa", "0004", "--sak", "08"});
    ReaderInstance r = nullptr;
    std::string why;
    EXPECT_EQ(open(r, &why), ZELTACORE_ERR_NFC_NOT_ULTRALIGHT);
    EXPECT_NE(why.find("ATQA 00 04, SAK 08"), std::string::npos) << why;
}

TEST_F(NfcBackend, NamesThatDoNotOpenSayWhy) {
    struct Case {
        const char *name;
        Status status;
        const char *says;
    };
    const Case cases[] = {
        {"nfc:", ZELTACORE_ERR_NAME, "names no libnfc device"},
        {"nfc:pn532_uart:/dev/zelta-no-such-port", ZELTACORE_ERR_NFC_NO_DEVICE, "cannot open the device"},
    };
    for (const Case &c : cases) {
        ReaderInstance r = nullptr;
        char error[256] = "";
        EXPECT_EQ(ZELTAx_A_Open(c.name, &r, error, sizeof error), c.status) << c.name;
        EXPECT_NE(std::string(error).find(c.says), std::string::npos) << error;
        EXPECT_EQ(r, nullptr);
    }
}

TEST_F(NfcBackend, TheBareNameTakesLibnfcsDefaultDevice) {
    start();
    setenv("LIBNFC_DEFAULT_DEVICE", chip_.connstring().c_str(), 1);
    setenv("LIBNFC_AUTO_SCAN", "false", 1);
    ReaderInstance r = nullptr;
    char error[256] = "";
    ASSERT_EQ(ZELTAx_A_Open("nfc", &r, error, sizeof error), 0) << error;
    open_.push_back(r);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
}

TEST_F(NfcBackend, ASilentCardIsNoAnswer) {
    start({"--silent-after", "1"});
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ZELTACORE_ERR_NO_ANSWER);
}

TEST_F(NfcBackend, ACardThatLeavesIsRemovedUntilItComesBack) {
    start({"--drop-after", "1", "--return-after-ms", "300"});
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ZELTACORE_ERR_NO_ANSWER);
    EXPECT_EQ(ZELTAx_A_SelectAgain(r, 0, 0), ZELTACORE_ERR_CARD_REMOVED);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Status s = ZELTACORE_ERR_CARD_REMOVED;
    while (s == ZELTACORE_ERR_CARD_REMOVED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        s = ZELTAx_A_SelectAgain(r, 0, 0);
    }
    ASSERT_EQ(s, 0);
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
}

TEST_F(NfcBackend, AnotherCardPutBackGetsNothing) {
    start({"--drop-after", "1", "--return-after-ms", "200", "--return-uid", "04112233445566"});
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ZELTACORE_ERR_NO_ANSWER);  // the card left with this frame
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    Status s = ZELTAx_A_SelectAgain(r, 0, 0);
    while (s == ZELTACORE_ERR_CARD_REMOVED && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
        s = ZELTAx_A_SelectAgain(r, 0, 0);
    }
    EXPECT_EQ(s, ZELTACORE_ERR_OTHER_CARD);
    const size_t frames_before = log().size();
    const uint8_t page[4] = {9, 9, 9, 9};
    EXPECT_EQ(ZELTAx_MifUlC_Write4(r, 0x04, page), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(r, kFactoryKey), ZELTACORE_ERR_OTHER_CARD);
    EXPECT_EQ(log().substr(frames_before).find("> D4 42"), std::string::npos) << "a frame reached the other card";
}

TEST_F(NfcBackend, ASecondHolderIsRefusedAfterABoundedWaitAndTheFirstWorksOn) {
    start();
    ReaderInstance first = nullptr, second = nullptr;
    ASSERT_EQ(open(first), 0);
    const auto start_time = std::chrono::steady_clock::now();
    std::string why;
    EXPECT_EQ(open(second, &why), ZELTACORE_ERR_NFC_DEVICE_BUSY);
    EXPECT_NE(why.find("in use by another program"), std::string::npos) << why;
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 10s);  // a bound, not a speed figure
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(first, kFactoryKey), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Read(first, 0x04, data), ULC_OK);
    ASSERT_EQ(ZELTAx_A_Close(first), 0);
    open_.clear();
    EXPECT_EQ(open(second), 0) << "the device is free once the first holder closed it";
}

TEST_F(NfcBackend, ListsTheDeviceAndItsCard) {
    start();
    setenv("LIBNFC_DEFAULT_DEVICE", chip_.connstring().c_str(), 1);
    setenv("LIBNFC_AUTO_SCAN", "false", 1);
    ZeltacoreReaderInfo devices[4];
    uint32_t count = 0;
    char error[256] = "";
    ASSERT_EQ(ZELTAx_A_ListNfcDevices(devices, 4, &count, error, sizeof error), 0) << error;
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::string(devices[0].name), chip_.connstring());
    EXPECT_EQ(devices[0].slot, ZELTACORE_SLOT_CARD);
    EXPECT_EQ(devices[0].card, ZELTACORE_CARD_ULTRALIGHT);
    EXPECT_EQ(devices[0].kind, ZELTACORE_KIND_NFC);
    ASSERT_EQ(devices[0].uid_length, 7);
    EXPECT_EQ(devices[0].uid[0], 0x04);
    // Held by a reader: in use, and nothing sent to it.
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    ASSERT_EQ(ZELTAx_A_ListNfcDevices(devices, 4, &count, error, sizeof error), 0) << error;
    EXPECT_EQ(devices[0].slot, ZELTACORE_SLOT_IN_USE);
    uint8_t data[16];
    EXPECT_EQ(ZELTAx_MifUlC_Read(r, 0x04, data), ULC_OK);
}

// The files in the shared lock folders that a claim between programs once used for this device:
// any local user could create or hold them, and listing left one behind per device.
std::vector<std::string> shared_claim_files(const std::string &pty) {
    std::string name;
    for (char c : pty) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return {"/run/lock/zeltacore-nfc-" + name + ".lock", "/tmp/zeltacore-nfc-" + name + ".lock"};
}

TEST_F(NfcBackend, AUserWhoCannotOpenTheDeviceCannotHoldIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as another user";
    start();
    // Another user (nobody, who may not open the root-owned pty) holds whatever it can: the
    // shared claim files and, if it opened, the device.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        close(ready[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        std::vector<int> held;
        for (const std::string &path : shared_claim_files(chip_.pty())) {
            int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0644);
            if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW);
            if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) held.push_back(fd);
        }
        const int device = ::open(chip_.pty().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (device >= 0 && flock(device, LOCK_EX | LOCK_NB) == 0) held.push_back(device);
        const char held_count = static_cast<char>('0' + held.size());
        if (write(ready[1], &held_count, 1) != 1) _exit(4);
        pause();  // until the test stops it
        _exit(0);
    }
    close(ready[1]);
    char held = 0;
    const bool told = read(ready[0], &held, 1) == 1;
    close(ready[0]);
    ReaderInstance r = nullptr;
    std::string why;
    const Status opened = told ? open(r, &why) : -1;
    kill(other, SIGKILL);
    int status = 0;
    waitpid(other, &status, 0);
    ASSERT_TRUE(told) << "the other user's process stopped early";
    EXPECT_EQ(opened, 0) << why << " (the other user holds " << held << " claims)";
}

TEST_F(NfcBackend, ListingAndOpeningLeaveNoFileBehind) {
    start();
    setenv("LIBNFC_DEFAULT_DEVICE", chip_.connstring().c_str(), 1);
    setenv("LIBNFC_AUTO_SCAN", "false", 1);
    // Left by an earlier build of this driver for a pty of the same number.
    for (const std::string &path : shared_claim_files(chip_.pty())) std::remove(path.c_str());
    ZeltacoreReaderInfo devices[4];
    uint32_t count = 0;
    char error[256] = "";
    ASSERT_EQ(ZELTAx_A_ListNfcDevices(devices, 4, &count, error, sizeof error), 0) << error;
    ReaderInstance r = nullptr;
    ASSERT_EQ(open(r), 0);
    for (const std::string &path : shared_claim_files(chip_.pty())) {
        EXPECT_NE(access(path.c_str(), F_OK), 0) << path << " is left behind";
    }
}

}  // namespace
