// Counts instructions per operation exactly, under valgrind's callgrind: the program measures
// only the loop of the operation named on its command line (instrumentation is switched on
// around it), so the total that callgrind reports, over the loop's length, is the cost of one
// call. bench/count-instructions.sh runs it for every operation and prints the figures.
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0 and still in use
#include <openssl/des.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstring>

#include "card_layout.h"
#include "crypto/des.h"
#include "crypto/tdes.h"

namespace {

constexpr int kCalls = 10000;
const uint8_t *const kKey = card_layout::kFactoryKey.data();

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s tdes_encrypt|tdes_decrypt|des_encrypt|des_setkey|tdes_setkey|openssl_ecb2_encrypt|openssl_set_key\n", argv[0]);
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
    std::printf("%d calls %02x %08x\n", kCalls, block[0], ks.encrypt_keys[0] ^ ctx.ks3.decrypt_keys[5] ^ o1.ks[3].deslong[1]);
    return 0;
}
