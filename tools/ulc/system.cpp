// Files through std::filesystem; random bytes and signals through each system's own calls.
#include "system.h"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#endif

namespace ulc_tool {

namespace fs = std::filesystem;

FileState file_state(const std::string &path, std::string &problem) {
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (st.type() == fs::file_type::not_found) {
        // A link whose target is missing is no missing file: a new one would land elsewhere.
        std::error_code link_ec;
        if (fs::is_symlink(fs::symlink_status(path, link_ec))) {
            const fs::path target = fs::read_symlink(path, link_ec);
            problem = "a symbolic link to '" + target.string() + "', which does not exist";
            return FileState::kOther;
        }
        return FileState::kMissing;
    }
    if (ec) {
        problem = ec.message();
        return FileState::kOther;
    }
    switch (st.type()) {
    case fs::file_type::regular: return FileState::kRegular;
    case fs::file_type::directory: problem = "a directory, not a regular file"; break;
    case fs::file_type::fifo: problem = "a FIFO, not a regular file"; break;
    case fs::file_type::character:
    case fs::file_type::block: problem = "a device, not a regular file"; break;
    case fs::file_type::socket: problem = "a socket, not a regular file"; break;
    default: problem = "not a regular file"; break;
    }
    return FileState::kOther;
}

bool same_file(const std::string &a, const std::string &b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

bool folder_exists(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return true;
    std::error_code ec;
    return fs::is_directory(slash == 0 ? "/" : path.substr(0, slash), ec);
}

void keep_out_of_core_dumps() {
#ifndef _WIN32
    const struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
#ifdef __linux__
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
#endif
}

bool random_bytes(uint8_t *out, size_t n) {
#ifdef _WIN32
    return BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
#else
    while (n > 0) {
        const ssize_t got = getrandom(out, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        n -= static_cast<size_t>(got);
    }
    return true;
#endif
}

namespace {
#ifdef _WIN32
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGBREAK};
#else
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGHUP};
#endif
constexpr size_t kSignalCount = sizeof kTerminationSignals / sizeof kTerminationSignals[0];
}  // namespace

struct TerminationSignalsIgnored::Saved {
    void (*before[kSignalCount])(int);
};

TerminationSignalsIgnored::TerminationSignalsIgnored() : saved_(new Saved{}) {
    for (size_t i = 0; i < kSignalCount; ++i) saved_->before[i] = std::signal(kTerminationSignals[i], SIG_IGN);
}

TerminationSignalsIgnored::~TerminationSignalsIgnored() {
    for (size_t i = 0; i < kSignalCount; ++i) std::signal(kTerminationSignals[i], saved_->before[i]);
    delete saved_;
}

#ifdef _WIN32

MachineClaim::~MachineClaim() {
    if (held_ != -1) CloseHandle(reinterpret_cast<HANDLE>(held_));  // the name goes with the last handle
}

bool MachineClaim::take(const std::string &name, bool &busy, std::string &error) {
    busy = false;
    // "Local\": the session's namespace (Microsoft, "Kernel object namespaces"); '\' is the
    // one character a mutex name may not hold.
    std::string object = "Local\\" + name;
    for (size_t i = 6; i < object.size(); ++i)
        if (object[i] == '\\') object[i] = '/';
    HANDLE h = CreateMutexA(nullptr, FALSE, object.c_str());
    if (h == nullptr) {
        error = "cannot create the mutex " + object + " (Windows error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(h);
        busy = true;
        return false;
    }
    held_ = reinterpret_cast<intptr_t>(h);
    return true;
}

namespace {
std::atomic<bool> *g_stop_flag = nullptr;
BOOL WINAPI on_console_stop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (g_stop_flag != nullptr) *g_stop_flag = true;
    return TRUE;  // handled: the process goes on to a point where it may stop
}
}  // namespace

void stop_requests_set(std::atomic<bool> *flag) {
    g_stop_flag = flag;
    SetConsoleCtrlHandler(on_console_stop, TRUE);
}

#else

MachineClaim::~MachineClaim() {
    if (held_ >= 0) close(static_cast<int>(held_));  // the kernel frees the name with the socket
}

bool MachineClaim::take(const std::string &name, bool &busy, std::string &error) {
    busy = false;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, name.data(), n);  // sun_path[0] = 0: abstract
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0) {
        busy = errno == EADDRINUSE;
        if (!busy) error = std::string("cannot bind a socket: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    held_ = fd;
    return true;
}

namespace {
std::atomic<bool> *g_stop_flag = nullptr;
extern "C" void on_stop_signal(int) {
    if (g_stop_flag != nullptr) *g_stop_flag = true;
}
}  // namespace

void stop_requests_set(std::atomic<bool> *flag) {
    g_stop_flag = flag;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

#endif

}  // namespace ulc_tool
