#include "journal.h"

namespace cardwork {

Journal::~Journal() = default;  // the file closes itself, and its lock goes with it

bool Journal::open(const std::string &path, std::string &error) {
    bool busy = false;
    if (!file_.open_locked(path, busy, error)) {
        if (busy) error = "the journal " + path + " is in use by another ulc personalise";
        return false;
    }
    const auto fail = [&](const std::string &why) {
        error = why;
        file_.close();
        return false;
    };
    std::string text, why;
    if (!file_.read_all(text, why)) return fail("cannot read the journal " + path + ": " + why);
    size_t start = 0, number = 0;
    std::string torn;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool last = end == std::string::npos;
        if (last) end = text.size();
        ++number;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        JournalEntry e;
        if (!parse_journal_line(line, e)) {
            // A crash in a write cuts the line short; a later run ends it with a newline. Such a
            // line is left out, anything else is not ours to append to.
            if (!is_torn_journal_line(line))
                return fail("the journal " + path + " line " + std::to_string(number) + " is not a journal entry");
            torn += (torn.empty() ? "" : ", ") + std::to_string(number);
            if (last) needs_newline_ = true;  // not glued to ours
            continue;
        }
        if (last) needs_newline_ = true;  // a whole entry without its newline: ours starts clean
        ++lines_;
        if (e.result == "issued") issued_.insert(e.uid);
    }
    if (!torn.empty())
        notice_ = "the journal " + path + " line " + torn + " was cut short (a crash while writing it) and is left out";
    path_ = path;
    return true;
}

Kept Journal::append(JournalEntry entry, std::string &message) {
    if (entry.station.empty()) entry.station = station_;
    const std::string line = (needs_newline_ ? "\n" : "") + journal_line(entry);
    uint64_t before = 0;
    const bool sized = file_.size(before);
    size_t written = 0;
    std::string why;
    if (!file_.append(line, written, why) && written == 0) {
        message = "cannot write " + name() + ": " + why;
        return Kept::kLost;
    }
    needs_newline_ = false;
    if (written != line.size()) {
        // A short append (a full disk): take the part back; where even that fails the next run
        // leaves the torn line out, and our next line starts on a line of its own.
        if (!sized || !file_.truncate(before)) needs_newline_ = true;
        message = name() + " took only part of the line (disk full?)";
        return Kept::kLost;
    }
    if (!file_.flush(why)) {
        message = "cannot flush " + name() + " to disk: " + why;
        return Kept::kLost;
    }
    if (entry.result == "issued") issued_.insert(entry.uid);
    ++lines_;
    return Kept::kStored;
}

}  // namespace cardwork
