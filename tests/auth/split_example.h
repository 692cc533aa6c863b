#ifndef SPLIT_EXAMPLE_H
#define SPLIT_EXAMPLE_H

#include <stdint.h>

#include "zelta_mifulc_ex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Re-select, prepare, Step1, Step2 with the caller's RndA; returns the first failing status. */
Status split_authenticate(ReaderInstance reader, const uint8_t key[16], const uint8_t rnd_a[8]);

#ifdef __cplusplus
}
#endif

#endif
