// The local spool of a database journal: records the database could not take when their card
// was done, one JSON line each, on disk (fsync) before the card is reported, delivered in order
// before the next card. One spool per database and station, held under a lock for the run.
#pragma once

#include <string>
#include <vector>

#include "journal_entry.h"

namespace cardwork {

// The user's state folder for ulc: $XDG_STATE_HOME/ulc, else ~/.local/state/ulc (the default of
// the XDG base directories). Empty when neither variable is set.
std::string ulc_state_folder();

class Spool {
public:
    Spool() = default;
    ~Spool();
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;

    // Opens (creates, 0600, its folder 0700) the spool at `path` and takes its lock (a second run
    // for the same database and station is refused), then reads what an earlier run left.
    bool open(const std::string &path, std::string &error);
    const std::string &path() const { return path_; }
    // The records waiting, oldest first.
    const std::vector<JournalEntry> &pending() const { return pending_; }
    // Appends one record: one write of the line, then fsync.
    bool add(const JournalEntry &entry, std::string &error);
    // Empties the spool once every record has been delivered.
    bool clear(std::string &error);
    // A last line cut short by a crash, left out (empty when none).
    const std::string &torn() const { return torn_; }

private:
    int fd_ = -1;
    std::string path_;
    std::vector<JournalEntry> pending_;
    std::string torn_;
};

}  // namespace cardwork
