#include "journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cardwork {
namespace {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// The journal is trusted to say which cards are done: only one that this user alone can write
// counts, or another user could make a blank card pass as issued, or have our lines land in a
// file of theirs (root owns every file, so root's own are fine).
bool trusted_owner(uid_t owner) { return owner == geteuid() || owner == 0; }

// Opens the path without following a link that is not ours, and never creates a file at the far
// end of a dangling link.
int open_journal_file(const std::string &path, std::string &error) {
    constexpr int kFlags = O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY;
    struct stat link{};
    if (lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT) {
            error = errno_text("cannot open the journal " + path);
            return -1;
        }
        const int fd = ::open(path.c_str(), kFlags | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd < 0) error = errno_text("cannot create the journal " + path);
        return fd;
    }
    if (S_ISLNK(link.st_mode) && !trusted_owner(link.st_uid)) {
        error = "the journal " + path + " is a symbolic link that another user owns";
        return -1;
    }
    const int fd = ::open(path.c_str(), kFlags);
    if (fd < 0) {
        error = S_ISLNK(link.st_mode) && errno == ENOENT ? "the journal " + path + " is a symbolic link to nothing"
                                                         : errno_text("cannot open the journal " + path);
    }
    return fd;
}

}  // namespace

Journal::~Journal() {
    if (fd_ >= 0) close(fd_);  // the lock goes with it
}

bool Journal::open(const std::string &path, std::string &error) {
    const int fd = open_journal_file(path, error);
    if (fd < 0) return false;
    const auto fail = [&](const std::string &why) {
        error = why;
        close(fd);
        return false;
    };
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the journal " + path + " is not a regular file");
    if (!trusted_owner(st.st_uid)) return fail("the journal " + path + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("the journal " + path + " can be written by others (chmod go-w it, after checking its lines)");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        return fail(busy ? "the journal " + path + " is in use by another ulc personalise"
                         : errno_text("cannot lock the journal " + path));
    }
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno_text("cannot read the journal " + path));
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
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
    fd_ = fd;
    return true;
}

Kept Journal::append(JournalEntry entry, std::string &message) {
    if (entry.station.empty()) entry.station = station_;
    const std::string line = (needs_newline_ ? "\n" : "") + journal_line(entry);
    struct stat before{};
    const bool sized = fstat(fd_, &before) == 0;
    ssize_t n;
    do {
        n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        message = errno_text("cannot write " + name());
        return Kept::kLost;
    }
    needs_newline_ = false;
    if (static_cast<size_t>(n) != line.size()) {
        // A short append (a full disk): take the part back; where even that fails the next run
        // leaves the torn line out, and our next line starts on a line of its own.
        if (!sized || ftruncate(fd_, before.st_size) != 0 || fsync(fd_) != 0) needs_newline_ = true;
        message = name() + " took only part of the line (disk full?)";
        return Kept::kLost;
    }
    if (fsync(fd_) != 0) {
        message = errno_text("cannot flush " + name() + " to disk");
        return Kept::kLost;
    }
    if (entry.result == "issued") issued_.insert(entry.uid);
    ++lines_;
    return Kept::kStored;
}

}  // namespace cardwork
