// What the tool asks of the operating system, in one place: files, random bytes, signals, claims
// (the POSIX calls and their Windows counterparts live in system.cpp alone).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ulc_tool {

enum class FileState { kRegular, kMissing, kOther };

// What is at `path`: a regular file, nothing, or something else, with a sentence on the
// latter ("Permission denied", "a directory, not a regular file"). Never opens the file, so a
// FIFO does not block.
FileState file_state(const std::string &path, std::string &problem);

// True when both paths name the same existing file.
bool same_file(const std::string &a, const std::string &b);

// A file is about to be created at `path`: its folder must exist, or that is a typing error.
bool folder_exists(const std::string &path);

// Makes the process non-dumpable (Linux: prctl PR_SET_DUMPABLE 0, which also keeps debuggers
// of the same user out) and sets its core file size to zero: the keys it holds are in no core.
void keep_out_of_core_dumps();

// Fills `out` from the system's random source; false when it fails.
bool random_bytes(uint8_t *out, size_t n);

// While alive, SIGINT, SIGTERM and SIGHUP are ignored, so that a step that must be finished
// (putting a card back as it was) is not cut short; the former dispositions come back after.
class TerminationSignalsIgnored {
public:
    TerminationSignalsIgnored();
    ~TerminationSignalsIgnored();
    TerminationSignalsIgnored(const TerminationSignalsIgnored &) = delete;
    TerminationSignalsIgnored &operator=(const TerminationSignalsIgnored &) = delete;

private:
    struct Saved;
    Saved *saved_;
};

// While alive, holds `name` for this process on the machine: a second holder of the same name is
// refused (busy) until this one ends, however it ends. Linux: a name in the abstract socket space,
// bound only; Windows: a named mutex in the session's namespace. `name` is short and plain
// ("ulc-personalise/0123abcd...").
class MachineClaim {
public:
    MachineClaim() = default;
    ~MachineClaim();
    MachineClaim(const MachineClaim &) = delete;
    MachineClaim &operator=(const MachineClaim &) = delete;
    // False with `busy` when another process holds the name, else with a reason in `error`.
    bool take(const std::string &name, bool &busy, std::string &error);

private:
    intptr_t held_ = -1;  // a socket, or a HANDLE
};

// From now on Ctrl-C (and SIGTERM; on Windows also Ctrl-Break and closing the console) only
// sets `*flag`: the program stops where it looks at it.
void stop_requests_set(std::atomic<bool> *flag);

}  // namespace ulc_tool
