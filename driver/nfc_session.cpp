#include "nfc_session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace zeltacore_nfc {
namespace {

std::string lock_folder() {
    // /run/lock is the system's folder for such locks (FHS); /tmp where it cannot be written.
    return access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : "/tmp";
}

Status property(nfc_device *device, nfc_property p, bool on, const char *what, std::string &why) {
    const int res = nfc_device_set_property_bool(device, p, on);
    if (res >= 0) return 0;
    why = std::string("the libnfc device refused to ") + what + ": " + libnfc_result_name(res);
    return status_of(res);
}

}  // namespace

std::string lock_path(const std::string &connstring) {
    std::string key = connstring;
    const size_t colon = connstring.find(':');
    if (colon != std::string::npos && colon + 1 < connstring.size() && connstring[colon + 1] == '/') {
        std::string path = connstring.substr(colon + 1);
        path = path.substr(0, path.find(':'));  // drop a speed ("...:115200")
        char resolved[PATH_MAX];
        key = realpath(path.c_str(), resolved) != nullptr ? resolved : path;
    }
    std::string name;
    for (char c : key) name += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    if (name.size() > 160) name = name.substr(0, 120) + "-" + std::to_string(std::hash<std::string>{}(key));
    return lock_folder() + "/zeltacore-nfc-" + name + ".lock";
}

DeviceLock::~DeviceLock() { release(); }

void DeviceLock::release() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor drops the flock
    fd_ = -1;
}

Status DeviceLock::take(const std::string &connstring, int wait_ms, std::string &why) {
    release();
    const std::string path = lock_path(connstring);
    // Never through a symbolic link (the folder is shared); a lock file of another user is
    // opened for reading, which flock accepts.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno == EACCES) fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        why = "cannot use the lock file " + path + " for the libnfc device: " + std::strerror(errno);
        return ZELTACORE_ERR_NFC_DEVICE;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        why = "the lock file " + path + " for the libnfc device is not a regular file";
        return ZELTACORE_ERR_NFC_DEVICE;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            why = "cannot lock " + path + " for the libnfc device: " + std::strerror(errno);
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
