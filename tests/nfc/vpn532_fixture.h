// A zelta_vpn532 for one test: started with the test's flags, waited for until its pty is
// ready, stopped by its PID (also from the destructor, so a failing test leaves nothing behind).
// The program is $ZELTA_VPN532, else the one this build made. No root and no network: a pty.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"


namespace zelta_nfc_test {

using namespace std::chrono_literals;

inline std::string vpn532_path() {
    if (const char *p = std::getenv("ZELTA_VPN532"); p && *p) return p;
#ifdef ZELTA_VPN532_DEFAULT
    return ZELTA_VPN532_DEFAULT;
#else
    return "zelta_vpn532";
#endif
}

class VPn532 {
public:
    VPn532() = default;
    VPn532(const VPn532 &) = delete;
    VPn532 &operator=(const VPn532 &) = delete;
    ~VPn532() { stop(); }

    // Starts zelta_vpn532 with `args` and waits, at most `bound`, for its pty. Returns an empty
    // string, or what went wrong.
    std::string start(const std::vector<std::string> &args, std::chrono::milliseconds bound = 5000ms) {
        stop();
        char tmpl[] = "/tmp/zelta-vpn532-XXXXXX";
        const int fd = mkstemp(tmpl);
        if (fd < 0) return "no temporary file";
        close(fd);
        std::remove(tmpl);  // the program creates it once the pty is ready
        pty_file_ = tmpl;
        std::vector<std::string> all = {vpn532_path(), "--pty-file", pty_file_};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = child_process::spawn(all);
        if (pid_ < 0) return "cannot start " + all[0];
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(pty_file_);
            pty_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (!pty_.empty()) return {};
            int status = 0;
            if (child_process::exited(pid_, status)) {
                pid_ = -1;
                return "zelta_vpn532 exited early (status " + std::to_string(status) + ")";
            }
            std::this_thread::sleep_for(5ms);
        }
        stop();
        return "zelta_vpn532 gave no pty within the bound";
    }

    // SIGTERM, then SIGKILL after 2 s.
    void stop() {
        child_process::stop(pid_);
        if (!pty_file_.empty()) std::remove(pty_file_.c_str());
        pty_file_.clear();
    }

    // The pty ("/dev/pts/N") and the connection string libnfc takes for it.
    const std::string &pty() const { return pty_; }
    std::string connstring() const { return "pn532_uart:" + pty_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string pty_file_;
    std::string pty_;
};

}  // namespace zelta_nfc_test
