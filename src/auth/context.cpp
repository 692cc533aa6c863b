// The static helper for callers of the step functions; shares its keying with the library.
#include "zelta_mifulc_ex_context.h"

#include "prepare.h"

extern "C" void zelta_ulc_prepare_context(UlcAuthContext *ctx, const uint8_t key[16]) {
    if (ctx == nullptr || key == nullptr) return;
    ulc::auth_prepare_context(ctx, key);
}
