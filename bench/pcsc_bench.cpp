// One READ (pages 4-7) and one authentication through pcscd, vpcd and zelta_vreader, for each
// kind of reader: the library and its driver (ZELTAx_MifUlC_Read, ZELTAx_MifUlC_Authenticate)
// beside the floor, a bare loop of SCardTransmit with the same APDUs the driver sends (for the
// authentication: the re-selection that Authenticate starts with, the APDU the driver sends after
// every re-selection (ACR122U: RX CRC check off again; part 3: the UID), then its two frames).
// bench/pcsc_bench.py does the same from pyscard and prints the ratios of both to the floor.
// Runs inside scripts/test-pcsc.sh's namespace (the benchmarks are skipped with a message elsewhere).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "emu_card.h"
#include "openssl_tdes.h"
#include "vreader_fixture.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace zelta_pcsc_test;

constexpr oracle::Block kRndA = {0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40};

// The bare loop's card sits in "Virtual PCD 00 00", the driver's in "00 01", both of the kind
// benchmarked, so that the paired benchmarks can use both at once. Starting a virtual reader
// takes about half a second: the benchmarks, their repetitions and Google Benchmark's trial runs
// share them, and a slot is started again only when another kind is asked of it. Stopped by PID
// at exit.
enum Slot { kBareSlot = 0, kDriverSlot = 1 };

class Cards {
public:
    ~Cards() {
        for (VReader &r : readers_) r.stop();
        if (context_) SCardReleaseContext(context_);
    }
    // The name of the reader in `slot` with a card of this kind in it, or an empty string and `why`.
    std::string reader(Slot slot, bool acr122, std::string &why) {
        if (!std::getenv("ZELTA_PCSC_NETNS")) {
            why = "run through scripts/test-pcsc.sh";
            return {};
        }
        if (!context_ && SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
            context_ = 0;
            why = "no pcscd";
            return {};
        }
        VReader &r = readers_[slot];
        if (r.pid() > 0 && kind_[slot] != (acr122 ? 1 : 2)) r.stop();
        if (r.pid() <= 0) {
            why = r.start(context_, {"--kind", acr122 ? "acr122" : "part3"}, slot == kBareSlot ? kPortFirst : kPortSecond);
            if (!why.empty()) return {};
            kind_[slot] = acr122 ? 1 : 2;
        }
        return r.reader();
    }

private:
    SCARDCONTEXT context_ = 0;
    VReader readers_[2];
    int kind_[2] = {0, 0};
};

Cards &cards() {
    static Cards c;
    return c;
}

// One card in one kind of reader, connected, set up as a driver would set it up.
class Link {
public:
    explicit Link(bool acr122) : acr122_(acr122) {}
    ~Link() {
        if (card_) SCardDisconnect(card_, SCARD_RESET_CARD);
        if (context_) SCardReleaseContext(context_);
    }

    std::string open() {
        std::string why;
        const std::string reader = cards().reader(kBareSlot, acr122_, why);
        if (reader.empty()) return why;
        if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
            context_ = 0;
            return "no pcscd";
        }
        DWORD protocol = 0;
        if (SCardConnect(context_, reader.c_str(), SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card_, &protocol) !=
            SCARD_S_SUCCESS)
            return "cannot connect to " + reader;
        // ACR122U: RX CRC check off, as a driver needs it to tell ACK from NAK. Part 3: a session.
        const Bytes setup = acr122_ ? rx_crc_off_apdu() : Bytes{0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00};
        Bytes answer;
        if (!transmit(setup, answer)) return "set-up APDU failed";
        return {};
    }

    bool transmit(const Bytes &apdu, Bytes &answer) {
        uint8_t buffer[300];
        DWORD length = sizeof buffer;
        if (SCardTransmit(card_, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buffer, &length) != SCARD_S_SUCCESS)
            return false;
        answer.assign(buffer, buffer + length);
        return true;
    }

    // The APDU that carries one card frame (the reader adds its CRC_A).
    Bytes wrap(const Bytes &frame) const {
        Bytes apdu = acr122_ ? Bytes{0xFF, 0x00, 0x00, 0x00, static_cast<uint8_t>(frame.size() + 2), 0xD4, 0x42}
                             : Bytes{0xFF, 0xC2, 0x00, 0x01, static_cast<uint8_t>(frame.size() + 2), 0x95,
                                     static_cast<uint8_t>(frame.size())};
        for (uint8_t b : frame) apdu.push_back(b);  // (insert() trips a false GCC 12 overflow warning)
        if (!acr122_) apdu.push_back(0x00);  // Le, as the driver sends it
        return apdu;
    }
    // The re-selection the library's Authenticate starts with: InListPassiveTarget, or the
    // switch to ISO 14443-A layer 3.
    Bytes select_apdu() const {
        return acr122_ ? Bytes{0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x4A, 0x01, 0x00}
                       : Bytes{0xFF, 0xC2, 0x00, 0x02, 0x04, 0x8F, 0x02, 0x00, 0x03, 0x00};
    }
    Bytes after_select_apdu() const {
        return acr122_ ? rx_crc_off_apdu() : Bytes{0xFF, 0xCA, 0x00, 0x00, 0x00};
    }
    static Bytes rx_crc_off_apdu() { return {0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}; }
    // The card's answer inside the reader's, for the 9-byte authentication answers.
    bool card_answer(const Bytes &r, size_t want, Bytes &out) const {
        const size_t at = acr122_ ? 3 : 14;  // after D5 43 00, or after C0 .. 97 L
        if (r.size() < at + want + 2) return false;
        out.assign(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + want));
        return true;
    }

private:
    bool acr122_;
    SCARDCONTEXT context_ = 0;
    SCARDHANDLE card_ = 0;
};

// One READ of pages 4-7 by bare SCardTransmit; empty, or what went wrong.
const char *bare_read(Link &link, const Bytes &apdu, Bytes &answer) {
    return link.transmit(apdu, answer) ? nullptr : "SCardTransmit failed";
}

// One authentication by bare SCardTransmit: the re-selection, then the two frames.
const char *bare_authenticate(Link &link, const oracle::Tdes &tdes) {
    Bytes answer, card;
    if (!link.transmit(link.select_apdu(), answer) || answer.size() < 2 || answer[answer.size() - 2] != 0x90) {
        return "the card was not selected again";
    }
    // What the driver sends after every re-selection: on an ACR122U the write that turns the RX
    // CRC check off again (the activation turned it on), on part 3 the UID's GET DATA, by which
    // the driver knows that the card is still the one it opened.
    if (!link.transmit(link.after_select_apdu(), answer)) return "the APDU after the re-selection failed";
    if (!link.transmit(link.wrap({0x1A, 0x00}), answer) || !link.card_answer(answer, 9, card) || card[0] != 0xAF) {
        return "no challenge from the card";
    }
    const oracle::Block c0 = oracle::block_at(card.data() + 1);
    const oracle::Block c1 = tdes.encrypt(oracle::xor_blocks(kRndA, c0));
    const oracle::Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(tdes.decrypt(c0)), c1));
    Bytes second(17);
    second[0] = 0xAF;  // the second frame's command byte, then C1 and C2
    std::memcpy(second.data() + 1, c1.data(), 8);
    std::memcpy(second.data() + 9, c2.data(), 8);
    if (!link.transmit(link.wrap(second), answer) || !link.card_answer(answer, 9, card) || card[0] != 0x00) {
        return "the card did not accept the proof";
    }
    return nullptr;
}

void bm_bare_read(benchmark::State &state, bool acr122) {
    Link link(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const Bytes apdu = link.wrap({0x30, 0x04});
    Bytes answer;
    for (auto _ : state) {
        if (const char *e = bare_read(link, apdu, answer)) { state.SkipWithError(e); return; }
        benchmark::DoNotOptimize(answer.data());
    }
}

void bm_bare_authenticate(benchmark::State &state, bool acr122) {
    Link link(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const oracle::Tdes tdes(zeltacore_emu::EmuCard::kFactoryKey.data());
    for (auto _ : state) {
        if (const char *e = bare_authenticate(link, tdes)) { state.SkipWithError(e); return; }
    }
}

// The library and its driver on a card in the same kind of reader.
class DriverLink {
public:
    explicit DriverLink(bool acr122) : acr122_(acr122) {}
    ~DriverLink() {
        if (reader_ != nullptr) ZELTAx_A_Close(reader_);
    }
    std::string open() {
        std::string why;
        const std::string reader = cards().reader(kDriverSlot, acr122_, why);
        if (reader.empty()) return why;
        const std::string name = "pcsc:" + reader + (acr122_ ? "#acr122" : "#part3");
        char error[256] = "";
        if (ZELTAx_A_Open(name.c_str(), &reader_, error, sizeof error) != 0) return error;
        return {};
    }
    ReaderInstance reader() const { return reader_; }

private:
    bool acr122_;
    ReaderInstance reader_ = nullptr;
};

void bm_driver_read(benchmark::State &state, bool acr122) {
    DriverLink link(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    uint8_t data[16];
    for (auto _ : state) {
        if (ZELTAx_MifUlC_Read(link.reader(), 0x04, data) != ULC_OK) { state.SkipWithError("READ failed"); return; }
        benchmark::DoNotOptimize(data);
    }
}

void bm_driver_authenticate(benchmark::State &state, bool acr122) {
    DriverLink link(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const auto &key = zeltacore_emu::EmuCard::kFactoryKey;
    for (auto _ : state) {
        if (ZELTAx_MifUlC_Authenticate(link.reader(), key.data()) != ULC_OK) {
            state.SkipWithError("the authentication failed");
            return;
        }
    }
}

// The two side by side in one loop, 20 of one then 20 of the other, so that a busy machine
// slows both alike: counters bare_us and driver_us (per operation) and their ratio.
template <typename Bare, typename Driver>
void paired(benchmark::State &state, Bare bare, Driver driver) {
    using Clock = std::chrono::steady_clock;
    Clock::duration bare_time{}, driver_time{};
    int64_t n = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < 20; ++i) {
            if (const char *e = bare()) { state.SkipWithError(e); return; }
        }
        auto t1 = Clock::now();
        for (int i = 0; i < 20; ++i) {
            if (const char *e = driver()) { state.SkipWithError(e); return; }
        }
        auto t2 = Clock::now();
        bare_time += t1 - t0;
        driver_time += t2 - t1;
        n += 20;
    }
    const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / static_cast<double>(n);
    const double driver_us = std::chrono::duration<double, std::micro>(driver_time).count() / static_cast<double>(n);
    state.counters["bare_us"] = bare_us;
    state.counters["driver_us"] = driver_us;
    state.counters["ratio"] = driver_us / bare_us;
}

void bm_paired_read(benchmark::State &state, bool acr122) {
    Link link(acr122);
    DriverLink driver(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    if (std::string e = driver.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const Bytes apdu = link.wrap({0x30, 0x04});
    Bytes answer;
    uint8_t data[16];
    paired(
        state, [&] { return bare_read(link, apdu, answer); },
        [&] { return ZELTAx_MifUlC_Read(driver.reader(), 0x04, data) == ULC_OK ? nullptr : "READ failed"; });
}

void bm_paired_authenticate(benchmark::State &state, bool acr122) {
    Link link(acr122);
    DriverLink driver(acr122);
    if (std::string e = link.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    if (std::string e = driver.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const oracle::Tdes tdes(zeltacore_emu::EmuCard::kFactoryKey.data());
    const auto &key = zeltacore_emu::EmuCard::kFactoryKey;
    paired(
        state, [&] { return bare_authenticate(link, tdes); },
        [&] {
            return ZELTAx_MifUlC_Authenticate(driver.reader(), key.data()) == ULC_OK ? nullptr : "the authentication failed";
        });
}

// One kind after the other: the virtual readers are started again only when the kind changes.
BENCHMARK_CAPTURE(bm_bare_read, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_bare_authenticate, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_driver_read, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_driver_authenticate, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_paired_read, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_paired_authenticate, acr122, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_bare_read, part3, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_bare_authenticate, part3, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_driver_read, part3, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_driver_authenticate, part3, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_paired_read, part3, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(bm_paired_authenticate, part3, false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
