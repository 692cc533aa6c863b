// Triple-DES (EDE) as three complete DES operations; nothing of its own beyond the order.
#include "tdes.h"

#include <cstring>

#include "des.h"

namespace ulc {

void tdes_setkey(TdesContext *ctx, const uint8_t k1[8], const uint8_t k2[8], const uint8_t k3[8]) {
    des_setkey(&ctx->ks1, k1);
    des_setkey(&ctx->ks2, k2);
    if (k3 != nullptr) {
        des_setkey(&ctx->ks3, k3);
    } else {
        // The two-key option: a whole copy, so the block operations never need to know.
        ctx->ks3 = ctx->ks1;
    }
}

void tdes_encrypt(const TdesContext *ctx, uint8_t block[8]) {
    des_crypt_block(&ctx->ks1, block, 1);
    des_crypt_block(&ctx->ks2, block, 0);
    des_crypt_block(&ctx->ks3, block, 1);
}

void tdes_decrypt(const TdesContext *ctx, uint8_t block[8]) {
    des_crypt_block(&ctx->ks3, block, 0);
    des_crypt_block(&ctx->ks2, block, 1);
    des_crypt_block(&ctx->ks1, block, 0);
}

void tdes_encrypt_copy(const TdesContext *ctx, uint8_t out[8], const uint8_t in[8]) {
    std::memmove(out, in, 8);
    tdes_encrypt(ctx, out);
}

void tdes_decrypt_copy(const TdesContext *ctx, uint8_t out[8], const uint8_t in[8]) {
    std::memmove(out, in, 8);
    tdes_decrypt(ctx, out);
}

}  // namespace ulc
