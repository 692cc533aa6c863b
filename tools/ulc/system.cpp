#include "system.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace ulc {

FileState file_state(const std::string &path, std::string &problem) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return FileState::kMissing;
        problem = std::strerror(errno);
        return FileState::kOther;
    }
    if (S_ISREG(st.st_mode)) return FileState::kRegular;
    problem = S_ISDIR(st.st_mode)    ? "a directory, not a regular file"
              : S_ISFIFO(st.st_mode) ? "a FIFO, not a regular file"
              : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device, not a regular file"
              : S_ISSOCK(st.st_mode) ? "a socket, not a regular file"
                                     : "not a regular file";
    return FileState::kOther;
}

bool folder_exists(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    struct stat st {};
    return ::stat(slash == 0 ? "/" : path.substr(0, slash).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool random_bytes(uint8_t *out, size_t n) {
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

namespace {
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
}

struct TerminationSignalsIgnored::Saved {
    struct sigaction before[3];
};

TerminationSignalsIgnored::TerminationSignalsIgnored() : saved_(new Saved{}) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kTerminationSignals[i], &ignore, &saved_->before[i]);
}

TerminationSignalsIgnored::~TerminationSignalsIgnored() {
    for (int i = 0; i < 3; ++i) sigaction(kTerminationSignals[i], &saved_->before[i], nullptr);
    delete saved_;
}

}  // namespace ulc
