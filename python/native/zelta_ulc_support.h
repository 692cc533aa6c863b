/*
 * zelta_ulc_support: what the Python package needs from the project besides the seven functions
 * and the driver, in a small shared library of its own, so that the library's exports stay the
 * seven. Nothing here talks to a reader. Not installed with a header: only ctypes calls it.
 */
#ifndef ZELTA_ULC_SUPPORT_H
#define ZELTA_ULC_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include "zelta_mifulc_ex.h"

#define ZELTA_ULC_SUPPORT_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* Keys `ctx` for the two step functions as zelta_ulc_prepare_context does (the static context
 * helper, which ctypes cannot load). A null ctx or key does nothing. */
ZELTA_ULC_SUPPORT_API void zelta_ulc_support_prepare_context(UlcAuthContext *ctx, const uint8_t key[16]);

/* The card key derived from `master`, the UID and `data` (at most 8 bytes) after AN10922 for
 * two-key triple-DES, as ulc's div: keys. 0 on success; -1, with nothing written, when data_len
 * is more than 8 or a pointer is null (data may be null when data_len is 0). */
ZELTA_ULC_SUPPORT_API int zelta_ulc_support_diversify(const uint8_t master[16], const uint8_t uid[7],
                                                      const uint8_t *data, size_t data_len, uint8_t out[16]);

#ifdef __cplusplus
}
#endif

#endif /* ZELTA_ULC_SUPPORT_H */
