// A line of a personalise journal, under any bytes: what a crash, another program or a person may
// have left in the file. A line taken as an entry has a UID of 14 hex digits and a result, and
// written out again it reads back as the same entry; a line taken as torn by a crash is never also
// an entry. The same bytes always give the same answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "journal_entry.h"
#include "zeltacore_ex.h"

// The status texts ask the driver for its reason; the journal's lines never need one, and this
// target has no driver.
extern "C" Status ZELTAx_A_LastError(ReaderInstance, char *error, size_t error_size) {
    if (error != nullptr && error_size > 0) error[0] = '\0';
    return ZELTACORE_ERR_BAD_HANDLE;
}

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "journal rule broken: %s\n", what);
        std::abort();
    }
}

bool same(const cardwork::JournalEntry &a, const cardwork::JournalEntry &b) {
    return a.time == b.time && a.uid == b.uid && a.key_version == b.key_version && a.result == b.result &&
           a.step == b.step && a.status == b.status && a.reason == b.reason && a.station == b.station;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string line(reinterpret_cast<const char *>(data), size);
    cardwork::JournalEntry entry;
    const bool ok = cardwork::parse_journal_line(line, entry);
    const bool torn = cardwork::is_torn_journal_line(line);
    cardwork::JournalEntry again;
    check(cardwork::parse_journal_line(line, again) == ok, "the same line read twice gives two answers");
    if (!ok) return 0;
    check(!torn, "a whole entry taken as torn");
    check(cardwork::is_uid_text(entry.uid), "an entry without a UID of 14 hex digits");
    check(!entry.result.empty(), "an entry without a result");
    std::string written = cardwork::journal_line(entry);
    check(!written.empty() && written.back() == '\n', "an entry written without its newline");
    written.pop_back();
    check(written.find('\n') == std::string::npos, "an entry written over two lines");
    cardwork::JournalEntry back;
    check(cardwork::parse_journal_line(written, back), "an entry written out does not read back");
    check(same(entry, back), "an entry written out reads back as another");
    return 0;
}
