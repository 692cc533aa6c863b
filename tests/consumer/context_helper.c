/*
 * The context helper as a shared library, for callers that cannot link a static archive (Python's
 * ctypes, for one): built from the installed libzelta_mifulc_ex_context.a, it exports the one
 * function under a name of its own, since the archive keeps its symbols hidden.
 */
#include "zelta_mifulc_ex_context.h"

__attribute__((visibility("default"))) void zelta_ulc_prepare_context_shared(UlcAuthContext *ctx,
                                                                          const uint8_t key[16]) {
    zelta_ulc_prepare_context(ctx, key);
}
