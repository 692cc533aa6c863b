// A zelta_vreader for one test: started with the test's flags, waited for until pcscd sees its
// card, stopped by its PID (also from the destructor, so a failing test leaves nothing behind).
//
// The program is $ZELTA_VREADER, else the one this build made. The test must run where the
// virtual reader can reach vpcd on loopback: inside scripts/test-pcsc.sh's network namespace.
#pragma once

#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"


namespace zelta_pcsc_test {

using namespace std::chrono_literals;

inline constexpr int kPortFirst = 35963;   // vpcd's first slot
inline constexpr int kPortSecond = 35964;  // its second

// The reader pcscd names after vpcd's slot on `port`.
inline std::string reader_for_port(int port) {
    return port == kPortSecond ? "Virtual PCD 00 01" : "Virtual PCD 00 00";
}

inline std::string vreader_path() {
    if (const char *p = std::getenv("ZELTA_VREADER"); p && *p) return p;
#ifdef ZELTA_VREADER_DEFAULT
    return ZELTA_VREADER_DEFAULT;
#else
    return "zelta_vreader";
#endif
}

// True when the harness promised a pcscd: a test then fails rather than skips without one.
inline bool pcsc_required() {
    const char *r = std::getenv("ZELTA_PCSC_REQUIRED");
    return r && std::string(r) == "1";
}

// Waits until the card in `reader` is present (or absent), at most `bound`. False on timeout
// or when the reader does not exist.
inline bool wait_card(SCARDCONTEXT context, const std::string &reader, bool present,
                      std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    SCARD_READERSTATE state{};
    state.szReader = reader.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const DWORD slice = static_cast<DWORD>(left.count() > 0 ? std::min<long>(left.count(), 200) : 0);
        const LONG rv = SCardGetStatusChange(context, slice, &state, 1);
        if (rv == SCARD_S_SUCCESS) {
            if (state.dwEventState & SCARD_STATE_UNKNOWN) return false;
            const bool now_present = (state.dwEventState & SCARD_STATE_PRESENT) != 0;
            if (now_present == present) return true;
            state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        } else if (rv != static_cast<LONG>(SCARD_E_TIMEOUT)) {
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

class VReader {
public:
    VReader() = default;
    VReader(const VReader &) = delete;
    VReader &operator=(const VReader &) = delete;
    ~VReader() { stop(); }

    // Starts zelta_vreader with `args` (--port is added) and waits, at most `bound`, for pcscd
    // to report its card. Returns an empty string, or what went wrong.
    std::string start(SCARDCONTEXT context, const std::vector<std::string> &args, int port = kPortFirst,
                      std::chrono::milliseconds bound = 5000ms) {
        stop();
        context_ = context;
        reader_ = reader_for_port(port);
        // A card left by an earlier test must be gone first, or its presence would be taken for ours.
        if (!wait_card(context, reader_, false, bound)) return "the reader " + reader_ + " still holds a card";
        std::vector<std::string> all = {vreader_path()};
        all.insert(all.end(), args.begin(), args.end());
        all.push_back("--port");
        all.push_back(std::to_string(port));
        pid_ = child_process::spawn(all);
        if (pid_ < 0) return "cannot start " + all[0];
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < deadline) {
            if (wait_card(context, reader_, true, 100ms)) return {};
            int status = 0;
            if (child_process::exited(pid_, status)) {
                pid_ = -1;
                return "zelta_vreader exited early (status " + std::to_string(status) + ")";
            }
        }
        stop();
        return "no card in " + reader_ + " within the bound";
    }

    // Stops the virtual reader by its PID (SIGTERM, then SIGKILL after 2 s) and waits, bounded,
    // until pcscd sees the reader empty.
    void stop() {
        if (pid_ <= 0) return;
        child_process::stop(pid_);
        wait_card(context_, reader_, false, 3000ms);
    }

    // Waits, at most `bound`, for the virtual reader to exit by itself; true when it did with 0.
    bool wait_exit(std::chrono::milliseconds bound) {
        if (pid_ <= 0) return false;
        const auto deadline = std::chrono::steady_clock::now() + bound;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) && WEXITSTATUS(status) == 0;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    pid_t pid() const { return pid_; }
    const std::string &reader() const { return reader_; }

private:
    pid_t pid_ = -1;
    SCARDCONTEXT context_ = 0;
    std::string reader_;
};

}  // namespace zelta_pcsc_test
