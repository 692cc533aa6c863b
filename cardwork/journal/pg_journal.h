// The database journal: the records of every desk in one PostgreSQL table, ulc_journal, through
// libpq. The table is created by the first run that finds it absent, with its version in the
// table's comment; the tool needs the right to create it and to add rows, nothing more.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "journal_entry.h"
#include "journal_store.h"
#include "spool.h"

struct pg_conn;

namespace cardwork {

// The table's layout that this build writes; an older one is migrated, a newer one refused.
inline constexpr int kJournalSchemaVersion = 1;

// A connection to the database that a --journal value names, with the checks every use makes
// first: no password in the value, the server reached, the table's version known.
class JournalDatabase {
public:
    JournalDatabase() = default;
    ~JournalDatabase();
    JournalDatabase(const JournalDatabase &) = delete;
    JournalDatabase &operator=(const JournalDatabase &) = delete;

    // Connects. `create`: make the table when absent (a run, an import); else an absent table
    // is an error (reading). False with a one-line reason (never the password, never the value).
    bool open(const std::string &conninfo, bool create, std::string &error);
    // "the database journal (database D, host H)": what messages call it.
    const std::string &name() const { return name_; }
    // Whether the connection works, reconnecting once when it does not.
    bool reconnect();

    // Whether a row records `uid` as issued. False with `error` when the query failed.
    bool issued(const std::string &uid, bool &yes, std::string &error);
    // Adds the records in one transaction, in order; one whose id the table holds already is
    // left out (counted in `already`). False with `error` when nothing was committed.
    bool insert(const std::vector<JournalEntry> &entries, size_t &added, size_t &already, std::string &error);
    // Every record, oldest first.
    bool read_all(std::vector<JournalEntry> &entries, std::string &error);

private:
    bool check_table(bool create, std::string &error);
    pg_conn *conn_ = nullptr;
    std::string name_;
};

// Refuses a connection string that carries a password (it would show in the process list and in
// shell histories); empty when the value may be used. Also the check that it parses at all.
std::string refuse_password(const std::string &conninfo);

class PgJournal final : public JournalStore {
public:
    // Connects, checks the table, opens this station's spool and delivers what it holds.
    static std::unique_ptr<PgJournal> open(const std::string &conninfo, const std::string &station,
                                           std::string &error);
    bool issued(const std::string &uid) override;
    Kept append(JournalEntry entry, std::string &message) override;
    bool ready(std::string &message) override;
    std::string name() const override { return db_.name(); }
    std::string notice() const override { return notice_; }

private:
    PgJournal() = default;
    bool deliver(std::string &message);
    JournalDatabase db_;
    Spool spool_;
    std::string station_;
    std::set<std::string> spooled_issued_;
    std::string notice_;
};

}  // namespace cardwork
