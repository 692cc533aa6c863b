// OpenSSL's libcrypto as an independent oracle: a million random keys and blocks per mode, from a
// fixed seed, through DES and two- and three-key triple-DES in both directions.
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0, and still the reference
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "case_name.h"
#include "crypto/des.h"
#include "crypto/tdes.h"

// The library's internals under test.
using namespace ulc;

namespace {

enum class Mode { kDes, kTwoKey, kThreeKey };

struct DiffCase {
    const char *name;
    Mode mode;
    uint64_t seed;
};

constexpr int kTrials = 1000000;

void PrintTo(const DiffCase &c, std::ostream *os) { *os << c.name; }

class AgainstOpenSsl : public ::testing::TestWithParam<DiffCase> {};

void fill(std::mt19937_64 &rng, DES_cblock &b) {
    const uint64_t v = rng();
    std::memcpy(b, &v, 8);
}

TEST_P(AgainstOpenSsl, AgreesOnEveryRandomKeyAndBlock) {
    const DiffCase &c = GetParam();
    std::mt19937_64 rng(c.seed);
    for (int trial = 0; trial < kTrials; ++trial) {
        DES_cblock k1, k2, k3, plain;
        fill(rng, k1);
        fill(rng, k2);
        fill(rng, k3);
        fill(rng, plain);
        DES_key_schedule o1, o2, o3;
        DES_set_key_unchecked(&k1, &o1);
        DES_cblock want_cipher, want_plain;
        uint8_t got[8];
        uint8_t back[8];

        if (c.mode == Mode::kDes) {
            DES_ecb_encrypt(&plain, &want_cipher, &o1, DES_ENCRYPT);
            DES_ecb_encrypt(&plain, &want_plain, &o1, DES_DECRYPT);  // deciphering a random block
            DesKeySchedule ks;
            des_setkey(&ks, k1);
            des_encrypt_copy(&ks, got, plain);
            des_decrypt_copy(&ks, back, plain);
        } else {
            DES_set_key_unchecked(&k2, &o2);
            TdesContext ctx;
            if (c.mode == Mode::kTwoKey) {
                DES_ecb2_encrypt(&plain, &want_cipher, &o1, &o2, DES_ENCRYPT);
                DES_ecb2_encrypt(&plain, &want_plain, &o1, &o2, DES_DECRYPT);
                tdes_setkey(&ctx, k1, k2, nullptr);
            } else {
                DES_set_key_unchecked(&k3, &o3);
                DES_ecb3_encrypt(&plain, &want_cipher, &o1, &o2, &o3, DES_ENCRYPT);
                DES_ecb3_encrypt(&plain, &want_plain, &o1, &o2, &o3, DES_DECRYPT);
                tdes_setkey(&ctx, k1, k2, k3);
            }
            tdes_encrypt_copy(&ctx, got, plain);
            tdes_decrypt_copy(&ctx, back, plain);
        }
        ASSERT_EQ(std::memcmp(got, want_cipher, 8), 0) << c.name << ": encrypt, trial " << trial;
        ASSERT_EQ(std::memcmp(back, want_plain, 8), 0) << c.name << ": decrypt, trial " << trial;
    }
}

constexpr DiffCase kCases[] = {
    {.name = "SingleDes", .mode = Mode::kDes, .seed = 0x5EED0001},
    {.name = "TwoKeyTripleDes", .mode = Mode::kTwoKey, .seed = 0x5EED0002},
    {.name = "ThreeKeyTripleDes", .mode = Mode::kThreeKey, .seed = 0x5EED0003},
};

INSTANTIATE_TEST_SUITE_P(Random, AgainstOpenSsl, ::testing::ValuesIn(kCases), CaseName{});

}  // namespace
