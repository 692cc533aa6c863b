// The Python package's support library: thin wrappers over the context helper and the AN10922
// derivation, both static archives of the project, so that there is one implementation of each.
#include "zelta_ulc_support.h"

#include "diversify.h"
#include "zelta_mifulc_ex_context.h"

extern "C" void zelta_ulc_support_prepare_context(UlcAuthContext *ctx, const uint8_t key[16]) {
    zelta_ulc_prepare_context(ctx, key);
}

extern "C" int zelta_ulc_support_diversify(const uint8_t master[16], const uint8_t uid[7], const uint8_t *data,
                                           size_t data_len, uint8_t out[16]) {
    return ulc::ulc_diversify_2tdea(master, uid, data, data_len, out) ? 0 : -1;
}
