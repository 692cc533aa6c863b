// One record of a personalisation run, as both kinds of journal keep it: the JSONL line of a
// file journal, a row of the database's table, a line of the spool.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "zelta_mifulc_ex.h"

namespace cardwork {

struct JournalEntry {
    std::string id;  // the record's own id: a database takes each once
    std::time_t time = 0;
    std::string uid;  // 14 hex digits
    uint32_t key_version = 0;
    std::string result;  // issued, already issued, refused, failed
    std::string step;    // refused, failed: the step that stopped
    std::optional<Status> status;  // failed: the status of the step
    std::string reason;   // refused, failed: one line for a person
    std::string station;  // the desk that looked at the card
};

// "2026-12-24T22:30:05Z"
std::string iso8601_utc(std::time_t t);
// That form back; false when `text` is not in it.
bool parse_iso8601_utc(const std::string &text, std::time_t &t);
// The entry as a JSON object, fields in the order of its line; empty fields are left out.
nlohmann::ordered_json journal_json(const JournalEntry &entry);
// The entry as one JSON line, with its newline; "time" first, so that a line cut short still
// shows what it was.
std::string journal_line(const JournalEntry &entry);
// A line (without its newline) back into an entry: false when it is not a journal entry (not
// JSON, a field given twice, no UID of 14 hex digits, no result).
bool parse_journal_line(const std::string &line, JournalEntry &entry);
// Whether `line` is the start of a journal line that a crash cut short: a JSON object that
// ends early, begun with a key as every journal line is.
bool is_torn_journal_line(const std::string &line);
bool is_uid_text(const std::string &s);

}  // namespace cardwork
