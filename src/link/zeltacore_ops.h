/*
 * The two operations of the reader driver zeltacore_ex that the library calls.
 * This is their only declaration: the library's link and every driver we build
 * (the stand-in with its emulated card, the scripted test driver) include it.
 */
#ifndef ZELTACORE_OPS_H
#define ZELTACORE_OPS_H

#include "zelta_mifulc_ex.h"

#if defined(_WIN32)
#  if defined(ZELTACORE_EX_BUILDING)
#    define ZELTACORE_API __declspec(dllexport)
#  else
#    define ZELTACORE_API __declspec(dllimport)
#  endif
#else
#  define ZELTACORE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Option value: the driver appends CRC_A to the frame sent and checks the answer's. */
#define ZELTACORE_OPT_CRC_A 1
/* Answer timeout, in microseconds, that the library passes. */
#define ZELTACORE_TIMEOUT_US 1024

/* One ISO/IEC 14443-A exchange with the selected card.
 * `frame` holds send_count bytes: the payload, then two bytes where the driver writes CRC_A.
 * The answer, its two CRC_A bytes included, lands in `answer` (at most *answer_len bytes,
 * the capacity on entry) and *answer_len is set to its length when the result is 0.
 * 0: the card answered; -2: it answered a 4-bit ACK; -22: a 4-bit NAK; others: the driver's own. */
ZELTACORE_API Status ZELTAx_A_Exchange(ReaderInstance reader, uint8_t *frame, uint16_t send_count,
                                       uint8_t *answer, uint16_t *answer_len, int32_t options,
                                       int32_t timeout_us);

/* Selects the current card again (REQA/WUPA and anticollision). The library passes 0, 0. */
ZELTACORE_API Status ZELTAx_A_SelectAgain(ReaderInstance reader, int32_t mode, int32_t flags);

#ifdef __cplusplus
}
#endif

#endif /* ZELTACORE_OPS_H */
