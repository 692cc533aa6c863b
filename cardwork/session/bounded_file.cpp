#include "bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "secret.h"

namespace cardwork {

bool read_bounded_file(const std::string &path, size_t max, const char *what, std::string &out, std::string &error) {
    const std::string name = std::string(what) + " '" + path + "'";
    if (path.empty()) {
        error = std::string("no ") + what + " file given";
        return false;
    }
#ifdef _WIN32
    const int fd = ::open(path.c_str(), O_RDONLY | O_BINARY | O_NOINHERIT);
#else
    // O_NONBLOCK: a FIFO without a writer would otherwise hold the open for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
#endif
    if (fd < 0) {
        error = name + " cannot be opened: " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = name + " is not a regular file";
        ::close(fd);
        return false;
    }
    out.clear();
    out.reserve(max + 1);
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
            error = name + " is larger than " + std::to_string(max) + " bytes";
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
