// The file journal of a personalisation run: one JSON line per card looked at, appended with one
// write and flushed to disk before the card is reported done, so that a crash leaves whole lines
// only (or one cut short at the end) and every line reported is on disk. Each system's file
// calls: journal_file.h.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "journal_entry.h"
#include "journal_file.h"
#include "journal_store.h"

namespace cardwork {

class Journal final : public JournalStore {
public:
    Journal() = default;
    ~Journal() override;
    Journal(const Journal &) = delete;
    Journal &operator=(const Journal &) = delete;

    // Opens (creates, mode 0644) `path` for appending, takes its lock (a second run on the same
    // journal is refused, not interleaved) and reads back the UIDs it records as issued.
    // Refused: (on POSIX) a journal owned by another user or writable by group or others, a
    // symbolic link that dangles or that another user owns, and a file that is not a journal (a line that is
    // not an entry, or a non-empty file that does not begin as a journal line). A line cut short
    // by a crash (the last, or one that a later run ended with a newline) is left out and told
    // in notice(); the next line starts on a line of its own. On failure returns false with a
    // one-line reason.
    bool open(const std::string &path, std::string &error);
    bool is_open() const { return file_.is_open(); }
    size_t lines_read() const { return lines_; }

    bool issued(const std::string &uid) override { return issued_.contains(uid); }
    // One write of the whole line, then a flush to disk. A line the disk took only part of is cut off
    // again where the room allows (else the next run leaves it out as a torn line): kLost.
    Kept append(JournalEntry entry, std::string &message) override;
    bool ready(std::string &) override { return true; }
    std::string name() const override { return "the journal " + path_; }
    std::string notice() const override { return notice_; }
    // The station written into lines that name none.
    void set_station(const std::string &station) { station_ = station; }

private:
    JournalFile file_;
    std::string path_;
    std::string station_;
    bool needs_newline_ = false;
    size_t lines_ = 0;
    std::set<std::string> issued_;
    std::string notice_;
};

}  // namespace cardwork
