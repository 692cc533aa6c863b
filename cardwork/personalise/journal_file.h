// The file journal's file, as each system gives it: opened for reading and appending under an
// exclusive lock, read whole, one write per line at its end, a short write taken back, flushed
// to disk. journal.cpp keeps the journal's logic and calls only these; journal_file_posix.cpp and
// journal_file_windows.cpp hold the two systems' calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cardwork {

class JournalFile {
public:
    JournalFile() = default;
    ~JournalFile() { close(); }
    JournalFile(const JournalFile &) = delete;
    JournalFile &operator=(const JournalFile &) = delete;

    // Opens `path` for reading and appending (created when missing: mode 0644 on POSIX) and takes
    // an exclusive lock without waiting. False with a one-line reason in `error`, or with `busy`
    // when another process holds the lock. POSIX also refuses what another user could have
    // written or redirected (journal.h says which).
    bool open_locked(const std::string &path, bool &busy, std::string &error);
    bool is_open() const;
    // The whole file as it is now. read_all, append and flush give the system's reason in `error`.
    bool read_all(std::string &text, std::string &error);
    // The file's size now; false when it cannot be known.
    bool size(uint64_t &bytes) const;
    // `line` at the file's end in one write; `written` is what the system took (less on a full disk).
    bool append(const std::string &line, size_t &written, std::string &error);
    // Cuts the file back to `bytes` (a short write taken back) and flushes; false when it cannot.
    bool truncate(uint64_t bytes);
    // What was appended, on the disk.
    bool flush(std::string &error);
    // Closes the file; the lock goes with it.
    void close();

private:
#ifdef _WIN32
    void *handle_ = nullptr;  // a HANDLE; null when closed
#else
    int fd_ = -1;
#endif
};

}  // namespace cardwork
