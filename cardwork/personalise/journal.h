// The journal of a personalisation run: one JSON line per card looked at, appended with one
// write() and made durable (fsync) before the card is reported done, so that a crash leaves
// whole lines only and every line reported is on disk.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>

#include "zelta_mifulc_ex.h"

namespace cardwork {

struct JournalEntry {
    std::time_t time = 0;
    std::string uid;  // 14 hex digits
    uint32_t key_version = 0;
    std::string result;  // issued, already issued, refused, failed
    std::string step;    // refused, failed: the step that stopped
    std::optional<Status> status;  // failed: the status of the step
    std::string reason;  // refused, failed: one line for a person
};

// "2026-12-24T22:30:05Z"
std::string iso8601_utc(std::time_t t);
// The entry as one JSON line, with its newline.
std::string journal_line(const JournalEntry &entry);

class Journal {
public:
    Journal() = default;
    ~Journal();
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Opens (creates, mode 0644) `path` for appending, takes its lock (a second run on the same
    // journal is refused, not interleaved) and reads back the UIDs it records as issued. A line
    // that is not a journal entry stops the opening (the file is not ours, or was edited); a last
    // line without its newline (a crash in another program's write) is left out and the next
    // line starts on a line of its own. On failure returns false with a one-line reason.
    bool open(const std::string &path, std::string &error);
    bool is_open() const { return fd_ >= 0; }
    bool issued(const std::string &uid) const { return issued_.contains(uid); }
    size_t lines_read() const { return lines_; }

    // Appends the entry: one write() of the whole line, then fsync. False with a reason when
    // the line did not reach the disk whole.
    bool append(const JournalEntry &entry, std::string &error);

private:
    int fd_ = -1;
    bool needs_newline_ = false;
    size_t lines_ = 0;
    std::set<std::string> issued_;
};

}  // namespace cardwork
