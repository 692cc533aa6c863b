// The file journal's file on POSIX: O_APPEND (each write lands at the end, whole), flock
// (advisory, so readers of the file are not held up), ftruncate, fsync; and the checks that keep
// another user's file or link out.
#include "journal_file.h"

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

bool JournalFile::open_locked(const std::string &path, bool &busy, std::string &error) {
    close();
    busy = false;
    const int fd = open_journal_file(path, error);
    if (fd < 0) return false;
    const auto fail = [&](const std::string &why) {
        error = why;
        ::close(fd);
        return false;
    };
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("the journal " + path + " is not a regular file");
    if (!trusted_owner(st.st_uid)) return fail("the journal " + path + " belongs to another user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("the journal " + path + " can be written by others (chmod go-w it, after checking its lines)");
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        return fail(busy ? "" : errno_text("cannot lock the journal " + path));
    }
    fd_ = fd;
    return true;
}

bool JournalFile::is_open() const { return fd_ >= 0; }

bool JournalFile::read_all(std::string &text, std::string &error) {
    text.clear();
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd_, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            return false;
        }
        if (n == 0) return true;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
}

bool JournalFile::size(uint64_t &bytes) const {
    struct stat st{};
    if (fstat(fd_, &st) != 0) return false;
    bytes = static_cast<uint64_t>(st.st_size);
    return true;
}

bool JournalFile::append(const std::string &line, size_t &written, std::string &error) {
    ssize_t n;
    do {
        n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        written = 0;
        error = std::strerror(errno);
        return false;
    }
    written = static_cast<size_t>(n);
    return true;
}

bool JournalFile::truncate(uint64_t bytes) {
    return ftruncate(fd_, static_cast<off_t>(bytes)) == 0 && fsync(fd_) == 0;
}

bool JournalFile::flush(std::string &error) {
    if (fsync(fd_) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

void JournalFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace cardwork
