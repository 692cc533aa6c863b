// Helpers for tests that use the library through the stand-in driver, as an application does:
// hex, a look at the card's raw memory, and a fixture with a fresh emulated card.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "card_layout.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"
#include "zeltacore_ex_test.h"

namespace e2e {

using Page = std::array<uint8_t, 4>;
using Block16 = std::array<uint8_t, 16>;

inline std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// The raw memory of `count` pages from `first`, read around the radio link.
inline std::vector<uint8_t> peek(ReaderInstance reader, uint8_t first, uint8_t count) {
    std::vector<uint8_t> out(static_cast<size_t>(count) * 4);
    EXPECT_EQ(ZELTAx_T_PeekPages(reader, first, count, out.data()), 0);
    return out;
}

inline Page peek_page(ReaderInstance reader, uint8_t page) {
    Page p{};
    EXPECT_EQ(ZELTAx_T_PeekPages(reader, page, 1, p.data()), 0);
    return p;
}

// A reader on a fresh factory card in memory.
class EmuReader : public ::testing::Test {
protected:
    void SetUp() override {
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open("emu", &reader, error, sizeof error), 0) << error;
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override {
        if (reader != nullptr) {
            EXPECT_EQ(ZELTAx_A_Close(reader), 0);
        }
    }
    Status write_page(uint8_t page, Page data) { return ZELTAx_MifUlC_Write4(reader, page, data.data()); }

    ReaderInstance reader = nullptr;
};

}  // namespace e2e
