// ZELTAx_A_WaitForCard: waiting for a card to come into a reader's field or to leave it,
// without holding the reader. PC/SC readers are watched with SCardGetStatusChange (the service
// tells when a reader's state changes, PC/SC part 5); a card image counts as in the field while
// its file exists; other readers (libnfc devices) are opened every kPoll and closed again.
#include "zeltacore_ex.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "pcsc_service.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{100};

void put_error(char *error, size_t error_size, const std::string &text) {
    if (error == nullptr || error_size == 0) return;
    std::snprintf(error, error_size, "%s", text.c_str());
}

bool image_present(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

Status wait_image(const std::string &path, bool present, Clock::time_point deadline, bool &reached) {
    for (;;) {
        reached = image_present(path) == present;
        if (reached || Clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(kPoll);
    }
}

// Waits on every reader that `wanted` names (all of them when it is empty, as "pcsc" opens the
// first that holds a card): present when one holds a card, absent when none does.
Status wait_pcsc(std::string wanted, bool present, Clock::time_point deadline, bool &reached, std::string &error) {
    using namespace zeltacore_pcsc;
    const size_t hash = wanted.rfind('#');
    if (hash != std::string::npos) wanted.resize(hash);  // the kind of reader does not matter here
    SCARDCONTEXT context = 0;
    LONG rv = SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context);
    if (rv != SCARD_S_SUCCESS) {
        error = "the PC/SC service is not running or cannot be reached (PC/SC " + hex_of(rv) + ")";
        return ZELTACORE_ERR_NO_SERVICE;
    }
    Status status = 0;
    std::vector<std::string> names = list_readers(context, rv);
    std::vector<std::string> watched;
    if (rv == SCARD_S_SUCCESS) {
        for (const auto &n : names) {
            if (n == wanted) {
                watched = {n};
                break;
            }
            if (n.find(wanted) != std::string::npos) watched.push_back(n);
        }
    }
    if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE)) {
        status = status_of(rv, &error);
    } else if (watched.empty()) {
        error = wanted.empty() ? "no PC/SC reader is connected" : "no PC/SC reader named '" + wanted + "'";
        status = ZELTACORE_ERR_NO_READER;
    } else if (!wanted.empty() && watched.size() > 1) {
        error = "'" + wanted + "' matches several PC/SC readers; give more of the name";
        status = ZELTACORE_ERR_NAME;
    }
    std::vector<SCARD_READERSTATE> states(watched.size());
    for (size_t i = 0; i < watched.size(); ++i) {
        states[i].szReader = watched[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    while (status == 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // The first call, UNAWARE, returns the state as it is at once.
        const bool first = states[0].dwCurrentState == SCARD_STATE_UNAWARE;
        rv = SCardGetStatusChange(context, first ? 0 : static_cast<DWORD>(left > 0 ? left : 0), states.data(),
                                  static_cast<DWORD>(states.size()));
        if (rv == static_cast<LONG>(SCARD_E_TIMEOUT)) {
            if (!first) {
                reached = false;
                break;
            }
        } else if (rv != SCARD_S_SUCCESS) {
            status = status_of(rv, &error);
            break;
        }
        bool any = false;
        for (auto &s : states) {
            any = any || (s.dwEventState & SCARD_STATE_PRESENT) != 0;
            s.dwCurrentState = s.dwEventState & ~SCARD_STATE_CHANGED;
        }
        reached = any == present;
        if (reached) break;
        if (Clock::now() >= deadline) break;
    }
    SCardReleaseContext(context);
    return status;
}

// Opens and closes the reader until the card is there, or is not.
Status wait_by_opening(const std::string &name, bool present, Clock::time_point deadline, bool &reached,
                       std::string &error) {
    for (;;) {
        ReaderInstance r = nullptr;
        char why[256] = "";
        const Status s = ZELTAx_A_Open(name.c_str(), &r, why, sizeof why);
        if (s == 0) ZELTAx_A_Close(r);
        if (s != 0 && s != ZELTACORE_ERR_NO_CARD) {
            error = why;
            return s;
        }
        reached = (s == 0) == present;
        if (reached || Clock::now() >= deadline) return 0;
        std::this_thread::sleep_for(kPoll);
    }
}

}  // namespace

Status ZELTAx_A_WaitForCard(const char *name, int32_t present, uint32_t timeout_ms, int32_t *reached, char *error,
                            size_t error_size) {
    if (reached != nullptr) *reached = 0;
    if (name == nullptr || reached == nullptr) {
        put_error(error, error_size, "no reader name, or nowhere to put the answer");
        return ZELTACORE_ERR_ARGUMENT;
    }
    const std::string text = name;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool got = false;
    std::string why;
    Status s = 0;
    if (text == "emu") {
        // The in-memory card never leaves: waiting for that would never end.
        if (present == 0) {
            put_error(error, error_size, "the in-memory card 'emu' never leaves the field; use emu:PATH");
            return ZELTACORE_ERR_ARGUMENT;
        }
        got = true;
    } else if (text.rfind("emu:", 0) == 0) {
        s = wait_image(text.substr(4), present != 0, deadline, got);
    } else if (text == "pcsc" || text.rfind("pcsc:", 0) == 0) {
        s = wait_pcsc(text == "pcsc" ? "" : text.substr(5), present != 0, deadline, got, why);
    } else {
        s = wait_by_opening(text, present != 0, deadline, got, why);
    }
    put_error(error, error_size, why);
    *reached = got ? 1 : 0;
    return s;
}
