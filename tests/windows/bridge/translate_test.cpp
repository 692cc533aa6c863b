// The winscard bridge's value translations (translate.h) against the two services' published
// values: Microsoft's winscard documents and winsmcrd.h on one side, pcsc-lite's pcsclite.h and
// reader.h on the other. Runs on the host; the bridge's struct and string work is tested under
// Wine against pcscd (pcsc_bridge_test.cpp).
#include "translate.h"

#include <gtest/gtest.h>

namespace {

struct StateCase {
    const char *name;
    uint64_t lite;
    uint64_t lite_protocol;
    uint32_t win;
};

TEST(BridgeTranslate, StateMaskBecomesOneWindowsValue) {
    const StateCase cases[] = {
        {.name = "absent", .lite = 0x0002, .lite_protocol = 0, .win = kWinAbsent},
        {.name = "absent, event counter", .lite = 0x30002, .lite_protocol = 0, .win = kWinAbsent},
        {.name = "present only", .lite = 0x0004, .lite_protocol = 0, .win = kWinPresent},
        {.name = "swallowed", .lite = 0x000C, .lite_protocol = 0, .win = kWinSwallowed},
        {.name = "powered", .lite = 0x0014, .lite_protocol = 0, .win = kWinPowered},
        {.name = "negotiable, no protocol", .lite = 0x0034, .lite_protocol = 0, .win = kWinNegotiable},
        // pcsc-lite keeps NEGOTIABLE with a protocol active: Windows says SPECIFIC.
        {.name = "negotiable, T=1 active, counter 5", .lite = 0x50034, .lite_protocol = 2, .win = kWinSpecific},
        {.name = "specific", .lite = 0x0054, .lite_protocol = 2, .win = kWinSpecific},
        {.name = "unknown", .lite = 0x0001, .lite_protocol = 0, .win = kWinUnknown},
        {.name = "nothing", .lite = 0, .lite_protocol = 0, .win = kWinUnknown},
    };
    for (const auto &c : cases) EXPECT_EQ(bridge_state_to_win(c.lite, c.lite_protocol), c.win) << c.name;
}

TEST(BridgeTranslate, ProtocolNumbersBothWays) {
    EXPECT_EQ(bridge_protocol_to_lite(kWinT0), 1u);
    EXPECT_EQ(bridge_protocol_to_lite(kWinT1), 2u);
    EXPECT_EQ(bridge_protocol_to_lite(kWinT0 | kWinT1), 3u);
    EXPECT_EQ(bridge_protocol_to_lite(kWinRaw), 4u);
    EXPECT_EQ(bridge_protocol_to_lite(kWinDefault), 3u);  // Windows' DEFAULT: T=0 or T=1
    EXPECT_EQ(bridge_protocol_to_lite(0), 0u);            // UNDEFINED / OPTIMAL
    EXPECT_EQ(bridge_protocol_to_win(1), kWinT0);
    EXPECT_EQ(bridge_protocol_to_win(2), kWinT1);
    EXPECT_EQ(bridge_protocol_to_win(4), kWinRaw);
    EXPECT_EQ(bridge_protocol_to_win(0), 0u);
}

TEST(BridgeTranslate, ControlCodesOfEachService) {
    // IOCTL_CCID_ESCAPE, SCARD_CTL_CODE(3500): 0x003136B0 on Windows, 0x42000DAC in pcsc-lite.
    EXPECT_EQ(bridge_control_to_lite(0x003136B0u), 0x42000000u + 3500u);
    EXPECT_EQ(bridge_control_to_lite(0x00310000u | (1u << 2)), 0x42000001u);
    // CM_IOCTL_GET_FEATURE_REQUEST is SCARD_CTL_CODE(3400) on both sides.
    EXPECT_EQ(bridge_control_to_lite(0x00310000u | (3400u << 2)), 0x42000000u + 3400u);
    // Not a smart-card control code: unchanged.
    EXPECT_EQ(bridge_control_to_lite(0x00090000u), 0x00090000u);
    EXPECT_EQ(bridge_control_to_lite(0x00310001u), 0x00310001u);
}

TEST(BridgeTranslate, ResultsKeepTheirLowBitsAndOneCodeDiffers) {
    EXPECT_EQ(bridge_result_to_win(0), 0u);
    // pcsc-lite's LONG is 64-bit on x86-64: a negative long keeps its low 32 bits.
    EXPECT_EQ(bridge_result_to_win(static_cast<int64_t>(static_cast<int32_t>(0x80100069u))), 0x80100069u);  // W_REMOVED_CARD
    EXPECT_EQ(bridge_result_to_win(0x8010000Bu), 0x8010000Bu);  // E_SHARING_VIOLATION
    EXPECT_EQ(bridge_result_to_win(0x8010001Fu), 0x80100022u);  // UNSUPPORTED_FEATURE
}

}  // namespace
