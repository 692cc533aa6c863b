// One READ (pages 4-7) and one authentication through real libnfc (pn532_uart) and zelta_vpn532
// on a pty: the library and its driver (ZELTAx_MifUlC_Read, ZELTAx_MifUlC_Authenticate) beside
// the floor, a bare loop of nfc_initiator_transceive_bytes with the same frames the driver
// sends (for the authentication: the re-activation that Authenticate starts with, the CRC flag
// on before it and off after, as the driver must, then the two frames). The paired benchmarks
// run both in one loop and report the ratio driver / bare. No root: each side has its own
// virtual PN532, started once and stopped by PID at exit.
#include <benchmark/benchmark.h>

#include <nfc/nfc.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "card_layout.h"
#include "crc_a.h"
#include "openssl_tdes.h"
#include "vpn532_fixture.h"
#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixed, so the bare loop spends no time on drawing random bytes; the card's proof is not compared
// with it.
constexpr oracle::Block kRndA = {0xA8, 0xAF, 0x3B, 0x25, 0x6C, 0x75, 0xED, 0x40};

// The two virtual chips: [0] for the bare loop, [1] for the driver.
zelta_nfc_test::VPn532 &chip(int i) {
    // Built on the first call and kept until the process exits, so benchmarks that run one after
    // another reuse the same two chips.
    static zelta_nfc_test::VPn532 chips[2];
    // A chip is started when it is first asked for, so a run filtered to the driver's benchmarks
    // does not start chip 0.
    if (chips[i].pid() <= 0) chips[i].start({});
    return chips[i];
}


// libnfc set up as the driver sets it up: raw frames, parity on, CRC off after each select.
class Bare {
public:
    // The device goes before the context it was opened from. The null tests cover an open() that
    // gave up halfway.
    ~Bare() {
        if (device_) nfc_close(device_);
        if (context_) nfc_exit(context_);
    }
    // Returns an empty string on success and otherwise the reason. Whatever was opened before a
    // failure stays in the members for the destructor to release.
    std::string open() {
        zelta_nfc_test::VPn532 &c = chip(0);
        if (c.pty().empty()) return "no virtual PN532";
        nfc_init(&context_);
        if (!context_) return "nfc_init failed";
        device_ = nfc_open(context_, c.connstring().c_str());
        if (!device_ || nfc_initiator_init(device_) < 0) return "cannot open " + c.connstring();
        // With infinite select off, a missing card makes select() fail instead of waiting forever.
        nfc_device_set_property_bool(device_, NP_INFINITE_SELECT, false);
        nfc_device_set_property_bool(device_, NP_AUTO_ISO14443_4, false);
        nfc_device_set_property_bool(device_, NP_HANDLE_PARITY, true);
        // Without easy framing libnfc passes the bytes through as they are, so the card's commands
        // and answers are seen whole, CRC included.
        nfc_device_set_property_bool(device_, NP_EASY_FRAMING, false);
        return select() ? std::string() : "no card";
    }
    bool select() {
        // The chip must add and check the CRC during activation, but the frames sent afterwards
        // already carry theirs from with_crc_a. Hence the flag goes on here and off again straight
        // after, even when no card was found.
        nfc_device_set_property_bool(device_, NP_HANDLE_CRC, true);
        nfc_target t;
        const int res = nfc_initiator_select_passive_target(device_, {.nmt = NMT_ISO14443A, .nbr = NBR_106}, nullptr, 0, &t);
        nfc_device_set_property_bool(device_, NP_HANDLE_CRC, false);
        // libnfc returns the number of targets found: 0 is no card, a negative value an error.
        return res > 0;
    }
    // Gives the number of bytes received or a negative libnfc error. The timeout of -1 selects
    // libnfc's default.
    int transceive(const Bytes &frame, uint8_t *rx, size_t rx_size) {
        return nfc_initiator_transceive_bytes(device_, frame.data(), frame.size(), rx, rx_size, -1);
    }

private:
    nfc_context *context_ = nullptr;
    nfc_device *device_ = nullptr;
};

// Null means success, otherwise the result is a literal for SkipWithError. A good answer is 18
// bytes: 16 of data for four pages and 2 of CRC, which is left in because the chip's CRC handling
// is off.
const char *bare_read(Bare &b, const Bytes &frame) {
    uint8_t rx[64];
    return b.transceive(frame, rx, sizeof rx) == 18 ? nullptr : "READ failed";
}

const char *bare_authenticate(Bare &b, const oracle::Tdes &tdes) {
    if (!b.select()) return "the card was not selected again";
    uint8_t rx[64];
    // 11 bytes are the status AF, the 8 of E(RndB) and 2 of CRC.
    if (b.transceive(card_crc::with_crc_a({0x1A, 0x00}), rx, sizeof rx) != 11 || rx[0] != 0xAF) return "no challenge";
    const oracle::Block c0 = oracle::block_at(rx + 1);
    // The blocks are chained as in CBC: C1 is encrypted over the card's C0, and C2 below over C1,
    // so the order of these lines matters.
    const oracle::Block c1 = tdes.encrypt(oracle::xor_blocks(kRndA, c0));
    const oracle::Block c2 = tdes.encrypt(oracle::xor_blocks(oracle::rotate_left(tdes.decrypt(c0)), c1));
    // 17 is the AF byte, 8 of C1 and 8 of C2; with the CRC, 19 bytes go out.
    Bytes second(17);
    second[0] = 0xAF;
    std::memcpy(second.data() + 1, c1.data(), 8);
    std::memcpy(second.data() + 9, c2.data(), 8);
    // A status of 00 shows that the card accepted C2. Its own proof in rx[1] to rx[8] is not
    // decrypted, so this side computes three cipher blocks, not four.
    if (b.transceive(card_crc::with_crc_a(second), rx, sizeof rx) != 11 || rx[0] != 0x00) return "the proof was refused";
    return nullptr;
}

// Owns one reader on chip 1. open() must have succeeded before reader() is used, as the handle is
// null until then.
class Driver {
public:
    ~Driver() {
        if (reader_) ZELTAx_A_Close(reader_);
    }
    std::string open() {
        zelta_nfc_test::VPn532 &c = chip(1);
        if (c.pty().empty()) return "no virtual PN532";
        char error[256] = "";
        if (ZELTAx_A_Open(("nfc:" + c.connstring()).c_str(), &reader_, error, sizeof error) != 0) return error;
        return {};
    }
    ReaderInstance reader() const { return reader_; }

private:
    ReaderInstance reader_ = nullptr;
};

void bm_bare_read(benchmark::State &state) {
    Bare b;
    if (std::string e = b.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    // Built once outside the loop, so the CRC calculation is not part of the bare figure.
    const Bytes frame = card_crc::with_crc_a({0x30, 0x04});
    for (auto _ : state) {
        if (const char *e = bare_read(b, frame)) { state.SkipWithError(e); return; }
    }
}

void bm_driver_read(benchmark::State &state) {
    Driver d;
    if (std::string e = d.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    uint8_t data[16];
    for (auto _ : state) {
        // One READ starting at page 4 fills all 16 bytes of data, pages 4 to 7.
        if (ZELTAx_MifUlC_Read(d.reader(), 0x04, data) != ULC_OK) { state.SkipWithError("READ failed"); return; }
        benchmark::DoNotOptimize(data);
    }
}

void bm_bare_authenticate(benchmark::State &state) {
    Bare b;
    if (std::string e = b.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    // The key schedule is made once here, while the driver's side is handed the raw key on each
    // call.
    const oracle::Tdes tdes(card_layout::kFactoryKey.data());
    for (auto _ : state) {
        if (const char *e = bare_authenticate(b, tdes)) { state.SkipWithError(e); return; }
    }
}

void bm_driver_authenticate(benchmark::State &state) {
    Driver d;
    if (std::string e = d.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    for (auto _ : state) {
        if (ZELTAx_MifUlC_Authenticate(d.reader(), card_layout::kFactoryKey.data()) != ULC_OK) {
            state.SkipWithError("the authentication failed");
            return;
        }
    }
}

// 20 of one then 20 of the other in each round, so that a busy machine slows both alike.
template <typename BareOp, typename DriverOp>
void paired(benchmark::State &state, BareOp bare, DriverOp driver) {
    using Clock = std::chrono::steady_clock;
    // Totals over all rounds; n counts the operations of one side, not of both together.
    Clock::duration bare_time{}, driver_time{};
    int64_t n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        for (int i = 0; i < 20; ++i) {
            if (const char *e = bare()) { state.SkipWithError(e); return; }
        }
        // This one reading ends the bare half and starts the driver half, so no time falls between
        // the two.
        const auto t1 = Clock::now();
        for (int i = 0; i < 20; ++i) {
            if (const char *e = driver()) { state.SkipWithError(e); return; }
        }
        const auto t2 = Clock::now();
        bare_time += t1 - t0;
        driver_time += t2 - t1;
        n += 20;
    }
    // For example, a single round with 40,000 us bare and 42,000 us through the driver has n = 20,
    // which gives 2,000 us, 2,100 us and a ratio of 1.05. An operation that fails returns earlier,
    // and then no counters are set.
    const double bare_us = std::chrono::duration<double, std::micro>(bare_time).count() / static_cast<double>(n);
    const double driver_us = std::chrono::duration<double, std::micro>(driver_time).count() / static_cast<double>(n);
    state.counters["bare_us"] = bare_us;
    state.counters["driver_us"] = driver_us;
    state.counters["ratio"] = driver_us / bare_us;
}

void bm_paired_read(benchmark::State &state) {
    // Both sides stay open for the whole run, which works because each has its own chip and so its
    // own connection.
    Bare b;
    Driver d;
    if (std::string e = b.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    if (std::string e = d.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const Bytes frame = card_crc::with_crc_a({0x30, 0x04});
    uint8_t data[16];
    // The lambdas capture by reference; paired calls them only before it returns, while the locals
    // above are still alive.
    paired(
        state, [&] { return bare_read(b, frame); },
        [&] { return ZELTAx_MifUlC_Read(d.reader(), 0x04, data) == ULC_OK ? nullptr : "READ failed"; });
}

void bm_paired_authenticate(benchmark::State &state) {
    Bare b;
    Driver d;
    if (std::string e = b.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    if (std::string e = d.open(); !e.empty()) { state.SkipWithError(e.c_str()); return; }
    const oracle::Tdes tdes(card_layout::kFactoryKey.data());
    paired(
        state, [&] { return bare_authenticate(b, tdes); },
        [&] {
            return ZELTAx_MifUlC_Authenticate(d.reader(), card_layout::kFactoryKey.data()) == ULC_OK
                       ? nullptr
                       : "the authentication failed";
        });
}

BENCHMARK(bm_bare_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_driver_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_bare_authenticate)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_driver_authenticate)->Unit(benchmark::kMicrosecond);
// One iteration of a paired benchmark is 40 operations, so its time column is not comparable with
// the rows above; the counters bare_us and driver_us are per operation.
BENCHMARK(bm_paired_read)->Unit(benchmark::kMicrosecond);
BENCHMARK(bm_paired_authenticate)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
