// The database journal where libpq is not (the Windows build: Debian has no libpq for MinGW):
// every use says so, and the file journal works as everywhere.
#include "pg_journal.h"

namespace cardwork {
namespace {
constexpr const char *kAbsent = "the PostgreSQL journal is not in this build (no libpq for Windows here): use a file journal";
}  // namespace

JournalDatabase::~JournalDatabase() = default;

bool JournalDatabase::open(const std::string &, bool, std::string &error) {
    error = kAbsent;
    return false;
}

bool JournalDatabase::insert(const std::vector<JournalEntry> &, size_t &added, size_t &already, std::string &error) {
    added = already = 0;
    error = kAbsent;
    return false;
}

bool JournalDatabase::read_all(std::vector<JournalEntry> &, std::string &error) {
    error = kAbsent;
    return false;
}

}  // namespace cardwork
