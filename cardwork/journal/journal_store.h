// Where a personalisation run keeps its record: one entry per card looked at, durable before the
// card is reported done. Two kinds behind one face, chosen by the --journal value: a JSONL file
// (the default, needs nothing) and a PostgreSQL table that several desks share.
#pragma once

#include <memory>
#include <string>

#include "journal_entry.h"

namespace cardwork {

// What became of an entry handed to append().
enum class Kept {
    kStored,   // in the journal itself (the file on disk, the row committed)
    kSpooled,  // the journal could not take it; it is in the local spool, delivered before the next card
    kLost,     // neither: the caller reports the card and stops
};

class JournalStore {
public:
    virtual ~JournalStore() = default;
    // Whether any entry of this journal (any desk's, for a database) records `uid` as issued.
    virtual bool issued(const std::string &uid) = 0;
    // Keeps the entry (its id and station filled in here when empty); `message` says what went
    // wrong when it is not kStored (one line, never a password).
    virtual Kept append(JournalEntry entry, std::string &message) = 0;
    // Whether the next card may start: everything spooled has been delivered. False with a
    // one-line `message` while it has not (the caller waits and asks again).
    virtual bool ready(std::string &message) = 0;
    // A short name for messages ("the journal FILE", "the database journal on HOST/DB").
    virtual std::string name() const = 0;
    // Lines or records read at the start that were cut short by a crash and left out (told once).
    virtual std::string notice() const { return {}; }
};

// A --journal value that names a database: a libpq URI (postgresql://, postgres://) or a
// connection string naming a service (service=NAME).
bool is_database_journal(const std::string &value);

// Opens the journal `value` names for a run at `station`. A database that cannot be reached, a
// password in its connection string, or a table of a newer version stop here: nullptr and a
// one-line `error`.
std::unique_ptr<JournalStore> open_journal_store(const std::string &value, const std::string &station,
                                                 std::string &error);

// The station when --station names none: the host name ("localhost" when it has none).
std::string default_station();

// A fresh record id: 32 hex digits from the system's generator.
std::string new_record_id();

}  // namespace cardwork
