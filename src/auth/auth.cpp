// Three-pass mutual authentication: the card proves RndA, the reader proves RndB, over one CBC
// chain of two-key triple-DES that starts from zero at AUTHENTICATE and runs across both frames.
#include <cstring>

#include "../commands/commands.h"
#include "../crypto/block.h"
#include "../crypto/tdes.h"
#include "../crypto/wipe.h"
#include "../link/ulc_exchange.h"
#include "../random/random.h"
#include "prepare.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ops.h"

using namespace ulc;

namespace {

constexpr uint16_t kBlock = 8;
constexpr uint16_t kAuthFirstPayload = 2;       // 1A 00
constexpr uint16_t kAuthSecondPayload = 17;     // AF C1 C2
constexpr uint16_t kAuthSecondBufferSize = 24;  // 17 bytes, CRC_A room, and the 11-byte answer
constexpr uint16_t kAuthAnswer = 9;             // code byte and one block, both answers

Status step1(ReaderInstance reader, UlcAuthContext *ctx, uint8_t rnd_b[8]) {
    uint8_t frame[kFrameBufferSize];
    frame[0] = kCmdAuthenticate;
    frame[1] = 0x00;  // the card's one key
    uint16_t length = sizeof frame;
    Status status = ulc_exchange(reader, frame, kAuthFirstPayload, frame, &length);
    // Length before code byte: an answer of the wrong size is -12 whatever it begins with.
    if (status == ULC_OK && length != kAuthAnswer) status = ULC_ERR_LENGTH;
    if (status == ULC_OK && frame[0] != kAnswerMore) status = ULC_ERR_BAD_RESPONSE_CODE;
    if (status == ULC_OK) {
        const uint8_t *c0 = frame + 1;
        tdes_decrypt_copy(&ctx->tdes, rnd_b, c0);
        block_xor(rnd_b, rnd_b, ctx->iv);
        std::memcpy(ctx->iv, c0, kBlock);
    }
    secure_wipe(frame, sizeof frame);
    return status;
}

Status step2(ReaderInstance reader, UlcAuthContext *ctx, const uint8_t rnd_b[8], const uint8_t rnd_a[8]) {
    uint8_t frame[kAuthSecondBufferSize];
    uint8_t *c1 = frame + 1;
    uint8_t *c2 = frame + 1 + kBlock;
    frame[0] = kAnswerMore;
    // C1 = E(RndA xor C0), built where it is sent.
    block_xor(c1, rnd_a, ctx->iv);
    tdes_encrypt(&ctx->tdes, c1);
    std::memcpy(ctx->iv, c1, kBlock);
    // C2 = E(rot(RndB) xor C1).
    block_rotate_left(c2, rnd_b);
    block_xor(c2, c2, ctx->iv);
    tdes_encrypt(&ctx->tdes, c2);
    std::memcpy(ctx->iv, c2, kBlock);  // C3 never enters the chain: iv stays at C2 from here on

    uint16_t length = sizeof frame;
    Status status = ulc_exchange(reader, frame, kAuthSecondPayload, frame, &length);
    if (status == ULC_DRV_AUTH_DENIED) status = ULC_ERR_AUTH_REFUSED;
    // An answer of nothing but CRC_A has no code byte to read.
    if (status == ULC_OK && length == 0) status = ULC_ERR_LENGTH;
    // Code byte before length: any answer that is not 00 is the card saying no.
    if (status == ULC_OK && frame[0] != kAnswerOk) status = ULC_ERR_AUTH_REFUSED;
    if (status == ULC_OK && length != kAuthAnswer) status = ULC_ERR_LENGTH;
    if (status == ULC_OK) {
        uint8_t *proof = frame + 1;
        tdes_decrypt_copy(&ctx->tdes, proof, proof);
        block_xor(proof, proof, ctx->iv);
        uint8_t expected[kBlock];
        block_rotate_left(expected, rnd_a);
        // All eight bytes, no early exit: the timing says nothing about how much of it matched.
        if (!equal_constant_time(proof, expected, kBlock)) status = ULC_ERR_CARD_PROOF;
        secure_wipe(expected, sizeof expected);
    }
    secure_wipe(frame, sizeof frame);
    return status;
}

}  // namespace

extern "C" {

ZELTA_MIFULC_API Status ZELTAx_MifUlC_Authenticate(ReaderInstance reader, const uint8_t key[16]) {
    if (key == nullptr) return ULC_ERR_NULL_BUFFER;
    Status status = ZELTAx_A_SelectAgain(reader, 0, 0);
    if (status != 0) return status;

    UlcAuthContext ctx;
    uint8_t rnd_a[kBlock];
    uint8_t rnd_b[kBlock];
    auth_prepare_context(&ctx, key);
    status = step1(reader, &ctx, rnd_b);
    if (status == ULC_OK) {
        // Drawn only now: a card that never answered costs the generator nothing.
        ulc_random_fill(reader, rnd_a, kBlock);
        status = step2(reader, &ctx, rnd_b, rnd_a);
    }
    secure_wipe(&ctx, sizeof ctx);
    secure_wipe(rnd_a, sizeof rnd_a);
    secure_wipe(rnd_b, sizeof rnd_b);
    secure_wipe_stack_below();
    return status;
}

ZELTA_MIFULC_API Status ZELTAx_MifUlC_AuthenticateStep1(ReaderInstance reader, UlcAuthContext *ctx,
                                                        uint8_t rnd_b[8]) {
    if (ctx == nullptr || rnd_b == nullptr) return ULC_ERR_NULL_BUFFER;
    return step1(reader, ctx, rnd_b);
}

ZELTA_MIFULC_API Status ZELTAx_MifUlC_AuthenticateStep2(ReaderInstance reader, UlcAuthContext *ctx,
                                                        const uint8_t rnd_b[8], const uint8_t rnd_a[8]) {
    if (ctx == nullptr || rnd_b == nullptr || rnd_a == nullptr) return ULC_ERR_NULL_BUFFER;
    return step2(reader, ctx, rnd_b, rnd_a);
}

}  // extern "C"
