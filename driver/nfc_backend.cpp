// The libnfc backend: PN532 boards (serial, I2C, SPI), PN533 sticks and whatever else libnfc
// drives, named "nfc" (the first device of libnfc's configuration) or "nfc:CONNSTRING". The
// device sends raw frames (easy framing and CRC handling off, parity on): the driver appends
// CRC_A and checks the card's, as it does for the emulated card. Linux only.
#include <cstring>
#include <memory>
#include <span>
#include <string>

#include "backend.h"
#include "crc_a.h"
#include "nfc_frames.h"
#include "nfc_session.h"

namespace zeltacore {
namespace {

using zeltacore_nfc::Target;

// Every answer of the card fits (READ: 16 bytes and CRC_A); more is reported as an overflow.
constexpr size_t kReceiveRoom = 64;
// libnfc's own answer timeout for a command (-1: its default) is kept unless the caller allows
// more: a shorter host timeout than the chip's lets its late answer desynchronise the line.
constexpr int kLibnfcDefaultTimeout = -1;
constexpr int kLibnfcDefaultTimeoutMs = 350;

struct NfcReader final : BackendReader {
    nfc_context *context = nullptr;
    nfc_device *device = nullptr;
    std::string connstring;
    std::string device_name;
    zeltacore_nfc::DeviceLock lock;
    uint8_t uid[7] = {};
    // The last activation found another card: it stays selected in the field, so nothing is
    // sent until an activation finds the card opened again.
    bool other_card = false;

    ~NfcReader() override {
        if (device != nullptr) nfc_close(device);  // releases the target, field off, chip asleep
        if (context != nullptr) nfc_exit(context);
        lock.release();  // only once libnfc is done with the device
    }
};

Status open(const char *arg, BackendReader **out, std::string &error) {
    *out = nullptr;
    if (arg != nullptr && *arg == '\0') {
        error = "reader 'nfc:' names no libnfc device (nfc:CONNSTRING, such as nfc:pn532_uart:/dev/ttyUSB0)";
        return ZELTACORE_ERR_NAME;
    }
    auto r = std::make_unique<NfcReader>();
    r->context = zeltacore_nfc::start_libnfc();
    if (r->context == nullptr) {
        error = "libnfc could not start (nfc_init failed)";
        return ZELTACORE_ERR_NFC_DEVICE;
    }
    if (arg == nullptr) {
        // The device nfc_open(NULL) would take, found without opening it: the claim comes first.
        nfc_connstring found[1];
        if (nfc_list_devices(r->context, found, 1) == 0) {
            error = "libnfc finds no device: name one as nfc:CONNSTRING, in LIBNFC_DEFAULT_DEVICE, or in "
                    "libnfc.conf or /etc/nfc/devices.d (a serial port is not scanned unless allowed there)";
            return ZELTACORE_ERR_NFC_NO_DEVICE;
        }
        r->connstring = found[0];
    } else {
        r->connstring = arg;
        if (r->connstring.size() >= sizeof(nfc_connstring)) {
            error = "the libnfc connection string is too long";
            return ZELTACORE_ERR_NAME;
        }
    }
    if (Status s = r->lock.take(r->connstring, zeltacore_nfc::kBusyWaitMs, error); s != 0) return s;
    r->device = nfc_open(r->context, r->connstring.c_str());
    if (r->device == nullptr) {
        error = "libnfc cannot open the device '" + r->connstring +
                "' (no such device or port, no PN53x answering on it, or another speed)";
        return ZELTACORE_ERR_NFC_NO_DEVICE;
    }
    r->device_name = nfc_device_get_name(r->device);
    std::string why;
    if (Status s = zeltacore_nfc::set_up(r->device, why); s != 0) {
        error = "'" + r->connstring + "': " + why;
        return s;
    }
    Target t;
    bool found = false;
    if (Status s = zeltacore_nfc::activate(r->device, t, found, why); s != 0) {
        error = "'" + r->connstring + "': " + why;
        return s;
    }
    if (!found) {
        error = "no card on the libnfc device '" + r->connstring + "'";
        return ZELTACORE_ERR_NO_CARD;
    }
    if (Status s = zeltacore_nfc::check_opened(t, why); s != 0) {
        error = "'" + r->connstring + "': " + why;
        return s;
    }
    std::memcpy(r->uid, t.uid, sizeof r->uid);
    *out = r.release();
    return 0;
}

Status exchange(BackendReader *reader, uint8_t *frame, uint16_t send_count, uint8_t *answer, uint16_t *answer_len,
                int32_t timeout_us) {
    auto *r = static_cast<NfcReader *>(reader);
    if (r->other_card) return ZELTACORE_ERR_OTHER_CARD;
    const int timeout_ms = timeout_us / 1000 > kLibnfcDefaultTimeoutMs ? timeout_us / 1000 + 50 : kLibnfcDefaultTimeout;
    // The chip's CRC is off: the driver's CRC_A goes into the two bytes behind the payload, and
    // the answer keeps the card's.
    const size_t payload = static_cast<size_t>(send_count) - 2;
    card_crc::crc_a_append(std::span<const uint8_t>(frame, payload), frame + payload);
    uint8_t rx[kReceiveRoom];
    const int res = nfc_initiator_transceive_bytes(r->device, frame, send_count, rx, sizeof rx, timeout_ms);
    return zeltacore_nfc::card_answer(res, rx, sizeof rx, answer, answer_len);
}

Status select_again(BackendReader *reader) {
    auto *r = static_cast<NfcReader *>(reader);
    Target t;
    bool found = false;
    std::string why;
    if (Status s = zeltacore_nfc::activate(r->device, t, found, why); s != 0) return s;
    if (!found) return ZELTACORE_ERR_CARD_REMOVED;
    // The card in the field now must be the one opened: nothing goes to another.
    const Status same = zeltacore_nfc::check_same_card(t, r->uid);
    r->other_card = same != 0;
    return same;
}

void close(BackendReader *reader) { delete static_cast<NfcReader *>(reader); }

std::string describe(const BackendReader *reader) {
    const auto *r = static_cast<const NfcReader *>(reader);
    return "libnfc device '" + r->connstring + "' (" + r->device_name + ")";
}

}  // namespace

Status list_nfc_devices(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error);

extern const Backend kNfcBackend = {
    .prefix = "nfc",
    .name_forms = "nfc, nfc:CONNSTRING",
    .open = open,
    .exchange = exchange,
    .select_again = select_again,
    .close = close,
    .describe = describe,
    .list = list_nfc_devices,
    // The emulated card's test hooks have no counterpart on a real chip.
    .power_off = nullptr,
    .last_nak = nullptr,
    .peek = nullptr,
    .last_rnd_a = nullptr,
};

}  // namespace zeltacore
