// What the tool asks of the operating system, in one place: files, random bytes, signals
// (the POSIX calls and their Windows counterparts live in system.cpp alone).
#pragma once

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

}  // namespace ulc_tool
