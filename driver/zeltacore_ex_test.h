/*
 * Test-only interface of the stand-in driver: fault injection on the emulated card and a look
 * at its memory from outside the radio link. Tools and applications do not use it.
 */
#ifndef ZELTACORE_EX_TEST_H
#define ZELTACORE_EX_TEST_H

#include "zeltacore_ex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Faults, armed for one exchange: the n-th exchange from now on (1 = the next one). */
enum {
    ZELTACORE_FAULT_NO_ANSWER = 1,          /* the card says nothing: ZELTACORE_ERR_NO_ANSWER */
    ZELTACORE_FAULT_BAD_CRC = 2,            /* the answer arrives with a corrupted CRC_A */
    ZELTACORE_FAULT_CUT_ANSWER = 3,         /* the answer arrives cut short (one byte, no CRC_A) */
    ZELTACORE_FAULT_STATUS = 4,             /* the exchange returns `status` and nothing reaches the card */
    ZELTACORE_FAULT_POWER_LOST_STORED = 5,  /* a WRITE: the page is stored, then power is lost (no answer) */
    ZELTACORE_FAULT_POWER_LOST_UNSTORED = 6 /* a WRITE: power is lost before the page is stored (no answer) */
};

/* Arms `fault` for the n-th exchange from now (n >= 1); `status` is used by ZELTACORE_FAULT_STATUS.
 * Several faults may be armed for different exchanges. */
ZELTACORE_API Status ZELTAx_T_InjectFault(ReaderInstance reader, int fault, uint32_t nth_exchange, Status status);
/* Disarms every fault. */
ZELTACORE_API Status ZELTAx_T_ClearFaults(ReaderInstance reader);
/* Copies `count` pages from `first` (raw memory, key pages included, no roll-over) into out[4*count]. */
ZELTACORE_API Status ZELTAx_T_PeekPages(ReaderInstance reader, uint8_t first, uint8_t count, uint8_t *out);
/* Number of exchanges the reader has carried so far (every call of ZELTAx_A_Exchange on it). */
ZELTACORE_API uint32_t ZELTAx_T_ExchangeCount(ReaderInstance reader);
/* The RndA that the card found in the last authentication's second frame (0 if there was one). */
ZELTACORE_API Status ZELTAx_T_LastRndA(ReaderInstance reader, uint8_t rnd_a[8]);

#ifdef __cplusplus
}
#endif

#endif /* ZELTACORE_EX_TEST_H */
