// The PC/SC benchmark of the Windows build, under Wine through the winscard bridge: one READ
// (pages 4-7) by the library and its driver beside the floor, a bare SCardTransmit of the APDU
// the driver sends for it, in one process and one loop (20 of one, then 20 of the other, so that
// a busy machine slows both alike). Google Benchmark has no MinGW build on Debian, hence a loop of
// our own with the same pairing as bench/pcsc_bench.cpp's bm_paired_read.
//
// Usage: pcsc_wine_bench --kind acr122|part3 [--rounds N]
// The floor's card is in "Virtual PCD 00 00", the driver's in "00 01", both of the kind given
// (scripts/test-windows.sh starts them). Prints the medians and their ratio; never fails on speed.
#undef UNICODE
#include <windows.h>
#include <winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zelta_mifulc_ex.h"
#include "zeltacore_ex.h"

namespace {

using Bytes = std::vector<BYTE>;
using Clock = std::chrono::steady_clock;
constexpr int kBatch = 20;

int fail(const char *what) {
    std::fprintf(stderr, "pcsc_wine_bench: %s\n", what);
    return 1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    bool acr122 = true;
    int rounds = 50;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--kind") == 0) acr122 = std::strcmp(argv[i + 1], "acr122") == 0;
        else if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    }

    // The floor: the card connected and set up as the driver sets it up (ACR122U: RX CRC check
    // off; part 3: a session), then the READ's APDU as the driver wraps it.
    SCARDCONTEXT context = 0;
    if (SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context) != SCARD_S_SUCCESS) return fail("no pcscd");
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    if (SCardConnectA(context, "Virtual PCD 00 00", SCARD_SHARE_EXCLUSIVE, SCARD_PROTOCOL_T1, &card, &protocol) !=
        SCARD_S_SUCCESS)
        return fail("cannot connect to Virtual PCD 00 00");
    BYTE buffer[300];
    const auto transmit = [&](const Bytes &apdu) {
        DWORD length = sizeof buffer;
        return SCardTransmit(card, SCARD_PCI_T1, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, buffer,
                             &length) == SCARD_S_SUCCESS;
    };
    // part 3: a session, then the flags object (90 02 00 02: the reader keeps the RX CRC).
    const std::vector<Bytes> setup =
        acr122 ? std::vector<Bytes>{{0xFF, 0x00, 0x00, 0x00, 0x05, 0xD4, 0x08, 0x63, 0x03, 0x00}}
               : std::vector<Bytes>{{0xFF, 0xC2, 0x00, 0x00, 0x02, 0x81, 0x00, 0x00},
                                    {0xFF, 0xC2, 0x00, 0x01, 0x04, 0x90, 0x02, 0x00, 0x02, 0x00}};
    for (const Bytes &apdu : setup)
        if (!transmit(apdu)) return fail("a set-up APDU failed");
    // READ 04: InCommunicateThru, or the transparent exchange's transceive object (and Le).
    const Bytes read = acr122 ? Bytes{0xFF, 0x00, 0x00, 0x00, 0x04, 0xD4, 0x42, 0x30, 0x04}
                              : Bytes{0xFF, 0xC2, 0x00, 0x01, 0x04, 0x95, 0x02, 0x30, 0x04, 0x00};

    ReaderInstance reader = nullptr;
    char error[256] = "";
    const std::string name = std::string("pcsc:Virtual PCD 00 01") + (acr122 ? "#acr122" : "#part3");
    if (ZELTAx_A_Open(name.c_str(), &reader, error, sizeof error) != 0) return fail(error);

    std::vector<double> bare_us, driver_us, ratios;
    uint8_t data[16];
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (!transmit(read)) return fail("SCardTransmit failed");
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            if (ZELTAx_MifUlC_Read(reader, 0x04, data) != ULC_OK) return fail("READ failed");
        const auto t2 = Clock::now();
        const double b = std::chrono::duration<double, std::micro>(t1 - t0).count() / kBatch;
        const double d = std::chrono::duration<double, std::micro>(t2 - t1).count() / kBatch;
        bare_us.push_back(b);
        driver_us.push_back(d);
        ratios.push_back(d / b);
    }
    ZELTAx_A_Close(reader);
    SCardDisconnect(card, SCARD_RESET_CARD);
    SCardReleaseContext(context);
    std::printf("paired_read/%s  rounds %d x %d  bare_us %.1f  driver_us %.1f  ratio %.3f (median of the rounds' ratios)\n",
                acr122 ? "acr122" : "part3", rounds, kBatch, median(bare_us), median(driver_us), median(ratios));
    return 0;
}
