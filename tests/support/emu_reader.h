// Helpers for tests that use the library through the stand-in driver, as an application does:
// hex, a look at the card's raw memory, and a fixture with a fresh factory card.
//
// The fixture's reader is $ZELTA_E2E_READER, else "emu" (a fresh emulated card in memory). With
// a PC/SC name such as "pcsc:Virtual PCD 00 00#acr122" each test starts its own zelta_vreader
// with a fresh factory card in its field (vreader_fixture.h) and stops it by its PID afterwards;
// the kind of reader it plays is the name's "#acr122" or "#part3", else $ZELTA_E2E_KIND. Such a
// program is built with ZELTA_E2E_PCSC and runs inside scripts/test-pcsc.sh's namespace; elsewhere
// it skips (fails when $ZELTA_PCSC_REQUIRED is 1). With "nfc" each test starts its own virtual
// PN532 on a pty (vpn532_fixture.h), reached through real libnfc; built with ZELTA_E2E_NFC.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <unistd.h>

#ifdef ZELTA_E2E_PCSC
#include "vreader_fixture.h"
#endif
#ifdef ZELTA_E2E_NFC
#include "vpn532_fixture.h"
#endif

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

inline std::string reader_name() {
    const char *name = std::getenv("ZELTA_E2E_READER");
    return name != nullptr && *name != '\0' ? name : "emu";
}

// A reader on a fresh factory card: the emulated card in memory, or a virtual PC/SC reader's.
class FreshCardReader : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = reader_name();
        if (name.rfind("pcsc", 0) == 0) {
            start_virtual_card(name);
            if (IsSkipped() || HasFatalFailure()) return;
        }
        if (name == "nfc") {
            start_virtual_pn532();
            if (HasFatalFailure()) return;
        }
        char error[256] = "";
        ASSERT_EQ(ZELTAx_A_Open(name.c_str(), &reader, error, sizeof error), 0) << name << ": " << error;
        ASSERT_NE(reader, nullptr);
    }
    void TearDown() override {
        if (reader != nullptr) {
            EXPECT_EQ(ZELTAx_A_Close(reader), 0);
            reader = nullptr;
        }
#ifdef ZELTA_E2E_NFC
        vpn532_.stop();
#endif
#ifdef ZELTA_E2E_PCSC
        vreader_.stop();
        if (context_ != 0) SCardReleaseContext(context_);
        context_ = 0;
#endif
        if (!state_path_.empty()) {
            std::remove(state_path_.c_str());
            std::remove((state_path_ + ".tmp").c_str());
        }
    }
    Status write_page(uint8_t page, Page data) { return ZELTAx_MifUlC_Write4(reader, page, data.data()); }

    // The raw memory of `count` pages from `first`, read around the radio link: the emulated
    // card's own, or what the virtual reader's card holds (its state file, current once a call
    // of the library has returned).
    std::vector<uint8_t> card_pages(uint8_t first, uint8_t count) {
        std::vector<uint8_t> out(static_cast<size_t>(count) * 4);
        if (state_path_.empty()) {
            EXPECT_EQ(ZELTAx_T_PeekPages(reader, first, count, out.data()), 0);
            return out;
        }
        const std::vector<uint8_t> state = read_state();
        if (state.size() < card_layout::kImageSize || first + count > card_layout::kPageCount) {
            ADD_FAILURE() << "no card memory in " << state_path_ << " for pages " << int(first) << "+" << int(count);
            return out;
        }
        std::copy(state.begin() + first * 4, state.begin() + (first + count) * 4, out.begin());
        return out;
    }
    Page card_page(uint8_t page) {
        const std::vector<uint8_t> bytes = card_pages(page, 1);
        return {bytes[0], bytes[1], bytes[2], bytes[3]};
    }
    // The RndA the card found in the last second authentication frame; false before one.
    bool card_rnd_a(uint8_t out[8]) {
        if (state_path_.empty()) return ZELTAx_T_LastRndA(reader, out) == 0;
        const std::vector<uint8_t> state = read_state();
        if (state.size() < card_layout::kImageSize + 8) return false;
        std::copy(state.begin() + card_layout::kImageSize, state.begin() + card_layout::kImageSize + 8, out);
        return true;
    }

    ReaderInstance reader = nullptr;

private:
    std::vector<uint8_t> read_state() const {
        std::ifstream in(state_path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    void start_virtual_card(const std::string &name) {
#ifdef ZELTA_E2E_PCSC
        if (std::getenv("ZELTA_PCSC_NETNS") == nullptr) {
            if (zelta_pcsc_test::pcsc_required()) FAIL() << "no PC/SC test namespace";
            GTEST_SKIP() << name << ": runs through scripts/test-pcsc.sh";
        }
        std::string kind;
        if (const size_t hash = name.rfind('#'); hash != std::string::npos) kind = name.substr(hash + 1);
        if (kind.empty() && std::getenv("ZELTA_E2E_KIND") != nullptr) kind = std::getenv("ZELTA_E2E_KIND");
        ASSERT_TRUE(kind == "acr122" || kind == "part3") << "which kind of reader to play for " << name
                                                          << "? Name #acr122 or #part3, or set ZELTA_E2E_KIND";
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_), SCARD_S_SUCCESS)
            << "no pcscd reachable";
        state_path_ = ::testing::TempDir() + "zelta-e2e-" + std::to_string(getpid()) + ".state";
        const std::string why = vreader_.start(context_, {"--kind", kind, "--state", state_path_});
        ASSERT_TRUE(why.empty()) << why;
#else
        FAIL() << name << ": this test program was built without the PC/SC virtual reader (ZELTA_E2E_PCSC)";
#endif
    }

    // "nfc": a virtual PN532 on a pty with a fresh factory card, reached through real libnfc as
    // the device that libnfc's configuration names (LIBNFC_DEFAULT_DEVICE).
    void start_virtual_pn532() {
#ifdef ZELTA_E2E_NFC
        state_path_ = ::testing::TempDir() + "zelta-e2e-nfc-" + std::to_string(getpid()) + ".state";
        const std::string why = vpn532_.start({"--state", state_path_});
        ASSERT_TRUE(why.empty()) << why;
        setenv("LIBNFC_DEFAULT_DEVICE", vpn532_.connstring().c_str(), 1);
        setenv("LIBNFC_AUTO_SCAN", "false", 1);
#else
        FAIL() << "this test program was built without the virtual PN532 (ZELTA_E2E_NFC)";
#endif
    }

    std::string state_path_;  // empty on the emulated card
#ifdef ZELTA_E2E_PCSC
    SCARDCONTEXT context_ = 0;
    zelta_pcsc_test::VReader vreader_;
#endif
#ifdef ZELTA_E2E_NFC
    zelta_nfc_test::VPn532 vpn532_;
#endif
};

}  // namespace e2e
