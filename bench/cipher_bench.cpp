// Our DES and two-key triple-DES beside the libraries a user would otherwise pick: OpenSSL's
// libcrypto, mbedTLS, nettle and libgcrypt. Every library is first checked to give the same
// ciphertext as ours; then one run measures them side by side and prints each figure as a
// ratio to OpenSSL's.
//
// Block figures are latencies: each iteration works on the previous iteration's output, which
// is how the card's authentication uses the cipher (one block at a time, each from the last).
#define OPENSSL_SUPPRESS_DEPRECATED  // the DES_* calls are deprecated in 3.0 and still in use
#include <benchmark/benchmark.h>
#include <gcrypt.h>
#include <mbedtls/des.h>
#include <nettle/des.h>
#include <openssl/des.h>
#include <openssl/rand.h>
// nettle names its functions through macros that would also rename ours; call it by its full names.
#undef des_set_key
#undef des_encrypt
#undef des_decrypt
#undef des3_set_key
#undef des3_encrypt
#undef des3_decrypt

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "card_layout.h"
#include "crypto/des.h"
#include "crypto/tdes.h"
#include "random/random.h"

// The library's internals under test.
using namespace ulc;

namespace {

// The card's factory key, K1 then K2, as the authentication keys it.
const uint8_t *const kKey = card_layout::kFactoryKey.data();
constexpr uint8_t kPlain[8] = {0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40};

// ---- one adapter per library: 2-key triple-DES with both directions ready, and single DES ----

struct Ours {
    static constexpr const char *kName = "ours";
    struct Tdes {
        TdesContext ctx;
    };
    struct Des {
        DesKeySchedule ks;
    };
    static void setup(Tdes &t) { tdes_setkey(&t.ctx, kKey, kKey + 8, kKey); }  // K3 given, as the authentication does
    static void encrypt(const Tdes &t, uint8_t b[8]) { tdes_encrypt(&t.ctx, b); }
    static void decrypt(const Tdes &t, uint8_t b[8]) { tdes_decrypt(&t.ctx, b); }
    static void setup(Des &d) { des_setkey(&d.ks, kKey); }
    static void encrypt(const Des &d, uint8_t b[8]) { des_encrypt(&d.ks, b); }
};

struct OpenSsl {
    static constexpr const char *kName = "openssl";
    struct Tdes {
        DES_key_schedule k1, k2;
    };
    struct Des {
        DES_key_schedule k;
    };
    static void setup(Tdes &t) {
        DES_cblock k1, k2;  // the API takes non-const blocks
        std::memcpy(k1, kKey, 8);
        std::memcpy(k2, kKey + 8, 8);
        DES_set_key_unchecked(&k1, &t.k1);
        DES_set_key_unchecked(&k2, &t.k2);
    }
    static void encrypt(Tdes &t, uint8_t b[8]) {
        DES_ecb2_encrypt(reinterpret_cast<DES_cblock *>(b), reinterpret_cast<DES_cblock *>(b), &t.k1, &t.k2,
                         DES_ENCRYPT);
    }
    static void decrypt(Tdes &t, uint8_t b[8]) {
        DES_ecb2_encrypt(reinterpret_cast<DES_cblock *>(b), reinterpret_cast<DES_cblock *>(b), &t.k1, &t.k2,
                         DES_DECRYPT);
    }
    static void setup(Des &d) {
        DES_cblock k;
        std::memcpy(k, kKey, 8);
        DES_set_key_unchecked(&k, &d.k);
    }
    static void encrypt(Des &d, uint8_t b[8]) {
        DES_ecb_encrypt(reinterpret_cast<DES_cblock *>(b), reinterpret_cast<DES_cblock *>(b), &d.k,
                        DES_ENCRYPT);
    }
};

struct MbedTls {
    static constexpr const char *kName = "mbedtls";
    struct Tdes {
        mbedtls_des3_context enc, dec;
    };
    struct Des {
        mbedtls_des_context enc;
    };
    static void setup(Tdes &t) {
        mbedtls_des3_set2key_enc(&t.enc, kKey);
        mbedtls_des3_set2key_dec(&t.dec, kKey);
    }
    static void encrypt(Tdes &t, uint8_t b[8]) { mbedtls_des3_crypt_ecb(&t.enc, b, b); }
    static void decrypt(Tdes &t, uint8_t b[8]) { mbedtls_des3_crypt_ecb(&t.dec, b, b); }
    static void setup(Des &d) { mbedtls_des_setkey_enc(&d.enc, kKey); }
    static void encrypt(Des &d, uint8_t b[8]) { mbedtls_des_crypt_ecb(&d.enc, b, b); }
};

struct Nettle {
    static constexpr const char *kName = "nettle";
    struct Tdes {
        des3_ctx ctx;
    };
    struct Des {
        des_ctx ctx;
    };
    static void setup(Tdes &t) {
        uint8_t k[24];
        std::memcpy(k, kKey, 16);
        std::memcpy(k + 16, kKey, 8);
        nettle_des3_set_key(&t.ctx, k);
    }
    static void encrypt(Tdes &t, uint8_t b[8]) { nettle_des3_encrypt(&t.ctx, 8, b, b); }
    static void decrypt(Tdes &t, uint8_t b[8]) { nettle_des3_decrypt(&t.ctx, 8, b, b); }
    static void setup(Des &d) { nettle_des_set_key(&d.ctx, kKey); }
    static void encrypt(Des &d, uint8_t b[8]) { nettle_des_encrypt(&d.ctx, 8, b, b); }
};

struct Gcrypt {
    static constexpr const char *kName = "libgcrypt";
    // The handle is opened once; setup measures the key setting, which is what is per key.
    struct Tdes {
        gcry_cipher_hd_t h = nullptr;
        Tdes() { gcry_cipher_open(&h, GCRY_CIPHER_3DES, GCRY_CIPHER_MODE_ECB, 0); }
        ~Tdes() { gcry_cipher_close(h); }
    };
    struct Des {
        gcry_cipher_hd_t h = nullptr;
        Des() { gcry_cipher_open(&h, GCRY_CIPHER_DES, GCRY_CIPHER_MODE_ECB, 0); }
        ~Des() { gcry_cipher_close(h); }
    };
    static void setup(Tdes &t) {
        uint8_t k[24];
        std::memcpy(k, kKey, 16);
        std::memcpy(k + 16, kKey, 8);
        gcry_cipher_setkey(t.h, k, 24);
    }
    static void encrypt(Tdes &t, uint8_t b[8]) { gcry_cipher_encrypt(t.h, b, 8, nullptr, 0); }
    static void decrypt(Tdes &t, uint8_t b[8]) { gcry_cipher_decrypt(t.h, b, 8, nullptr, 0); }
    static void setup(Des &d) { gcry_cipher_setkey(d.h, kKey, 8); }
    static void encrypt(Des &d, uint8_t b[8]) { gcry_cipher_encrypt(d.h, b, 8, nullptr, 0); }
};

// The authentication's four blocks: RndB = D(C0), C1 = E(RndA ^ C0), C2 = E(rot(RndB) ^ C1),
// then D(C3); here each block is fed from the one before, so the four run back to back.
template <class Lib, class Ctx>
void chain_of_four(Ctx &t, uint8_t b[8]) {
    Lib::decrypt(t, b);
    b[0] ^= 0x5A;
    Lib::encrypt(t, b);
    b[3] ^= 0xA5;
    Lib::encrypt(t, b);
    Lib::decrypt(t, b);
}

// ---- the benchmarks ----

template <class Lib>
void bm_des_block(benchmark::State &state) {
    typename Lib::Des d;
    Lib::setup(d);
    uint8_t b[8];
    std::memcpy(b, kPlain, 8);
    for (auto _ : state) {
        Lib::encrypt(d, b);
        benchmark::DoNotOptimize(b);
    }
}

template <class Lib>
void bm_tdes_encrypt(benchmark::State &state) {
    typename Lib::Tdes t;
    Lib::setup(t);
    uint8_t b[8];
    std::memcpy(b, kPlain, 8);
    for (auto _ : state) {
        Lib::encrypt(t, b);
        benchmark::DoNotOptimize(b);
    }
}

template <class Lib>
void bm_tdes_decrypt(benchmark::State &state) {
    typename Lib::Tdes t;
    Lib::setup(t);
    uint8_t b[8];
    std::memcpy(b, kPlain, 8);
    for (auto _ : state) {
        Lib::decrypt(t, b);
        benchmark::DoNotOptimize(b);
    }
}

template <class Lib>
void bm_tdes_chain4(benchmark::State &state) {
    typename Lib::Tdes t;
    Lib::setup(t);
    uint8_t b[8];
    std::memcpy(b, kPlain, 8);
    for (auto _ : state) {
        chain_of_four<Lib>(t, b);
        benchmark::DoNotOptimize(b);
    }
}

template <class Lib>
void bm_tdes_setkey(benchmark::State &state) {
    typename Lib::Tdes t;
    for (auto _ : state) {
        Lib::setup(t);
        benchmark::DoNotOptimize(&t);
        benchmark::ClobberMemory();
    }
}

template <class Lib>
void bm_des_setkey(benchmark::State &state) {
    typename Lib::Des d;
    for (auto _ : state) {
        Lib::setup(d);
        benchmark::DoNotOptimize(&d);
        benchmark::ClobberMemory();
    }
}

// The reader's random number of one authentication: 8 bytes, lock included. The first call
// seeds the generator, so it is made before the measurement.
void bm_random_fill_ours(benchmark::State &state) {
    uint8_t out[8];
    ulc_random_fill(nullptr, out, 8);
    for (auto _ : state) {
        ulc_random_fill(nullptr, out, 8);
        benchmark::DoNotOptimize(out);
    }
}

void bm_random_fill_openssl(benchmark::State &state) {
    uint8_t out[8];
    if (RAND_bytes(out, 8) != 1) state.SkipWithError("RAND_bytes failed");
    for (auto _ : state) {
        RAND_bytes(out, 8);
        benchmark::DoNotOptimize(out);
    }
}

// ---- the same ciphertext first ----

struct Answers {
    uint8_t des[8], enc[8], dec[8], chain[8];
};

template <class Lib>
Answers answers_of() {
    Answers a{};
    typename Lib::Des d;
    Lib::setup(d);
    typename Lib::Tdes t;
    Lib::setup(t);
    std::memcpy(a.des, kPlain, 8);
    Lib::encrypt(d, a.des);
    std::memcpy(a.enc, kPlain, 8);
    Lib::encrypt(t, a.enc);
    std::memcpy(a.dec, kPlain, 8);
    Lib::decrypt(t, a.dec);
    std::memcpy(a.chain, kPlain, 8);
    chain_of_four<Lib>(t, a.chain);
    return a;
}

template <class Lib>
bool agrees(const Answers &ours) {
    const Answers a = answers_of<Lib>();
    if (std::memcmp(&a, &ours, sizeof a) == 0) return true;
    std::fprintf(stderr, "cipher_bench: %s gives a different ciphertext from ours\n", Lib::kName);
    return false;
}

template <class Lib>
void register_lib() {
    const std::string n = Lib::kName;
    benchmark::RegisterBenchmark(("des_block/" + n).c_str(), bm_des_block<Lib>);
    benchmark::RegisterBenchmark(("des_setkey/" + n).c_str(), bm_des_setkey<Lib>);
    benchmark::RegisterBenchmark(("tdes2_encrypt/" + n).c_str(), bm_tdes_encrypt<Lib>);
    benchmark::RegisterBenchmark(("tdes2_decrypt/" + n).c_str(), bm_tdes_decrypt<Lib>);
    benchmark::RegisterBenchmark(("tdes2_setkey/" + n).c_str(), bm_tdes_setkey<Lib>);
    benchmark::RegisterBenchmark(("tdes2_chain_of_4/" + n).c_str(), bm_tdes_chain4<Lib>);
}

// Prints the usual table, then every figure over OpenSSL's for the same operation.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}  // plain text: the figures go into docs/performance.md
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            const auto slash = name.find('/');
            samples_[name.substr(0, slash)][name.substr(slash + 1)].push_back(r.GetAdjustedRealTime());
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // With --benchmark_repetitions, each figure is the median of the repetitions.
        for (auto &[op, by_lib] : samples_) {
            for (auto &[lib, v] : by_lib) {
                std::sort(v.begin(), v.end());
                times_[op][lib] = v[v.size() / 2];
            }
        }
        std::printf("\n%-18s %10s %10s %10s %10s %10s   (time / OpenSSL's time)\n", "operation", "ours", "openssl",
                    "mbedtls", "nettle", "libgcrypt");
        for (const auto &[op, by_lib] : times_) {
            const auto base = by_lib.find("openssl");
            if (base == by_lib.end()) continue;
            std::printf("%-18s", op.c_str());
            for (const char *lib : {"ours", "openssl", "mbedtls", "nettle", "libgcrypt"}) {
                const auto it = by_lib.find(lib);
                if (it == by_lib.end()) {
                    std::printf(" %10s", "-");
                } else {
                    std::printf(" %10.2f", it->second / base->second);
                }
            }
            std::printf("\n");
        }
        const auto ours = times_.find("random_fill_8");
        const auto tdes = times_.find("tdes2_encrypt");
        if (ours != times_.end() && tdes != times_.end() && ours->second.count("ours") && tdes->second.count("ours")) {
            std::printf("random_fill_8 / tdes2_encrypt, both ours: %.2f\n",
                        ours->second.at("ours") / tdes->second.at("ours"));
        }
    }

private:
    std::map<std::string, std::map<std::string, std::vector<double>>> samples_;
    std::map<std::string, std::map<std::string, double>> times_;
};

}  // namespace

int main(int argc, char **argv) {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);

    const Answers ours = answers_of<Ours>();
    if (!(agrees<OpenSsl>(ours) & agrees<MbedTls>(ours) & agrees<Nettle>(ours) & agrees<Gcrypt>(ours))) return 1;

    benchmark::RegisterBenchmark("random_fill_8/ours", bm_random_fill_ours);
    benchmark::RegisterBenchmark("random_fill_8/openssl", bm_random_fill_openssl);
    register_lib<Ours>();
    register_lib<OpenSsl>();
    register_lib<MbedTls>();
    register_lib<Nettle>();
    register_lib<Gcrypt>();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
