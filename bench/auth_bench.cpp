// One whole authentication against the emulated card, as an application runs it (the shared
// library over the stand-in driver), and the library's own share of it: the key setup, the
// random number, the four blocks and every wipe that ZELTAx_MifUlC_Authenticate does (its
// frames, context, random numbers and the stack below it), beside the same reader-side
// cryptography done with OpenSSL.
// Every figure is also given as a fraction of the 4.27 ms that an authentication takes on the
// air at 106 kbit/s.
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0 and still in use
#include <benchmark/benchmark.h>
#include <openssl/des.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "auth/prepare.h"
#include "card_layout.h"
#include "crypto/tdes.h"
#include "crypto/wipe.h"
#include "random/random.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

// The library's internals under test.
using namespace ulc;

namespace {

// The card's factory key.
const uint8_t *const kFactoryKey = card_layout::kFactoryKey.data();
// A card's first answer (E(RndB) with the factory key) and a proof block, as the exchange has them.
constexpr uint8_t kC0[8] = {0x57, 0x72, 0x93, 0xFD, 0x2F, 0x34, 0xCA, 0x51};
constexpr uint8_t kC3[8] = {0x3B, 0x88, 0x4F, 0xA0, 0x7C, 0x13, 0x7C, 0xE1};
constexpr double kAirTimeNs = 4.27e6;

void bm_authenticate_emulated_card(benchmark::State &state) {
    ReaderInstance reader = nullptr;
    char error[128] = "";
    if (ZELTAx_A_Open("emu", &reader, error, sizeof error) != 0) {
        state.SkipWithError(error);
        return;
    }
    for (auto _ : state) {
        const Status s = ZELTAx_MifUlC_Authenticate(reader, kFactoryKey);
        if (s != ULC_OK) {
            state.SkipWithError("the authentication failed");
            break;
        }
    }
    ZELTAx_A_Close(reader);
}

void rotate_left_one_byte(uint8_t out[8], const uint8_t in[8]) {
    for (int i = 0; i < 8; ++i) out[i] = in[(i + 1) % 8];
}

void xor_into(uint8_t b[8], const uint8_t x[8]) {
    for (int i = 0; i < 8; ++i) b[i] ^= x[i];
}

// The library's whole share of one authentication, the exchanges aside: what
// ZELTAx_MifUlC_Authenticate computes and wipes, in its order, with buffers of its sizes.
void bm_library_share(benchmark::State &state) {
    uint8_t warm[8];
    ulc_random_fill(nullptr, warm, 8);  // the first call seeds the generator; not measured
    for (auto _ : state) {
        UlcAuthContext ctx;
        uint8_t rnd_a[8], rnd_b[8];
        ulc::auth_prepare_context(&ctx, kFactoryKey);
        {
            uint8_t frame[64];  // step 1: AUTHENTICATE and the card's E(RndB)
            std::memcpy(frame + 1, kC0, 8);
            benchmark::DoNotOptimize(frame);
            tdes_decrypt_copy(&ctx.tdes, rnd_b, frame + 1);  // RndB = D(C0)
            xor_into(rnd_b, ctx.iv);
            std::memcpy(ctx.iv, frame + 1, 8);
            secure_wipe(frame, sizeof frame);
        }
        ulc_random_fill(nullptr, rnd_a, 8);
        {
            uint8_t frame[24];  // step 2: C1 C2 out, the card's C3 back
            uint8_t *c1 = frame + 1;
            uint8_t *c2 = frame + 9;
            std::memcpy(c1, rnd_a, 8);
            xor_into(c1, ctx.iv);
            tdes_encrypt(&ctx.tdes, c1);  // C1 = E(RndA ^ C0)
            std::memcpy(ctx.iv, c1, 8);
            rotate_left_one_byte(c2, rnd_b);
            xor_into(c2, ctx.iv);
            tdes_encrypt(&ctx.tdes, c2);  // C2 = E(rot(RndB) ^ C1)
            std::memcpy(ctx.iv, c2, 8);
            benchmark::DoNotOptimize(frame);
            std::memcpy(frame + 1, kC3, 8);
            uint8_t *proof = frame + 1;
            tdes_decrypt_copy(&ctx.tdes, proof, proof);
            xor_into(proof, ctx.iv);  // D(C3) ^ C2
            uint8_t expected[8];
            rotate_left_one_byte(expected, rnd_a);
            benchmark::DoNotOptimize(equal_constant_time(proof, expected, 8));
            secure_wipe(expected, sizeof expected);
            secure_wipe(frame, sizeof frame);
        }
        secure_wipe(&ctx, sizeof ctx);
        secure_wipe(rnd_a, sizeof rnd_a);
        secure_wipe(rnd_b, sizeof rnd_b);
        secure_wipe_stack_below();
    }
}

// The same work with OpenSSL: two schedules (K3 = K1), RAND_bytes and four EDE blocks.
void bm_openssl_share(benchmark::State &state) {
    DES_cblock k1, k2;
    std::memcpy(k1, kFactoryKey, 8);
    std::memcpy(k2, kFactoryKey + 8, 8);
    for (auto _ : state) {
        DES_key_schedule s1, s2;
        DES_set_key_unchecked(&k1, &s1);
        DES_set_key_unchecked(&k2, &s2);
        DES_cblock c0, rnd_b, rnd_a, c1, c2, c3, proof;
        std::memcpy(c0, kC0, 8);
        std::memcpy(c3, kC3, 8);
        DES_ecb2_encrypt(&c0, &rnd_b, &s1, &s2, DES_DECRYPT);
        if (RAND_bytes(rnd_a, 8) != 1) {
            state.SkipWithError("RAND_bytes failed");
            break;
        }
        std::memcpy(c1, rnd_a, 8);
        xor_into(c1, c0);
        DES_ecb2_encrypt(&c1, &c1, &s1, &s2, DES_ENCRYPT);
        rotate_left_one_byte(c2, rnd_b);
        xor_into(c2, c1);
        DES_ecb2_encrypt(&c2, &c2, &s1, &s2, DES_ENCRYPT);
        DES_ecb2_encrypt(&c3, &proof, &s1, &s2, DES_DECRYPT);
        xor_into(proof, c2);
        benchmark::DoNotOptimize(proof);
        benchmark::DoNotOptimize(c2);
    }
}

BENCHMARK(bm_authenticate_emulated_card)->Name("authenticate/emulated_card")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_library_share)->Name("library_share/ours")->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_openssl_share)->Name("reader_crypto/openssl")->Unit(benchmark::kMicrosecond);

// The usual table, then each figure in microseconds and as a fraction of the time on the air.
class AirTimeReporter : public benchmark::ConsoleReporter {
public:
    AirTimeReporter() : ConsoleReporter(OO_None) {}  // plain text: the figures go into docs/performance.md
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            ns_[r.benchmark_name()] = r.real_accumulated_time * 1e9 / static_cast<double>(r.iterations);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-28s %12s %16s\n", "per authentication", "microseconds", "of 4.27 ms air");
        for (const auto &[name, ns] : ns_) std::printf("%-28s %12.2f %15.3f%%\n", name.c_str(), ns / 1e3, 100.0 * ns / kAirTimeNs);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    AirTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
