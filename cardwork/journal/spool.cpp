#include "spool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cardwork {
namespace {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// mkdir -p with mode 0700 for what it creates.
bool make_folders(const std::string &path, std::string &error) {
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errno_text("cannot create the folder " + part);
            return false;
        }
    }
    return true;
}

bool sync_folder(const std::string &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

std::string ulc_state_folder() {
    // Where the XDG base directories put state: $XDG_STATE_HOME, an absolute path, else ~/.local/state.
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') return std::string(state) + "/ulc";
    const char *home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') return std::string(home) + "/.local/state/ulc";
    return {};
}

Spool::~Spool() {
    if (fd_ >= 0) close(fd_);
}

bool Spool::open(const std::string &path, std::string &error) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!make_folders(folder, error)) return false;
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd < 0) {
        error = errno_text("cannot open the spool " + path);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        error = "the spool " + path + " is not a file of this user's alone";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        error = "the spool " + path + " is in use by another ulc personalise for the same database and station"
                " (give each desk its own --station)";
        return false;
    }
    sync_folder(folder);  // the new file's name on disk too
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            error = errno_text("cannot read the spool " + path);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    size_t start = 0, number = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        ++number;
        if (end == std::string::npos) {
            // Its card was never reported done: the write was cut by a crash.
            torn_ = text.substr(start);
            break;
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        JournalEntry e;
        if (!parse_journal_line(line, e) || e.id.empty()) {
            close(fd);
            error = "the spool " + path + " line " + std::to_string(number) + " is not a spooled record";
            return false;
        }
        pending_.push_back(std::move(e));
    }
    if (!torn_.empty() && ftruncate(fd, static_cast<off_t>(start)) != 0) {
        close(fd);
        error = errno_text("cannot cut the torn line off the spool " + path);
        return false;
    }
    fd_ = fd;
    path_ = path;
    return true;
}

bool Spool::add(const JournalEntry &entry, std::string &error) {
    const std::string line = journal_line(entry);
    struct stat before{};
    const bool sized = fstat(fd_, &before) == 0;
    ssize_t n;
    do {
        n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(line.size())) {
        const int saved = n < 0 ? errno : ENOSPC;
        if (n > 0 && sized && ftruncate(fd_, before.st_size) != 0) {
            // Left torn: the next open cuts it off.
        }
        errno = saved;
        error = errno_text("cannot write the spool " + path_);
        return false;
    }
    if (fsync(fd_) != 0) {
        error = errno_text("cannot flush the spool " + path_ + " to disk");
        return false;
    }
    pending_.push_back(entry);
    return true;
}

bool Spool::clear(std::string &error) {
    if (ftruncate(fd_, 0) != 0 || fsync(fd_) != 0) {
        error = errno_text("cannot empty the spool " + path_);
        return false;
    }
    pending_.clear();
    return true;
}

}  // namespace cardwork
