#include "journal_summary.h"

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "journal_store.h"
#include "pg_journal.h"

namespace cardwork {
namespace {

std::string line_id(const std::string &line, size_t seen_before) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a of the line's bytes
    for (unsigned char c : line) h = (h ^ c) * 1099511628211ull;
    char id[48];
    std::snprintf(id, sizeof id, "line-%016llx-%zu", static_cast<unsigned long long>(h), seen_before);
    return id;
}

bool read_file(const std::string &path, std::vector<JournalEntry> &records, std::string &notice, std::string &error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read the journal " + path;
        return false;
    }
    std::map<std::string, size_t> seen;
    std::string torn;
    size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (line.empty()) continue;
        JournalEntry e;
        if (!parse_journal_line(line, e)) {
            if (!is_torn_journal_line(line)) {
                error = "the journal " + path + " line " + std::to_string(number) + " is not a journal entry";
                return false;
            }
            torn += (torn.empty() ? "" : ", ") + std::to_string(number);
            continue;
        }
        if (e.id.empty()) e.id = line_id(line, seen[line]++);
        records.push_back(std::move(e));
    }
    if (!torn.empty()) notice = "the journal " + path + " line " + torn + " was cut short (a crash while writing it) and is left out";
    return true;
}

}  // namespace

bool read_journal(const std::string &value, std::vector<JournalEntry> &records, std::string &notice,
                  std::string &error) {
    records.clear();
    if (!is_database_journal(value)) return read_file(value, records, notice, error);
    JournalDatabase db;
    return db.open(value, false, error) && db.read_all(records, error);
}

JournalSummary summarise(const std::vector<JournalEntry> &records) {
    JournalSummary s;
    std::set<std::string> cards, issued;
    for (const JournalEntry &e : records) {
        ++s.records;
        cards.insert(e.uid);
        ++s.by_result[e.result];
        if (e.result == "issued" && issued.insert(e.uid).second) {
            ++s.by_station[e.station.empty() ? "(none)" : e.station];
            ++s.by_key_version[e.key_version];
        }
        if (e.result == "refused" || e.result == "failed") ++s.failures_by_step[e.step.empty() ? "(none)" : e.step];
        if (s.first == 0 || e.time < s.first) s.first = e.time;
        if (e.time > s.last) s.last = e.time;
    }
    s.cards = cards.size();
    s.issued_cards = issued.size();
    if (s.last > s.first) s.cards_per_minute = 60.0 * static_cast<double>(s.issued_cards) / static_cast<double>(s.last - s.first);
    return s;
}

bool import_journal(const std::string &path, const std::string &conninfo, const std::string &station, size_t &added,
                    size_t &already, std::string &notice, std::string &error) {
    std::vector<JournalEntry> records;
    if (!read_file(path, records, notice, error)) return false;
    for (JournalEntry &e : records)
        if (e.station.empty()) e.station = station;
    JournalDatabase db;
    if (!db.open(conninfo, true, error)) return false;
    if (records.empty()) {
        added = already = 0;
        return true;
    }
    return db.insert(records, added, already, error);
}

}  // namespace cardwork
