#include "pg_journal.h"

#include <cstdlib>
#include <cstring>

#include <libpq-fe.h>

#include "status_text.h"

// What this file relies on, from PostgreSQL 15's documentation of libpq ("libpq - C Library"):
// - Connection Strings (34.1.1): both the URI form (postgresql://, postgres://) and key=value
//   pairs are read by PQconninfoParse and PQconnectdbParams alike, and a password can sit in
//   either (postgresql://user:secret@host/db, password=secret).
// - PQconnectdbParams with expand_dbname: the first dbname value is expanded as a connection
//   string, and keywords are processed in order, the last value of a repeated one retained; so
//   the defaults placed before dbname are ones the user's string overrides.
// - The Password File (34.16, ~/.pgpass or PGPASSFILE), The Connection Service File (34.17,
//   PGSERVICE, service=NAME), Environment Variables (34.15) and SSL Support (34.19, sslmode and
//   its default "prefer"): all of these libpq applies by itself when the string does not say
//   otherwise; this file never reads or copies a password.
namespace cardwork {
namespace {

constexpr const char *kTable = "ulc_journal";
constexpr const char *kCommentPrefix = "ulc journal version ";
// Serialises the table's creation between desks starting at once: two CREATE TABLE IF NOT
// EXISTS in parallel can both get past the check (an advisory lock needs no right of its own).
constexpr const char *kCreateLock = "8459219717355270764";  // "ulc_jrnl" as a bigint

// Seconds libpq waits for a server that does not answer; without it a lost host hangs a desk.
constexpr const char *kConnectTimeout = "10";

class Result {
public:
    explicit Result(PGresult *r) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;
    PGresult *get() const { return r_; }
    bool ok() const {
        const ExecStatusType s = PQresultStatus(r_);
        return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
    }

private:
    PGresult *r_;
};

// libpq's message in one line: its messages end in a newline and may hold several lines.
std::string one_line(const char *text) {
    std::string s;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        if (*p != '\n' && *p != '\r') {
            s += *p == '\t' ? ' ' : *p;
        } else if (!s.empty() && s.back() != ' ') {
            s += "; ";
        }
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == ';')) s.pop_back();
    return s;
}

std::string option(const PQconninfoOption *opts, const char *keyword) {
    for (const PQconninfoOption *o = opts; o != nullptr && o->keyword != nullptr; ++o)
        if (std::strcmp(o->keyword, keyword) == 0 && o->val != nullptr) return o->val;
    return {};
}

std::string table_create_sql() {
    return std::string("CREATE TABLE ") + kTable +
           " ("
           "id text PRIMARY KEY,"  // a record delivered twice (a commit whose answer was lost) is refused
           "time timestamptz NOT NULL,"
           "uid text NOT NULL CHECK (uid ~ '^[0-9A-F]{14}$'),"
           "key_version bigint NOT NULL,"
           "result text NOT NULL,"
           "step text,"
           "status integer,"
           "status_name text,"
           "reason text,"
           "station text NOT NULL)";
}

}  // namespace

std::string refuse_password(const std::string &conninfo) {
    char *err = nullptr;
    PQconninfoOption *opts = PQconninfoParse(conninfo.c_str(), &err);
    if (opts == nullptr) {
        // libpq's own text may quote the string, password and all.
        if (err != nullptr) PQfreemem(err);
        return "the --journal value is not a connection string that libpq reads (see libpq's \"Connection Strings\")";
    }
    const bool has_password = !option(opts, "password").empty();
    PQconninfoFree(opts);
    if (!has_password) return {};
    return "the connection string holds a password, which would show in the process list: leave it out and put it "
           "in ~/.pgpass (or the file PGPASSFILE names), or use a service (PGSERVICE, service=NAME) or the "
           "server's peer or certificate authentication";
}

JournalDatabase::~JournalDatabase() {
    if (conn_ != nullptr) PQfinish(conn_);
}

bool JournalDatabase::open(const std::string &conninfo, bool create, std::string &error) {
    if (const std::string refused = refuse_password(conninfo); !refused.empty()) {
        error = refused;
        return false;
    }
    {
        PQconninfoOption *opts = PQconninfoParse(conninfo.c_str(), nullptr);
        const std::string service = option(opts, "service"), db = option(opts, "dbname"), host = option(opts, "host");
        PQconninfoFree(opts);
        name_ = "the database journal";
        if (!service.empty()) name_ += " (service " + service + ")";
        else if (!db.empty() || !host.empty())
            name_ += " (" + (db.empty() ? std::string("default database") : "database " + db) +
                     (host.empty() ? std::string() : " on " + host) + ")";
    }
    const bool timeout_set = std::getenv("PGCONNECT_TIMEOUT") != nullptr;
    const char *keys[] = {"application_name", timeout_set ? nullptr : "connect_timeout", nullptr, nullptr};
    const char *values[] = {"ulc", kConnectTimeout, nullptr, nullptr};
    const int at = timeout_set ? 1 : 2;
    keys[at] = "dbname";
    values[at] = conninfo.c_str();
    conn_ = PQconnectdbParams(keys, values, 1);
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
        error = name_ + " cannot be reached: " + (conn_ != nullptr ? one_line(PQerrorMessage(conn_)) : "out of memory");
        return false;
    }
    return check_table(create, error);
}

bool JournalDatabase::check_table(bool create, std::string &error) {
    const auto version_of = [&](bool &present, int &version) {
        Result r(PQexec(conn_, "SELECT obj_description(c.oid, 'pg_class') FROM pg_class c "
                               "WHERE c.oid = to_regclass('ulc_journal')"));
        if (!r.ok()) {
            error = name_ + ": cannot look for the table " + kTable + ": " + one_line(PQerrorMessage(conn_));
            return false;
        }
        present = PQntuples(r.get()) == 1;
        version = 0;
        if (present && !PQgetisnull(r.get(), 0, 0)) {
            const std::string comment = PQgetvalue(r.get(), 0, 0);
            if (comment.starts_with(kCommentPrefix)) version = std::atoi(comment.c_str() + std::strlen(kCommentPrefix));
        }
        return true;
    };
    bool present = false;
    int version = 0;
    if (!version_of(present, version)) return false;
    if (!present && create) {
        const auto run = [&](const std::string &sql) {
            Result r(PQexec(conn_, sql.c_str()));
            if (r.ok()) return true;
            error = name_ + ": cannot create the table " + kTable + ": " + one_line(PQerrorMessage(conn_));
            return false;
        };
        bool created = run("BEGIN") && run(std::string("SELECT pg_advisory_xact_lock(") + kCreateLock + ")") &&
                       version_of(present, version);
        if (created && !present)
            created = run(table_create_sql()) &&
                      run(std::string("CREATE INDEX ulc_journal_issued ON ") + kTable + " (uid) WHERE result = 'issued'") &&
                      run(std::string("COMMENT ON TABLE ") + kTable + " IS '" + kCommentPrefix +
                          std::to_string(kJournalSchemaVersion) + "'");
        if (!created) {
            Result rollback(PQexec(conn_, "ROLLBACK"));
            return false;
        }
        if (!run("COMMIT")) return false;
        present = true;
        version = kJournalSchemaVersion;
    }
    if (!present) {
        error = name_ + " has no table " + kTable + " yet (a run of ulc personalise creates it)";
        return false;
    }
    if (version == 0) {
        error = name_ + ": the table " + kTable + " is not a ulc journal (its comment names no version)";
        return false;
    }
    if (version > kJournalSchemaVersion) {
        error = name_ + ": the table " + kTable + " is of version " + std::to_string(version) +
                ", newer than this ulc knows (" + std::to_string(kJournalSchemaVersion) + "): use a newer ulc";
        return false;
    }
    // Version 1 is the first layout: nothing to migrate yet. A later one adds its steps here,
    // each in the transaction that moves the comment on.
    return true;
}

bool JournalDatabase::reconnect() {
    if (conn_ == nullptr) return false;
    if (PQstatus(conn_) == CONNECTION_OK) return true;
    PQreset(conn_);
    return PQstatus(conn_) == CONNECTION_OK;
}

bool JournalDatabase::issued(const std::string &uid, bool &yes, std::string &error) {
    const char *params[] = {uid.c_str()};
    Result r(PQexecParams(conn_, "SELECT 1 FROM ulc_journal WHERE uid = $1 AND result = 'issued' LIMIT 1", 1, nullptr,
                          params, nullptr, nullptr, 0));
    if (!r.ok()) {
        error = name_ + ": " + one_line(PQerrorMessage(conn_));
        return false;
    }
    yes = PQntuples(r.get()) > 0;
    return true;
}

bool JournalDatabase::insert(const std::vector<JournalEntry> &entries, size_t &added, size_t &already,
                             std::string &error) {
    added = already = 0;
    const auto failed = [&] {
        error = name_ + ": " + one_line(PQerrorMessage(conn_));
        if (PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) != PQTRANS_IDLE) {
            Result rollback(PQexec(conn_, "ROLLBACK"));
        }
        added = already = 0;
        return false;
    };
    // One record is one statement, committed on its own; several go in one transaction, so that
    // a spool is delivered whole or not at all.
    const bool batch = entries.size() > 1;
    if (batch) {
        Result begin(PQexec(conn_, "BEGIN"));
        if (!begin.ok()) return failed();
    }
    for (const JournalEntry &e : entries) {
        const std::string time = iso8601_utc(e.time), version = std::to_string(e.key_version);
        const std::string status = e.status ? std::to_string(*e.status) : std::string();
        const std::string name = e.status ? status_name(*e.status) : std::string();
        const char *params[] = {e.id.c_str(),
                                time.c_str(),
                                e.uid.c_str(),
                                version.c_str(),
                                e.result.c_str(),
                                e.step.empty() ? nullptr : e.step.c_str(),
                                e.status ? status.c_str() : nullptr,
                                e.status ? name.c_str() : nullptr,
                                e.reason.empty() ? nullptr : e.reason.c_str(),
                                e.station.c_str()};
        Result r(PQexecParams(conn_,
                              "INSERT INTO ulc_journal (id, time, uid, key_version, result, step, status, status_name, "
                              "reason, station) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
                              "ON CONFLICT (id) DO NOTHING",
                              10, nullptr, params, nullptr, nullptr, 0));
        if (!r.ok()) return failed();
        (std::strcmp(PQcmdTuples(r.get()), "1") == 0 ? added : already)++;
    }
    if (batch) {
        Result commit(PQexec(conn_, "COMMIT"));
        if (!commit.ok()) return failed();
    }
    return true;
}

bool JournalDatabase::read_all(std::vector<JournalEntry> &entries, std::string &error) {
    Result r(PQexec(conn_, "SELECT id, extract(epoch FROM time)::bigint, uid, key_version, result, step, status, reason, "
                           "station FROM ulc_journal ORDER BY time, station, id"));
    if (!r.ok()) {
        error = name_ + ": " + one_line(PQerrorMessage(conn_));
        return false;
    }
    entries.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        const auto at = [&](int col) { return std::string(PQgetvalue(r.get(), i, col)); };
        JournalEntry e;
        e.id = at(0);
        e.time = static_cast<std::time_t>(std::atoll(at(1).c_str()));
        e.uid = at(2);
        e.key_version = static_cast<uint32_t>(std::strtoul(at(3).c_str(), nullptr, 10));
        e.result = at(4);
        e.step = at(5);
        if (!PQgetisnull(r.get(), i, 6)) e.status = static_cast<Status>(std::atoi(at(6).c_str()));
        e.reason = at(7);
        e.station = at(8);
        entries.push_back(std::move(e));
    }
    return true;
}

std::unique_ptr<PgJournal> PgJournal::open(const std::string &conninfo, const std::string &station,
                                           std::string &error) {
    std::unique_ptr<PgJournal> j(new PgJournal);
    j->station_ = station;
    if (!j->db_.open(conninfo, true, error)) return nullptr;
    const std::string folder = ulc_state_folder();
    if (folder.empty()) {
        error = "no folder for the journal's spool: set HOME or XDG_STATE_HOME";
        return nullptr;
    }
    // One spool per database and station: the name is a digest, the value itself may be long.
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : conninfo + '\n' + station) h = (h ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "/journal-spool-%016llx.jsonl", static_cast<unsigned long long>(h));
    if (!j->spool_.open(folder + name, error)) return nullptr;
    if (!j->spool_.torn().empty())
        j->notice_ = "the spool " + j->spool_.path() + " ended in a line cut short (a crash while writing it): left out";
    for (const JournalEntry &e : j->spool_.pending())
        if (e.result == "issued") j->spooled_issued_.insert(e.uid);
    // What an earlier run left is delivered before this one touches a card.
    if (!j->spool_.pending().empty()) {
        std::string message;
        if (!j->deliver(message)) {
            error = message;
            return nullptr;
        }
        j->notice_ += (j->notice_.empty() ? "" : "; ") + message;
    }
    return j;
}

bool PgJournal::issued(const std::string &uid) {
    if (spooled_issued_.contains(uid)) return true;
    bool yes = false;
    std::string error;
    if (db_.issued(uid, yes, error)) return yes;
    // The server went away between cards: the card's own memory still tells an issued card.
    if (db_.reconnect() && db_.issued(uid, yes, error)) return yes;
    return false;
}

Kept PgJournal::append(JournalEntry entry, std::string &message) {
    if (entry.station.empty()) entry.station = station_;
    if (entry.id.empty()) entry.id = new_record_id();
    std::string why;
    if (spool_.pending().empty()) {
        size_t added = 0, already = 0;
        if (db_.insert({entry}, added, already, why)) return Kept::kStored;
        // A server restarted meanwhile: one fresh connection, then the same record again (its
        // id makes a commit that did happen count once).
        if (db_.reconnect() && db_.insert({entry}, added, already, why)) return Kept::kStored;
    } else {
        why = "records wait in the spool before it";
    }
    std::string error;
    if (!spool_.add(entry, error)) {
        message = why + "; and " + error;
        return Kept::kLost;
    }
    if (entry.result == "issued") spooled_issued_.insert(entry.uid);
    message = name() + " cannot take the record (" + why + "): it is kept in the spool " + spool_.path() +
              " and delivered before the next card";
    return Kept::kSpooled;
}

bool PgJournal::deliver(std::string &message) {
    const size_t n = spool_.pending().size();
    size_t added = 0, already = 0;
    std::string why;
    if (!db_.reconnect()) {
        message = name() + " cannot be reached; " + std::to_string(n) + " record(s) wait in the spool " + spool_.path();
        return false;
    }
    if (!db_.insert(spool_.pending(), added, already, why)) {
        message = why + "; " + std::to_string(n) + " record(s) wait in the spool " + spool_.path();
        return false;
    }
    std::string error;
    if (!spool_.clear(error)) {
        // Delivered all the same; a later delivery of the same ids adds nothing.
        message = error;
        return false;
    }
    spooled_issued_.clear();
    message = std::to_string(n) + " record(s) from the spool delivered to " + name();
    return true;
}

bool PgJournal::ready(std::string &message) {
    message.clear();
    if (spool_.pending().empty()) return true;
    return deliver(message);
}

}  // namespace cardwork
