/*
 * Test-only interface of the stand-in driver: fault injection on the emulated card and a look
 * at its memory from outside the radio link. Tools and applications do not use it: only the test
 * build of the driver (libzeltacore_ex_testing, never installed) has these functions.
 */
#ifndef ZELTACORE_EX_TEST_H
#define ZELTACORE_EX_TEST_H

#include "zeltacore_ex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Faults, armed for one exchange: the n-th exchange from now on (1 = the next one).
 * Except for ZELTACORE_FAULT_STATUS and ZELTACORE_FAULT_POWER_LOST_UNSTORED the card receives the
 * frame and acts on it (a WRITE is stored); the fault hits its answer on the way back. */
enum {
    ZELTACORE_FAULT_NO_ANSWER = 1,          /* the answer is lost: ZELTACORE_ERR_NO_ANSWER */
    ZELTACORE_FAULT_BAD_CRC = 2,            /* the answer arrives corrupted: ZELTACORE_ERR_CRC (a 4-bit
                                               ACK or NAK arrives garbled, with the same status) */
    ZELTACORE_FAULT_CUT_ANSWER = 3,         /* the answer arrives cut short: status 0 and one byte, no
                                               CRC_A (for a 4-bit answer: its value, 0x0A for ACK) */
    ZELTACORE_FAULT_STATUS = 4,             /* the exchange returns `status` and nothing reaches the card */
    ZELTACORE_FAULT_POWER_LOST_STORED = 5,  /* a WRITE: the page is stored, then power is lost (no answer) */
    ZELTACORE_FAULT_POWER_LOST_UNSTORED = 6 /* a WRITE: power is lost before the page is stored (no answer) */
};
/* After a power loss the card answers nothing (ZELTACORE_ERR_NO_ANSWER) until it is selected again
 * with ZELTAx_A_SelectAgain, and its authentication is gone, as on a real card. */

/* Arms `fault` for the n-th exchange from now (n >= 1); `status` is used by ZELTACORE_FAULT_STATUS.
 * Several faults may be armed for different exchanges (for one exchange, the first armed counts).
 * An unknown fault or n = 0 gives ZELTACORE_ERR_ARGUMENT. */
ZELTACORE_API Status ZELTAx_T_InjectFault(ReaderInstance reader, int fault, uint32_t nth_exchange, Status status);
/* Disarms every fault. */
ZELTACORE_API Status ZELTAx_T_ClearFaults(ReaderInstance reader);
/* Copies `count` pages from `first` (raw memory, key pages included, no roll-over) into out[4*count].
 * Pages past 0x2F, or a null `out`, give ZELTACORE_ERR_ARGUMENT. */
ZELTACORE_API Status ZELTAx_T_PeekPages(ReaderInstance reader, uint8_t first, uint8_t count, uint8_t *out);
/* Number of exchanges the reader has carried so far (every call of ZELTAx_A_Exchange on it);
 * 0 for a handle that is not open. */
ZELTACORE_API uint32_t ZELTAx_T_ExchangeCount(ReaderInstance reader);
/* The RndA that the card found in the last authentication's second frame (deciphered whether or
 * not the reader's answer was right). 0 when there was one; ZELTACORE_ERR_NO_ANSWER, with rnd_a
 * zeroed, when the card has not seen a second frame yet. */
ZELTACORE_API Status ZELTAx_T_LastRndA(ReaderInstance reader, uint8_t rnd_a[8]);

#ifdef __cplusplus
}
#endif

#endif /* ZELTACORE_EX_TEST_H */
