// Counts instructions per operation exactly, under valgrind's callgrind: the program measures
// only the loop of the operation named on its command line (instrumentation is switched on
// around it), so the total that callgrind reports, over the loop's length, is the cost of one
// call. bench/count-instructions.sh runs it for every operation and prints the figures.
//
// "authenticate" is one whole ZELTAx_MifUlC_Authenticate, wipes and stack scrub included, over
// a driver of this program that hands back fixed answers: what is counted is the library's own
// work (the driver's few copies aside). The fixed proof cannot match the fresh RndA, so the
// call ends in ULC_ERR_CARD_PROOF, after exactly the work of a success.
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0 and still in use
#include <openssl/des.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include "card_layout.h"
#include "crypto/des.h"
#include "crypto/tdes.h"
#include "random/random.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ops.h"

// The library's internals under test.
using namespace ulc;

namespace {

constexpr int kCalls = 10000;
const uint8_t *const kKey = card_layout::kFactoryKey.data();

// A card's answers with their CRC_A room: AF E(RndB) for AUTHENTICATE, 00 E(rot(RndA)) after.
constexpr uint8_t kFirstAnswer[11] = {0xAF, 0x57, 0x72, 0x93, 0xFD, 0x2F, 0x34, 0xCA, 0x51, 0, 0};
constexpr uint8_t kSecondAnswer[11] = {0x00, 0x3B, 0x88, 0x4F, 0xA0, 0x7C, 0x13, 0x7C, 0xE1, 0, 0};

}  // namespace

extern "C" Status ZELTAx_A_Exchange(ReaderInstance, uint8_t *frame, uint16_t, uint8_t *answer, uint16_t *answer_len,
                                    int32_t, int32_t) {
    const uint8_t *a = frame[0] == 0x1A ? kFirstAnswer : kSecondAnswer;
    std::memcpy(answer, a, sizeof kFirstAnswer);
    *answer_len = sizeof kFirstAnswer;
    return 0;
}

extern "C" Status ZELTAx_A_SelectAgain(ReaderInstance, int32_t, int32_t) { return 0; }

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s tdes_encrypt|tdes_decrypt|des_encrypt|des_setkey|tdes_setkey|authenticate|openssl_ecb2_encrypt|openssl_set_key\n", argv[0]);
        return 2;
    }
    const char *op = argv[1];
    TdesContext ctx;
    tdes_setkey(&ctx, kKey, kKey + 8, kKey);
    uint8_t block[8] = {0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40};
    DesKeySchedule ks;
    DES_cblock k1, k2;
    std::memcpy(k1, kKey, 8);
    std::memcpy(k2, kKey + 8, 8);
    DES_key_schedule o1, o2;
    DES_set_key_unchecked(&k1, &o1);
    DES_set_key_unchecked(&k2, &o2);
    DES_cblock *b = reinterpret_cast<DES_cblock *>(block);

    uint8_t warm[8];
    ulc_random_fill(nullptr, warm, sizeof warm);  // seeding runs once per process; not counted
    Status status = ULC_OK;

    CALLGRIND_START_INSTRUMENTATION;
    if (std::strcmp(op, "tdes_encrypt") == 0) {
        for (int i = 0; i < kCalls; ++i) tdes_encrypt(&ctx, block);
    } else if (std::strcmp(op, "tdes_decrypt") == 0) {
        for (int i = 0; i < kCalls; ++i) tdes_decrypt(&ctx, block);
    } else if (std::strcmp(op, "des_encrypt") == 0) {
        for (int i = 0; i < kCalls; ++i) des_encrypt(&ctx.ks1, block);
    } else if (std::strcmp(op, "des_setkey") == 0) {
        for (int i = 0; i < kCalls; ++i) des_setkey(&ks, kKey);
    } else if (std::strcmp(op, "tdes_setkey") == 0) {
        for (int i = 0; i < kCalls; ++i) tdes_setkey(&ctx, kKey, kKey + 8, kKey);
    } else if (std::strcmp(op, "authenticate") == 0) {
        for (int i = 0; i < kCalls; ++i) status = ZELTAx_MifUlC_Authenticate(nullptr, kKey);
    } else if (std::strcmp(op, "openssl_ecb2_encrypt") == 0) {
        for (int i = 0; i < kCalls; ++i) DES_ecb2_encrypt(b, b, &o1, &o2, DES_ENCRYPT);
    } else if (std::strcmp(op, "openssl_set_key") == 0) {
        for (int i = 0; i < kCalls; ++i) DES_set_key_unchecked(&k1, &o1);
    } else {
        CALLGRIND_STOP_INSTRUMENTATION;
        std::fprintf(stderr, "unknown operation %s\n", op);
        return 2;
    }
    CALLGRIND_STOP_INSTRUMENTATION;
    std::printf("%d calls %d %02x %08x\n", kCalls, status, block[0], ks.encrypt_keys[0] ^ ctx.ks3.decrypt_keys[5] ^ o1.ks[3].deslong[1]);
    return 0;
}
