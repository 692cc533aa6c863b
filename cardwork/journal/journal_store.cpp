#include "journal_store.h"

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <unistd.h>
#endif

#include "journal.h"
#ifndef _WIN32
#include "pg_journal.h"  // libpq: no MinGW build on Debian
#endif

namespace cardwork {

bool is_database_journal(const std::string &value) {
    return value.starts_with("postgresql://") || value.starts_with("postgres://") || value.starts_with("service=");
}

std::unique_ptr<JournalStore> open_journal_store(const std::string &value, const std::string &station,
                                                 std::string &error) {
    if (is_database_journal(value)) {
#ifdef _WIN32
        (void)station;
        error = "the PostgreSQL journal is not in this build (no libpq for Windows here): use a file journal";
        return nullptr;
#else
        return PgJournal::open(value, station, error);
#endif
    }
    auto file = std::make_unique<Journal>();
    if (!file->open(value, error)) return nullptr;
    file->set_station(station);
    return file;
}

std::string default_station() {
    char name[256] = "";
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size) || name[0] == '\0') return "localhost";
#else
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
#endif
    return name;
}

std::string new_record_id() {
    unsigned char bytes[16];
#ifdef _WIN32
    while (BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    }
#else
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
#endif
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

}  // namespace cardwork
