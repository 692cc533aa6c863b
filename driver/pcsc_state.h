// SCardStatus's card state as each PC/SC service defines it: the one question the backend asks of
// it is whether the card has left. The two services disagree on what the number is, so each has
// its reading here, and pcsc_card_gone() picks the one of the service this build talks to.
#pragma once

#include <cstdint>

namespace zeltacore_pcsc {

// Windows (Microsoft's "SCardStatusA function (winscard.h)", pdwState): ONE value, not a mask:
// SCARD_UNKNOWN 0, SCARD_ABSENT 1, SCARD_PRESENT 2, SCARD_SWALLOWED 3, SCARD_POWERED 4,
// SCARD_NEGOTIABLE 5, SCARD_SPECIFIC 6. Only SCARD_ABSENT says the card is gone; UNKNOWN says
// the driver does not know, which is no removal. POWERED (4) and NEGOTIABLE (5) have no bit in
// common with PRESENT (2): tested as a mask they would read as "card gone".
inline constexpr uint32_t kWinScardUnknown = 0;
inline constexpr uint32_t kWinScardAbsent = 1;
inline constexpr uint32_t kWinScardPresent = 2;
inline constexpr uint32_t kWinScardSwallowed = 3;
inline constexpr uint32_t kWinScardPowered = 4;
inline constexpr uint32_t kWinScardNegotiable = 5;
inline constexpr uint32_t kWinScardSpecific = 6;

constexpr bool windows_card_gone(uint32_t state) { return state == kWinScardAbsent; }

// pcsc-lite (pcsclite.h, SCardStatus in winscard.c): a bit mask, SCARD_ABSENT 0x0002,
// SCARD_PRESENT 0x0004 ... SCARD_SPECIFIC 0x0040, with an event counter in the high 16 bits
// (0x50034 is seen). The card is gone when the PRESENT bit is clear.
inline constexpr unsigned long kLiteScardPresent = 0x0004;

constexpr bool pcsclite_card_gone(unsigned long state) { return (state & kLiteScardPresent) == 0; }

// The reading of the service that this build talks to: winscard.dll on Windows, else pcsc-lite.
template <typename State>
constexpr bool pcsc_card_gone(State state) {
#ifdef _WIN32
    return windows_card_gone(static_cast<uint32_t>(state));
#else
    return pcsclite_card_gone(static_cast<unsigned long>(state));
#endif
}

}  // namespace zeltacore_pcsc
