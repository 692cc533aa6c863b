/* The values that winscard.dll and pcsc-lite give different meanings, and their translation for
 * the winscard bridge (bridge.c). Pure functions on fixed-width numbers: the bridge and its host
 * test (translate_test.cpp) include the same header, and neither needs Wine's or pcsc-lite's
 * headers here (they clash with each other).
 *
 * Windows values: Microsoft's winscard documents (SCardStatusA, SCardConnectA, SCardControl,
 * "Smart Card Return Values") and winsmcrd.h. pcsc-lite values: its pcsclite.h, reader.h and
 * winscard.c (1.9.9, the version on these machines). */
#ifndef ZELTA_BRIDGE_TRANSLATE_H
#define ZELTA_BRIDGE_TRANSLATE_H

#include <stdint.h>

/* SCardStatus's pdwState. Windows: ONE value (SCardStatusA, pdwState). */
enum {
    kWinUnknown = 0, kWinAbsent = 1, kWinPresent = 2, kWinSwallowed = 3,
    kWinPowered = 4, kWinNegotiable = 5, kWinSpecific = 6
};
/* pcsc-lite: a bit mask (pcsclite.h), with an event counter in the high 16 bits. */
enum {
    kLiteUnknown = 0x0001, kLiteAbsent = 0x0002, kLitePresent = 0x0004, kLiteSwallowed = 0x0008,
    kLitePowered = 0x0010, kLiteNegotiable = 0x0020, kLiteSpecific = 0x0040
};

/* The one Windows value for pcsc-lite's mask: the furthest state the mask reaches. pcsc-lite
 * keeps NEGOTIABLE set while a protocol is active (winscard.c, SCardStatus), where Windows says
 * SPECIFIC: with an active protocol that is SPECIFIC. */
static inline uint32_t bridge_state_to_win(uint64_t lite, uint64_t lite_protocol) {
    if (lite & kLiteAbsent) return kWinAbsent;
    if (lite & kLiteSpecific) return kWinSpecific;
    if (lite & kLiteNegotiable) return lite_protocol != 0 ? kWinSpecific : kWinNegotiable;
    if (lite & kLitePowered) return kWinPowered;
    if (lite & kLiteSwallowed) return kWinSwallowed;
    if (lite & kLitePresent) return kWinPresent;
    return kWinUnknown;
}

/* Protocol numbers. T=0 and T=1 agree (1, 2); RAW is 0x10000 on Windows and 4 in pcsc-lite;
 * Windows' SCARD_PROTOCOL_DEFAULT (0x80000000) asks for the reader's default, T=0 or T=1. */
enum {
    kWinT0 = 0x1, kWinT1 = 0x2, kWinRaw = 0x10000, kWinDefault = 0x80000000u,
    kLiteT0 = 0x1, kLiteT1 = 0x2, kLiteRaw = 0x4
};

static inline uint64_t bridge_protocol_to_lite(uint32_t win) {
    uint64_t lite = win & (kWinT0 | kWinT1);
    if (win & kWinRaw) lite |= kLiteRaw;
    if (win & kWinDefault) lite |= kLiteT0 | kLiteT1;
    return lite;
}

static inline uint32_t bridge_protocol_to_win(uint64_t lite) {
    uint32_t win = (uint32_t)(lite & (kLiteT0 | kLiteT1));
    if (lite & kLiteRaw) win |= kWinRaw;
    return win;
}

/* SCardControl's code. Windows: SCARD_CTL_CODE(c) = CTL_CODE(FILE_DEVICE_SMARTCARD (0x31), c,
 * METHOD_BUFFERED, FILE_ANY_ACCESS) = 0x00310000 | c << 2 (winsmcrd.h). pcsc-lite:
 * 0x42000000 + c (reader.h). A code that is no SCARD_CTL_CODE goes through as it is. */
static inline uint64_t bridge_control_to_lite(uint32_t win) {
    if ((win & 0xFFFF0003u) == 0x00310000u) return 0x42000000u + ((win >> 2) & 0x3FFFu);
    return win;
}

/* Results: pcsc-lite's LONG keeps its low 32 bits. One code differs: pcsc-lite's
 * SCARD_E_UNSUPPORTED_FEATURE is 0x8010001F, which on Windows is SCARD_E_UNEXPECTED; Windows'
 * SCARD_E_UNSUPPORTED_FEATURE is 0x80100022. */
#define BRIDGE_LITE_E_UNSUPPORTED_FEATURE 0x8010001Fu
#define BRIDGE_WIN_E_UNSUPPORTED_FEATURE 0x80100022u

static inline uint32_t bridge_result_to_win(int64_t lite) {
    const uint32_t rv = (uint32_t)lite;
    return rv == BRIDGE_LITE_E_UNSUPPORTED_FEATURE ? BRIDGE_WIN_E_UNSUPPORTED_FEATURE : rv;
}

/* pcsc-lite's SCardGetAttrib refuses a buffer over MAX_BUFFER_SIZE (264 bytes, pcsclite.h) with
 * SCARD_E_INSUFFICIENT_BUFFER, where Windows takes any size: the bridge asks with this much. */
#define BRIDGE_LITE_ATTRIB_MAX 264u

#endif
