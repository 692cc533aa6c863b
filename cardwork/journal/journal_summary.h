// Reading a journal of either kind back: every record, a summary of the run, and a desk's file
// brought into the database.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "journal_entry.h"

namespace cardwork {

// Every record of the journal `value` names (a file, or a database as --journal reads it),
// oldest first. A file's line cut short by a crash is left out and told in `notice`; any other
// line that is not an entry is an error. A file line without an id gets one made of its text
// and how often that text came before, the same at every reading.
bool read_journal(const std::string &value, std::vector<JournalEntry> &records, std::string &notice,
                  std::string &error);

struct JournalSummary {
    size_t records = 0;
    size_t cards = 0;         // distinct UIDs
    size_t issued_cards = 0;  // distinct UIDs with an "issued" record
    std::map<std::string, size_t> by_result;           // records
    std::map<std::string, size_t> by_station;          // issued cards
    std::map<uint32_t, size_t> by_key_version;         // issued cards
    std::map<std::string, size_t> failures_by_step;    // refused and failed records
    std::time_t first = 0, last = 0;                   // 0 when there is no record
    // Issued cards a minute between the first and the last record (0 under a second).
    double cards_per_minute = 0;
};
JournalSummary summarise(const std::vector<JournalEntry> &records);

// Brings the file journal `path` into the database `conninfo` (creating the table when absent),
// in one transaction: a record whose id is there already is not added again. Lines without a
// station get `station`.
bool import_journal(const std::string &path, const std::string &conninfo, const std::string &station, size_t &added,
                    size_t &already, std::string &notice, std::string &error);

}  // namespace cardwork
