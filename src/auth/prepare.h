// Keying an authentication context: the one definition that ZELTAx_MifUlC_Authenticate and the
// static helper zelta_ulc_prepare_context share, so that the two cannot drift apart.
#pragma once

#include <cstdint>
#include <cstring>

#include "../crypto/tdes.h"
#include "zelta_mifulc_ex.h"

namespace ulc {

// K1 = key[0..7], K2 = key[8..15], K3 = K1 given explicitly; the chain starts from zero.
inline void auth_prepare_context(UlcAuthContext *ctx, const uint8_t key[16]) {
    tdes_setkey(&ctx->tdes, key, key + 8, key);
    std::memset(ctx->iv, 0, sizeof ctx->iv);
}

}  // namespace ulc
