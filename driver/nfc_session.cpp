#include "nfc_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace zeltacore_nfc {
namespace {

Status property(nfc_device *device, nfc_property p, bool on, const char *what, std::string &why) {
    const int res = nfc_device_set_property_bool(device, p, on);
    if (res >= 0) return 0;
    why = std::string("the libnfc device refused to ") + what + ": " + libnfc_result_name(res);
    return status_of(res);
}

bool three_digits(std::string_view s) {
    return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string device_node(const std::string &connstring) {
    const size_t colon = connstring.find(':');
    if (colon == std::string::npos) return {};
    const std::string_view rest = std::string_view(connstring).substr(colon + 1);
    if (rest.starts_with('/')) return std::string(rest.substr(0, rest.find(':')));  // drop a speed
    // libnfc's USB drivers name a device "DRIVER:BUS:DEVICE" after libusb-0.1's dirname and
    // filename, which on Linux are the numbers of its usbfs node (pn53x_usb.c, acr122_usb.c).
    const size_t second = rest.find(':');
    if (second != std::string_view::npos && three_digits(rest.substr(0, second)) &&
        three_digits(rest.substr(second + 1))) {
        return "/dev/bus/usb/" + std::string(rest.substr(0, second)) + "/" + std::string(rest.substr(second + 1));
    }
    return {};
}

nfc_context *start_libnfc() {
    // libnfc prints its log lines itself, at the level in LIBNFC_LOG_LEVEL, which every nfc_init
    // writes back into the environment (libnfc/log.c, log_init): whether the user set it can be
    // told only before the first nfc_init, and "0" is libnfc's own "no log".
    static const bool user_asked = std::getenv("LIBNFC_LOG_LEVEL") != nullptr;
    if (!user_asked) setenv("LIBNFC_LOG_LEVEL", "0", 1);
    nfc_context *context = nullptr;
    nfc_init(&context);
    return context;
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor drops the flock
    fd_ = -1;
}

Status DeviceLock::take(const std::string &connstring, int wait_ms, std::string &why) {
    release();
    const std::string node = device_node(connstring);
    if (node.empty()) return 0;
    // Opened as libnfc opens a serial port (no controlling terminal, no wait for the modem
    // lines): who cannot open it for writing cannot hold it either. The lockf that newer libnfc
    // takes on its own descriptor of the port is an fcntl lock, which an flock neither meets nor
    // blocks.
    const int fd = open(node.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = "cannot lock the libnfc device " + node + ": " + std::strerror(errno);
            close(fd);
            return ZELTACORE_ERR_NFC_DEVICE;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            close(fd);
            why = "the libnfc device '" + connstring + "' is in use by another program";
            return ZELTACORE_ERR_NFC_DEVICE_BUSY;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fd_ = fd;
    return 0;
}

Status set_up(nfc_device *device, std::string &why) {
    const int res = nfc_initiator_init(device);
    if (res < 0) {
        why = "the libnfc device could not be set up as a reader: " + libnfc_result_name(res);
        return status_of(res);
    }
    if (Status s = property(device, NP_INFINITE_SELECT, false, "stop an endless select", why); s != 0) return s;
    if (Status s = property(device, NP_AUTO_ISO14443_4, false, "leave ISO 14443-4 alone", why); s != 0) return s;
    if (Status s = property(device, NP_HANDLE_PARITY, true, "handle parity", why); s != 0) return s;
    return property(device, NP_EASY_FRAMING, false, "send raw frames", why);
}

Status activate(nfc_device *device, Target &target, bool &found, std::string &why) {
    found = false;
    if (Status s = property(device, NP_HANDLE_CRC, true, "turn its CRC on for the select", why); s != 0) return s;
    const nfc_modulation type_a = {.nmt = NMT_ISO14443A, .nbr = NBR_106};
    nfc_target t{};
    const int res = nfc_initiator_select_passive_target(device, type_a, nullptr, 0, &t);
    if (res < 0) {
        why = "the libnfc device failed to select the card: " + libnfc_result_name(res);
        return status_of(res);
    }
    // Off after every activation, whether a card came or not: the driver's frames carry CRC_A.
    if (Status s = property(device, NP_HANDLE_CRC, false, "turn its CRC off", why); s != 0) return s;
    if (res == 0) return 0;
    found = true;
    target = Target{};
    target.atqa[0] = t.nti.nai.abtAtqa[0];
    target.atqa[1] = t.nti.nai.abtAtqa[1];
    target.sak = t.nti.nai.btSak;
    // libnfc's target records are packed: its members are copied out, never bound by reference.
    const size_t uid_length = t.nti.nai.szUidLen;
    target.uid_length = uid_length;
    std::memcpy(target.uid, t.nti.nai.abtUid, std::min(sizeof target.uid, uid_length));
    return 0;
}

}  // namespace zeltacore_nfc
