#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret.h"

namespace cardwork {
namespace {

const char *file_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
#ifdef S_ISSOCK  // Windows files are never sockets
    if (S_ISSOCK(mode)) return "a socket";
#endif
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a regular file";
}

std::string too_large(const std::string &name, size_t max) {
    return name + " is larger than " + std::to_string(max) + " bytes";
}

}  // namespace

bool read_bounded_file(const std::string &path, size_t max, const char *what, std::string &out, std::string &error,
                       FileFacts *facts) {
    FileFacts local;
    FileFacts &f = facts != nullptr ? *facts : local;
    f = FileFacts{};
    out.clear();
    const std::string name = std::string(what) + " '" + path + "'";
    if (path.empty()) {
        error = std::string(what) + " '' cannot be opened: no path given";
        return false;
    }
#ifdef _WIN32
    // Binary, so that CRLF stays as it is; not inherited by child processes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    // O_NONBLOCK: a FIFO without a writer would otherwise hold the open for ever. It changes
    // nothing for a regular file, and anything else is refused below before a read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        error = name + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = name + " cannot be examined: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = name + " is " + file_kind(st.st_mode) + ", not a regular file";
        ::close(fd);
        return false;
    }
#ifndef _WIN32
    f.mode = static_cast<unsigned>(st.st_mode & 07777);
#endif
    if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max) {
        f.too_large = true;
        error = too_large(name, max);
        ::close(fd);
        return false;
    }
    out.reserve(static_cast<size_t>(st.st_size) + 1);
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            error = name + " cannot be read: " + std::strerror(errno);
            ok = false;
            break;
        }
        if (out.size() + static_cast<size_t>(n) > max) {
            f.too_large = true;
            error = too_large(name, max);
            ok = false;
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    wipe(buffer, sizeof buffer);
    if (!ok) wipe_string(out);
    return ok;
}

}  // namespace cardwork
