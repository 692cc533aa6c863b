// SCardStatus's card state read as the service defines it: one value on Windows, a bit mask on
// pcsc-lite. Built on Linux and in the Windows build (run under Wine), where pcsc_card_gone() is
// the reading the driver's removal check uses.
#include "pcsc_state.h"

#ifdef _WIN32
#include <windows.h>
#endif
#include <winscard.h>

#include <gtest/gtest.h>

namespace {

using namespace zeltacore_pcsc;

struct StateCase {
    const char *name;
    uint32_t state;
    bool gone;
};

// Microsoft's "SCardStatusA function (winscard.h)", pdwState: every value it lists.
constexpr StateCase kWindowsStates[] = {
    {.name = "SCARD_UNKNOWN", .state = 0, .gone = false},
    {.name = "SCARD_ABSENT", .state = 1, .gone = true},
    {.name = "SCARD_PRESENT", .state = 2, .gone = false},
    {.name = "SCARD_SWALLOWED", .state = 3, .gone = false},
    {.name = "SCARD_POWERED", .state = 4, .gone = false},
    {.name = "SCARD_NEGOTIABLE", .state = 5, .gone = false},
    {.name = "SCARD_SPECIFIC", .state = 6, .gone = false},
};

TEST(PcscState, WindowsStateIsOneValueAndOnlyAbsentIsGone) {
    for (const auto &c : kWindowsStates) EXPECT_EQ(windows_card_gone(c.state), c.gone) << c.name;
}

// pcsc-lite's bit mask, with the event counter in the high 16 bits as its SCardStatus returns it.
struct LiteCase {
    const char *name;
    unsigned long state;
    bool gone;
};
constexpr LiteCase kLiteStates[] = {
    {.name = "ABSENT", .state = 0x0002, .gone = true},
    {.name = "ABSENT, counter 5", .state = 0x50002, .gone = true},
    {.name = "PRESENT|POWERED|NEGOTIABLE, counter 5", .state = 0x50034, .gone = false},
    {.name = "PRESENT|POWERED|SPECIFIC", .state = 0x0054, .gone = false},
    {.name = "PRESENT|SWALLOWED", .state = 0x000C, .gone = false},
    {.name = "UNKNOWN", .state = 0x0001, .gone = true},
};

TEST(PcscState, PcscLiteStateIsABitMask) {
    for (const auto &c : kLiteStates) EXPECT_EQ(pcsclite_card_gone(c.state), c.gone) << c.name;
}

// The reading the driver uses, with the constants of this platform's own <winscard.h>.
TEST(PcscState, ThisPlatformsStatesReadAsItDefinesThem) {
#ifdef _WIN32
    // MinGW's header must carry Microsoft's values, or the tables above test the wrong numbers.
    EXPECT_EQ(SCARD_ABSENT, kWinScardAbsent);
    EXPECT_EQ(SCARD_PRESENT, kWinScardPresent);
    EXPECT_EQ(SCARD_POWERED, kWinScardPowered);
    EXPECT_EQ(SCARD_NEGOTIABLE, kWinScardNegotiable);
    EXPECT_EQ(SCARD_SPECIFIC, kWinScardSpecific);
    EXPECT_TRUE(pcsc_card_gone(DWORD{SCARD_ABSENT}));
    for (DWORD s : {DWORD{SCARD_PRESENT}, DWORD{SCARD_SWALLOWED}, DWORD{SCARD_POWERED}, DWORD{SCARD_NEGOTIABLE},
                    DWORD{SCARD_SPECIFIC}}) {
        EXPECT_FALSE(pcsc_card_gone(s)) << "state " << s;
    }
#else
    EXPECT_TRUE(pcsc_card_gone(DWORD{SCARD_ABSENT}));
    EXPECT_FALSE(pcsc_card_gone(DWORD{SCARD_PRESENT | SCARD_POWERED | SCARD_NEGOTIABLE}));
    EXPECT_FALSE(pcsc_card_gone(DWORD{SCARD_PRESENT | SCARD_POWERED | SCARD_SPECIFIC}));
#endif
}

}  // namespace
