/*
 * zelta_mifulc_ex_context: preparing a UlcAuthContext for the two step functions.
 *
 * ZELTAx_MifUlC_AuthenticateStep1 needs a context keyed and cleared exactly as
 * ZELTAx_MifUlC_Authenticate keys its own; the library exports no function for it,
 * so a caller of the step functions links this small static library
 * (zelta_mifulc_ex_context) beside zelta_mifulc_ex. It carries its own copy of
 * the triple-DES key setup and talks to no reader.
 *
 * The context holds the expanded key: wipe it when the authentication is over.
 */
#ifndef ZELTA_MIFULC_EX_CONTEXT_H
#define ZELTA_MIFULC_EX_CONTEXT_H

#include <stdint.h>

#include "zelta_mifulc_ex.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Keys ctx->tdes with K1 = key[0..7], K2 = key[8..15], K3 = K1 and sets ctx->iv to 8 zero bytes.
 * Run it again before every new Step1: after Step2 the iv holds C2. A null ctx or key does nothing. */
void zelta_ulc_prepare_context(UlcAuthContext *ctx, const uint8_t key[16]);

#ifdef __cplusplus
}
#endif

#endif /* ZELTA_MIFULC_EX_CONTEXT_H */
