#include "journal_store.h"

#include <sys/random.h>
#include <unistd.h>

#include "journal.h"
#include "pg_journal.h"

namespace cardwork {

bool is_database_journal(const std::string &value) {
    return value.starts_with("postgresql://") || value.starts_with("postgres://") || value.starts_with("service=");
}

std::unique_ptr<JournalStore> open_journal_store(const std::string &value, const std::string &station,
                                                 std::string &error) {
    if (is_database_journal(value)) return PgJournal::open(value, station, error);
    auto file = std::make_unique<Journal>();
    if (!file->open(value, error)) return nullptr;
    file->set_station(station);
    return file;
}

std::string default_station() {
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

std::string new_record_id() {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += kHex[b >> 4];
        id += kHex[b & 15];
    }
    return id;
}

}  // namespace cardwork
