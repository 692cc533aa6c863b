// Cards per minute for ulc personalise's run of one card (open the reader, check, data,
// protection, the key change, the read back, close), beside the floor that the card's air time
// sets for the same exchanges. On the in-memory emulated card (the host's share alone), through
// real libnfc and the virtual PN532 and, inside scripts/test-pcsc.sh's namespace, through pcscd and
// zelta_vreader as either kind of reader.
// Between iterations, untimed, the card is put back to a blank so that every card is issued anew.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "personalise.h"
#include "recipe.h"
#include "vreader_fixture.h"
#ifdef ZELTA_BENCH_NFC
#include "vpn532_fixture.h"
#endif
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using namespace cardwork;
using namespace zelta_pcsc_test;

// As the five-card test's recipe, without the irreversible step (that could not be undone
// between iterations).
constexpr const char *kRecipe = R"({"key_now": "factory", "new_key": "div:hex:00112233445566778899AABBCCDDEEFF",
    "key_version": 1, "pages": {"0x26": "00112233", "0x05": "CAFEF00D"}, "auth0": "0x10", "auth1": "write-only"})";

const Recipe &recipe() {
    static const Recipe r = [] {
        Recipe out;
        std::string error;
        if (!parse_recipe(kRecipe, "", NdefEncoder{}, true, out, error)) std::abort();
        return out;
    }();
    return r;
}

// The card back to a factory blank: data zero, no protection, the factory key.
bool blank_again(ReaderInstance r) {
    uint8_t page0[16];
    if (ZELTAx_MifUlC_Read(r, 0, page0) != ULC_OK) return false;
    const uint8_t uid[7] = {page0[0], page0[1], page0[2], page0[4], page0[5], page0[6], page0[7]};
    const Key key = recipe().new_key.for_card(uid);
    if (ZELTAx_MifUlC_Authenticate(r, key.data()) != ULC_OK) return false;
    const uint8_t zero[4] = {0, 0, 0, 0}, off[4] = {0x30, 0, 0, 0};
    bool ok = ZELTAx_MifUlC_Write4(r, 0x2A, off) == ULC_OK && ZELTAx_MifUlC_Write4(r, 0x2B, zero) == ULC_OK;
    for (const auto &[page, bytes] : recipe().pages) ok = ok && ZELTAx_MifUlC_Write4(r, page, zero) == ULC_OK;
    return ok && ZELTAx_MifUlC_ChangeKey(r, factory_key().data()) == ULC_OK;
}

void report(benchmark::State &state) {
    const Exchanges e = total(plan(recipe()));
    const double floor_ms = air_time_ms(e);
    // Per second (Google Benchmark's rates): times 60 for cards a minute.
    state.counters["cards_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["floor_cards_per_s"] = 1000.0 / floor_ms;
    state.counters["air_ms"] = floor_ms;
    state.counters["exchanges"] = e.auth * 2 + e.read + e.write;
}

// One card through `name`: each iteration opens the reader, personalises, closes.
void personalise_on(benchmark::State &state, const std::string &name) {
    for (auto _ : state) {
        ReaderInstance r = nullptr;
        if (ZELTAx_A_Open(name.c_str(), &r, nullptr, 0) != 0) {
            state.SkipWithError("cannot open the reader");
            return;
        }
        const CardResult res = personalise_card(r, recipe(), {});
        state.PauseTiming();
        const bool ok = res.result == "issued" && blank_again(r);
        ZELTAx_A_Close(r);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError(("not issued: " + res.step + " " + res.reason).c_str());
            return;
        }
    }
    report(state);
}

void bm_personalise_emu(benchmark::State &state) {
    for (auto _ : state) {
        ReaderInstance r = nullptr;
        ZELTAx_A_Open("emu", &r, nullptr, 0);  // a fresh factory card each time
        const CardResult res = personalise_card(r, recipe(), {});
        ZELTAx_A_Close(r);
        if (res.result != "issued") {
            state.SkipWithError("not issued");
            return;
        }
    }
    report(state);
}

void bm_personalise_pcsc(benchmark::State &state, const char *kind) {
    static SCARDCONTEXT context = 0;
    static VReader vreader;
    static std::string started;
    if (!std::getenv("ZELTA_PCSC_NETNS")) {
        state.SkipWithError("run through scripts/test-pcsc.sh");
        return;
    }
    if (!context && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) {
        context = 0;
        state.SkipWithError("no pcscd");
        return;
    }
    if (started != kind) {
        vreader.stop();
        const std::string why = vreader.start(context, {"--kind", kind});
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
        started = kind;
    }
    personalise_on(state, "pcsc:" + vreader.reader());
}

#ifdef ZELTA_BENCH_NFC
// Through real libnfc and the virtual PN532 on a pty (no root, no namespace).
void bm_personalise_nfc(benchmark::State &state) {
    static zelta_nfc_test::VPn532 chip;
    if (chip.pid() <= 0) {
        const std::string why = chip.start({});
        if (!why.empty()) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    personalise_on(state, "nfc:" + chip.connstring());
}
#endif

}  // namespace

#ifdef ZELTA_BENCH_NFC
BENCHMARK(bm_personalise_nfc)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif
BENCHMARK(bm_personalise_emu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bm_personalise_pcsc, acr122, "acr122")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(bm_personalise_pcsc, part3, "part3")->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
