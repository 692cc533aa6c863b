// ZELTAx_A_ListNfcDevices: libnfc's devices and the card on each, asked one at a time under the
// same claim as an open, the whole listing bounded in time.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "nfc_frames.h"
#include "nfc_session.h"

namespace zeltacore {
namespace {

// libnfc scans USB buses and, where allowed, serial ports, each with its own timeouts: the
// listing as a whole gets this long, so that a hanging scan cannot hang the caller.
constexpr auto kListBound = std::chrono::milliseconds(5000);
constexpr size_t kMaxDevices = 32;

// Opens the device for a moment, unless another program holds it, and looks at its card.
void ask_device(nfc_context *context, ZeltacoreReaderInfo &info) {
    info.kind = ZELTACORE_KIND_NFC;
    zeltacore_nfc::DeviceLock lock;
    std::string why;
    const Status locked = lock.take(info.name, 0, why);
    if (locked == ZELTACORE_ERR_NFC_DEVICE_BUSY) {
        info.slot = ZELTACORE_SLOT_IN_USE;
        return;
    }
    if (locked != 0) {
        info.slot = ZELTACORE_SLOT_FAILED;
        info.status = locked;
        return;
    }
    nfc_device *device = nfc_open(context, info.name);
    if (device == nullptr) {
        info.slot = ZELTACORE_SLOT_FAILED;
        info.status = ZELTACORE_ERR_NFC_NO_DEVICE;
        return;
    }
    zeltacore_nfc::Target t;
    bool found = false;
    Status s = zeltacore_nfc::set_up(device, why);
    if (s == 0) s = zeltacore_nfc::activate(device, t, found, why);
    if (s != 0) {
        info.slot = ZELTACORE_SLOT_FAILED;
        info.status = s;
    } else if (!found) {
        info.slot = ZELTACORE_SLOT_EMPTY;
    } else {
        info.slot = ZELTACORE_SLOT_CARD;
        // The ATQA and SAK tell the Ultralight family, not an Ultralight C from a plain one.
        info.card = zeltacore_nfc::is_ultralight(t) ? ZELTACORE_CARD_ULTRALIGHT : ZELTACORE_CARD_OTHER;
        info.uid_length = static_cast<uint8_t>(std::min(t.uid_length, sizeof info.uid));
        std::memcpy(info.uid, t.uid, info.uid_length);
    }
    nfc_close(device);
}

// The listing's result, shared with a worker that may outlive a caller who stopped waiting.
struct Listing {
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    Status status = 0;
    std::string error;
    size_t total = 0;
    std::vector<ZeltacoreReaderInfo> devices;
};

void run_listing(const std::shared_ptr<Listing> &listing) {
    std::vector<ZeltacoreReaderInfo> devices;
    Status status = 0;
    std::string error;
    nfc_context *context = zeltacore_nfc::start_libnfc();
    if (context == nullptr) {
        status = ZELTACORE_ERR_NFC_DEVICE;
        error = "libnfc could not start (nfc_init failed)";
    } else {
        nfc_connstring found[kMaxDevices];
        const size_t n = nfc_list_devices(context, found, kMaxDevices);
        for (size_t i = 0; i < n; ++i) {
            ZeltacoreReaderInfo info{};
            // A connection string that does not fit the name cannot be opened by it: not listed.
            const size_t length = strnlen(found[i], sizeof found[i]);
            if (length >= sizeof info.name) continue;
            std::memcpy(info.name, found[i], length);
            ask_device(context, info);
            devices.push_back(info);
        }
        nfc_exit(context);
    }
    const std::lock_guard<std::mutex> lock(listing->mutex);
    listing->devices = std::move(devices);
    listing->total = listing->devices.size();
    listing->status = status;
    listing->error = error;
    listing->done = true;
    listing->done_signal.notify_all();
}

}  // namespace

Status list_nfc_devices(ZeltacoreReaderInfo *readers, uint32_t capacity, uint32_t *count, std::string &error) {
    auto listing = std::make_shared<Listing>();
    std::thread(run_listing, listing).detach();
    std::unique_lock<std::mutex> lock(listing->mutex);
    if (!listing->done_signal.wait_for(lock, kListBound, [&] { return listing->done; })) {
        error = "libnfc's device scan did not finish within " + std::to_string(kListBound.count() / 1000) + " s";
        return ZELTACORE_ERR_NFC_TIMEOUT;
    }
    if (listing->status != 0) {
        error = listing->error;
        return listing->status;
    }
    *count = static_cast<uint32_t>(listing->total);
    const size_t listed = std::min<size_t>(listing->total, capacity);
    std::copy_n(listing->devices.begin(), listed, readers);
    if (listing->total > capacity) {
        error = std::to_string(listing->total) + " libnfc devices are found, room for " + std::to_string(capacity);
        return ZELTACORE_ERR_OVERFLOW;
    }
    return 0;
}

}  // namespace zeltacore
