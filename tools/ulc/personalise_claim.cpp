#include "personalise_claim.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "zeltacore_ex.h"

namespace ulc_tool {
namespace {

std::string errno_text() { return std::strerror(errno); }

// The image's folder resolved (it must exist) and the image's own name: the same for
// "slot3.bin", "./slot3.bin" and "/full/path/slot3.bin", whether the image is there or not.
bool resolve_image(const std::string &path, std::string &folder, std::string &name, std::string &error) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") {
        error = "'" + path + "' names no card image";
        return false;
    }
    char real[PATH_MAX];
    if (realpath(dir.c_str(), real) == nullptr) {
        error = "the folder of '" + path + "': " + errno_text();
        return false;
    }
    folder = real;
    // A link at the image's place: claim what it points to, as the driver opens that.
    struct stat st {};
    const std::string full = folder + "/" + name;
    if (lstat(full.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(full.c_str(), real) != nullptr) {
        const std::string target = real;
        const size_t s = target.rfind('/');
        folder = s == 0 ? "/" : target.substr(0, s);
        name = target.substr(s + 1);
    }
    return true;
}

// The process that holds a claim's socket, as the kernel tells it to whoever connects.
std::string holder_of(const sockaddr_un &addr, socklen_t len) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    const bool known = fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&addr), len) == 0 &&
                       getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0;
    if (fd >= 0) close(fd);
    if (!known) return "another ulc personalise";
    return "another ulc personalise (process " + std::to_string(cred.pid) + ", user " + std::to_string(cred.uid) + ")";
}

// What the driver opens for `reader`: a PC/SC name as the reader's own (pcsc:NAME takes a part of
// it, and "#acr122" or "#part3" after it), "pcsc" alone every PC/SC reader; other names as given.
std::vector<std::string> own_names(const std::string &reader) {
    if (reader != "pcsc" && reader.rfind("pcsc:", 0) != 0) return {reader};
    std::vector<ZeltacoreReaderInfo> list(16);
    uint32_t count = 0;
    Status s = ZELTAx_A_ListReaders(list.data(), static_cast<uint32_t>(list.size()), &count, nullptr, 0);
    if (s == ZELTACORE_ERR_OVERFLOW) {
        list.resize(count);
        s = ZELTAx_A_ListReaders(list.data(), static_cast<uint32_t>(list.size()), &count, nullptr, 0);
    }
    if (s != 0) return {reader};  // no service: the open says what is wrong
    list.resize(std::min<size_t>(count, list.size()));
    std::vector<std::string> names;
    for (const auto &r : list) names.push_back(r.name);
    if (reader == "pcsc") {
        for (std::string &n : names) n = "pcsc:" + n;
        return names.empty() ? std::vector<std::string>{reader} : names;
    }
    std::string wanted = reader.substr(5);
    const auto holds = [&](const std::string &part) {
        std::vector<std::string> found;
        for (const std::string &n : names) {
            if (n == part) return std::vector<std::string>{n};
            if (n.find(part) != std::string::npos) found.push_back(n);
        }
        return found;
    };
    std::vector<std::string> found = holds(wanted);
    const size_t hash = wanted.rfind('#');
    if (found.empty() && hash != std::string::npos) found = holds(wanted.substr(0, hash));
    if (found.size() != 1) return {reader};
    return {"pcsc:" + found.front()};
}

}  // namespace

ReaderClaim::~ReaderClaim() {
    for (const int fd : sockets_) close(fd);
    // Removed while still locked: a run that opened the file before sees, once it has the lock,
    // that the path no longer names it, and opens again (see take).
    if (!lock_path_.empty()) unlink(lock_path_.c_str());
    if (fd_ >= 0) close(fd_);
}

bool ReaderClaim::take(const std::string &reader, std::string &error) {
    if (reader.rfind("emu:", 0) == 0) {
        std::string folder, name;
        if (!resolve_image(reader.substr(4), folder, name, error)) {
            error = "cannot claim reader '" + reader + "': " + error;
            return false;
        }
        const std::string path = (folder == "/" ? "" : folder) + "/." + name + ".ulc-personalise";
        for (int attempt = 0; attempt < 16; ++attempt) {
            // 0600: a lock that others could open, they could also hold.
            const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
            if (fd < 0) {
                error = "cannot claim reader '" + reader + "': " + path + ": " + errno_text() +
                        (errno == EACCES ? " (another user's run holds it, or left it)" : "");
                return false;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const bool busy = errno == EWOULDBLOCK;
                char pid[32] = "";
                const ssize_t n = pread(fd, pid, sizeof pid - 1, 0);
                pid[n > 0 ? n : 0] = '\0';
                close(fd);
                error = busy ? "reader '" + reader + "' is in use by another ulc personalise" +
                                   (pid[0] != '\0' ? std::string(" (process ") + pid + ")" : std::string()) +
                                   ", which holds " + path
                             : "cannot claim reader '" + reader + "': " + path + ": " + errno_text();
                return false;
            }
            struct stat held {}, named {};
            if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
                held.st_ino == named.st_ino) {
                char pid[32];
                const int n = std::snprintf(pid, sizeof pid, "%ld", static_cast<long>(getpid()));
                if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(n), 0) != n) {
                    // Only the holder's name is lost; the lock holds.
                }
                fd_ = fd;
                lock_path_ = path;
                return true;
            }
            close(fd);  // the run before ended and removed it: open the new one
        }
        error = "cannot claim reader '" + reader + "': " + path + " keeps changing";
        return false;
    }

    // Other readers by their own name (for bare "pcsc", every PC/SC reader, since its cards may
    // come in any), each a name in the abstract socket space: held while the process lives (the
    // kernel frees it on any exit), listened on only so that a second run can ask who holds it.
    for (const std::string &own : own_names(reader)) {
        uint64_t h = 1469598103934665603ull;  // FNV-1a: the name may be longer than a socket name
        for (unsigned char c : own) h = (h ^ c) * 1099511628211ull;
        char name[64];
        const int n = std::snprintf(name, sizeof name, "ulc-personalise/%016llx", static_cast<unsigned long long>(h));
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = "cannot claim reader '" + own + "': " + errno_text();
            return false;
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name, static_cast<size_t>(n));  // sun_path[0] = 0: abstract
        const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
        if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || listen(fd, 1) != 0) {
            const bool busy = errno == EADDRINUSE;
            close(fd);
            error = busy ? "reader '" + own + "' is in use by " + holder_of(addr, len) + " (it holds @" + name + ")"
                         : "cannot claim reader '" + own + "': " + errno_text();
            return false;
        }
        sockets_.push_back(fd);
    }
    return true;
}

}  // namespace ulc_tool
