// A four-page Write and a ChangeKey, with a fault injected on each of their four pages in turn,
// through the shared library, the stand-in driver and its emulated card. Each fault must give
// its status, stop the command at that page with nothing sent after it, and leave the card with
// the pages before it written, the failing page as the fault left it, and every other page as
// it was. With a card image file, the file must say the same after the reader is gone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "emu_reader.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace {

using Memory = std::array<uint8_t, 192>;

struct Fault {
    const char *name;
    int kind;
    Status injected = 0;  // for ZELTACORE_FAULT_STATUS
    Status expected;      // what the command returns
    bool stored;          // the card holds the failing page's new data afterwards
};

const Fault kFaults[] = {
    // The card stored the page and acknowledged it; the ACK never arrived.
    {.name = "LostAnswer", .kind = ZELTACORE_FAULT_NO_ANSWER, .expected = ZELTACORE_ERR_NO_ANSWER, .stored = true},
    // The ACK arrived garbled: the reader cannot tell it from noise.
    {.name = "CorruptedCrc", .kind = ZELTACORE_FAULT_BAD_CRC, .expected = ZELTACORE_ERR_CRC, .stored = true},
    // One byte and no CRC_A: the library's length check refuses it.
    {.name = "CutAnswer", .kind = ZELTACORE_FAULT_CUT_ANSWER, .expected = ULC_ERR_LENGTH, .stored = true},
    {.name = "PowerLostAfterStore", .kind = ZELTACORE_FAULT_POWER_LOST_STORED, .expected = ZELTACORE_ERR_NO_ANSWER,
     .stored = true},
    {.name = "PowerLostBeforeStore", .kind = ZELTACORE_FAULT_POWER_LOST_UNSTORED, .expected = ZELTACORE_ERR_NO_ANSWER,
     .stored = false},
    // The reader gives up before the frame reaches the card; its status comes back unchanged.
    {.name = "DriverStatus", .kind = ZELTACORE_FAULT_STATUS, .injected = ZELTACORE_ERR_NO_CARD,
     .expected = ZELTACORE_ERR_NO_CARD, .stored = false},
};

enum class Command { kWrite, kChangeKey };
enum class Backing { kMemory, kImageFile };

// Short names in the test list instead of raw bytes.
void PrintTo(const Fault &f, std::ostream *os) { *os << f.name; }
void PrintTo(Command c, std::ostream *os) { *os << (c == Command::kWrite ? "Write" : "ChangeKey"); }
void PrintTo(Backing b, std::ostream *os) { *os << (b == Backing::kMemory ? "memory" : "image file"); }

constexpr uint8_t kWriteFirstPage = 0x10;
constexpr uint8_t kKeyFirstPage = card_layout::kPageKey;
const std::array<uint8_t, 16> kNewData = {0x11, 0x12, 0x13, 0x14, 0x21, 0x22, 0x23, 0x24,
                                          0x31, 0x32, 0x33, 0x34, 0x41, 0x42, 0x43, 0x44};
const std::array<uint8_t, 16> kNewKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                         0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// What ChangeKey puts in pages 0x2C..0x2F: each half of the key byte-reversed.
std::array<uint8_t, 16> key_pages(const std::array<uint8_t, 16> &key) {
    std::array<uint8_t, 16> image{};
    for (size_t i = 0; i < 8; ++i) {
        image[i] = key[7 - i];
        image[8 + i] = key[15 - i];
    }
    return image;
}

class FaultOnPage : public ::testing::TestWithParam<std::tuple<Command, int, Fault, Backing>> {
protected:
    void SetUp() override {
        std::string name = "emu";
        if (std::get<3>(GetParam()) == Backing::kImageFile) {
            char folder[] = "/tmp/ulc_fault_XXXXXX";
            ASSERT_NE(mkdtemp(folder), nullptr);
            folder_ = folder;
            image_ = folder_ + "/card.img";
            name = "emu:" + image_;
        }
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open(name.c_str(), &reader_, error, sizeof error), 0) << error;
        // Old content that differs from the new in every byte of the four pages.
        for (uint8_t p = 0; p < 4; ++p) {
            const uint8_t old[4] = {0xE0, 0xE1, 0xE2, static_cast<uint8_t>(0xE3 + p)};
            ASSERT_EQ(ZELTAx_MifUlC_Write4(reader_, static_cast<uint8_t>(kWriteFirstPage + p), old), ULC_OK);
        }
    }
    void TearDown() override {
        if (reader_ != nullptr) ZELTAx_A_Close(reader_);
        if (!image_.empty()) {
            std::remove(image_.c_str());
            rmdir(folder_.c_str());
        }
    }
    Memory peek_all() {
        Memory m{};
        EXPECT_EQ(ZELTAx_T_PeekPages(reader_, 0, 48, m.data()), 0);
        return m;
    }

    ReaderInstance reader_ = nullptr;
    std::string folder_, image_;
};

TEST_P(FaultOnPage, StopsThereAndLeavesTheCardAsTheFaultLeftIt) {
    const auto &[command, failing, fault, backing] = GetParam();
    const uint8_t first = command == Command::kWrite ? kWriteFirstPage : kKeyFirstPage;
    const std::array<uint8_t, 16> incoming = command == Command::kWrite ? kNewData : key_pages(kNewKey);
    const Memory before = peek_all();
    const uint32_t exchanges_before = ZELTAx_T_ExchangeCount(reader_);

    ASSERT_EQ(ZELTAx_T_InjectFault(reader_, fault.kind, static_cast<uint32_t>(failing) + 1, fault.injected), 0);
    const Status st = command == Command::kWrite ? ZELTAx_MifUlC_Write(reader_, first, kNewData.data())
                                                 : ZELTAx_MifUlC_ChangeKey(reader_, kNewKey.data());

    EXPECT_EQ(st, fault.expected);
    EXPECT_EQ(ZELTAx_T_ExchangeCount(reader_) - exchanges_before, static_cast<uint32_t>(failing) + 1)
        << "frames were sent after the failing page";

    Memory expected = before;
    for (int k = 0; k < 4; ++k) {
        if (k < failing || (k == failing && fault.stored)) {
            std::memcpy(expected.data() + (first + k) * 4, incoming.data() + 4 * k, 4);
        }
    }
    const Memory after = peek_all();
    for (int p = 0; p < 48; ++p) {
        EXPECT_EQ(std::memcmp(after.data() + p * 4, expected.data() + p * 4, 4), 0) << "page " << p;
    }

    if (backing == Backing::kImageFile) {
        // The image on disk is the card: reopened, it holds exactly what the card held.
        ASSERT_EQ(ZELTAx_A_Close(reader_), 0);
        reader_ = nullptr;
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open(("emu:" + image_).c_str(), &reader_, error, sizeof error), 0) << error;
        EXPECT_EQ(peek_all(), expected);
    }
}

std::string case_name(const ::testing::TestParamInfo<FaultOnPage::ParamType> &info) {
    const auto &[command, failing, fault, backing] = info.param;
    return std::string(command == Command::kWrite ? "Write" : "ChangeKey") + "Page" + std::to_string(failing) +
           fault.name + (backing == Backing::kMemory ? "" : "ImageFile");
}

INSTANTIATE_TEST_SUITE_P(EveryPageEveryFault, FaultOnPage,
                         ::testing::Combine(::testing::Values(Command::kWrite, Command::kChangeKey),
                                            ::testing::Range(0, 4), ::testing::ValuesIn(kFaults),
                                            ::testing::Values(Backing::kMemory, Backing::kImageFile)),
                         case_name);

// After a ChangeKey cut short, the card authenticates with neither key until the application
// finishes the change; writing the rest of the key then makes the new key work.
class InterruptedKeyChange : public e2e::FreshCardReader {};

TEST_F(InterruptedKeyChange, MixedKeyUntilTheChangeIsRepeated) {
    const std::array<uint8_t, 16> factory = card_layout::kFactoryKey;
    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, factory.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_T_InjectFault(reader, ZELTACORE_FAULT_POWER_LOST_UNSTORED, 3, 0), 0);
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, kNewKey.data()), ZELTACORE_ERR_NO_ANSWER);
    // New K1, old K2 on the card: neither whole key is the card's key.
    EXPECT_NE(ZELTAx_MifUlC_Authenticate(reader, factory.data()), ULC_OK);
    EXPECT_NE(ZELTAx_MifUlC_Authenticate(reader, kNewKey.data()), ULC_OK);
    std::array<uint8_t, 16> mixed = kNewKey;
    std::memcpy(mixed.data() + 8, factory.data() + 8, 8);
    ASSERT_EQ(ZELTAx_MifUlC_Authenticate(reader, mixed.data()), ULC_OK);
    ASSERT_EQ(ZELTAx_MifUlC_ChangeKey(reader, kNewKey.data()), ULC_OK);
    EXPECT_EQ(ZELTAx_MifUlC_Authenticate(reader, kNewKey.data()), ULC_OK);
}

}  // namespace
