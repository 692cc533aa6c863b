// Card image files on POSIX systems: locked with flock, re-read, and replaced whole by a
// temporary file renamed over the image in the folder found at open. Windows: image_file_io_win.cpp.
#include "image_file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "image_file_io_text.h"

namespace image_file_io {
namespace {

std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

std::string folder_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool write_all(int fd, const uint8_t *data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A descriptor that names a folder for the *at() calls; O_PATH needs no read permission on it.
int open_folder(const std::string &folder) {
#ifdef O_PATH
    return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

void sync_folder(int folder_fd) {
    const int dir = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when `name` in the folder is, itself and not through a link, the file `st` describes.
bool names_file(int folder_fd, const std::string &name, const struct stat &st) {
    struct stat entry {};
    return ::fstatat(folder_fd, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && same_file(entry, st);
}

bool is_temp_name(const std::string &name, const std::string &image_name) {
    const std::string prefix = image_name + kTempMarker;
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) return false;
    for (size_t i = prefix.size(); i < name.size(); ++i) {
        if (std::isalnum(static_cast<unsigned char>(name[i])) == 0) return false;
    }
    return true;
}

// A 0600 temporary file in the folder, named after `image_name`, holding `size` bytes, flushed.
// Returns its descriptor (and name in `temp`), or -1 with a reason; on failure nothing is left.
int write_temp(int folder_fd, const std::string &folder, const std::string &image_name, const uint8_t *data,
               size_t size, std::string &temp, std::string &error) {
    static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device rng;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = image_name + kTempMarker;
        for (int i = 0; i < 6; ++i) temp += kChars[rng() % (sizeof kChars - 1)];
        fd = ::openat(folder_fd, temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        error = system_error("cannot create a temporary file in '" + folder + "'");
        return -1;
    }
    // 0600 exactly, whatever the umask: that is how a leftover is known as ours.
    if (::fchmod(fd, 0600) != 0) {
        error = system_error("cannot make '" + temp + "' private");
    } else if (!write_all(fd, data, size)) {
        error = system_error("cannot write '" + temp + "'");
    } else if (::fsync(fd) != 0) {
        error = system_error("cannot flush '" + temp + "'");
    } else {
        return fd;
    }
    ::unlinkat(folder_fd, temp.c_str(), 0);
    ::close(fd);
    return -1;
}

}  // namespace

Result LockedImage::open(const std::string &path, int wait_ms, std::string &error) {
    close();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is then refused.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) {
                error = quoted(path) + " does not exist";
                return Result::kMissing;
            }
            error = quoted(path) + ": " + system_error("cannot be opened");
            return Result::kFailed;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            error = quoted(path) + ": " + system_error("cannot be examined");
            ::close(fd);
            return Result::kFailed;
        }
        if (!S_ISREG(st.st_mode)) {
            error = quoted(path) + " is not a regular file";
            ::close(fd);
            return Result::kRefused;
        }
        if (st.st_nlink > 1) {
            // A save replaces the file, which would leave the other names on the old card.
            error = quoted(path) + " has " + std::to_string(st.st_nlink) +
                    " hard links, and a save would split them; keep one name (a symbolic link is fine)";
            ::close(fd);
            return Result::kRefused;
        }
        bool locked = false;
        for (;;) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                locked = true;
                break;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = quoted(path) + ": " + system_error("cannot be locked");
                ::close(fd);
                return Result::kFailed;
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!locked) {
            error = quoted(path) + " is busy: another process kept it locked for " + std::to_string(wait_ms) + " ms";
            ::close(fd);
            return Result::kBusy;
        }
        // A save renames a new file over the image: the lock holds only while the path still
        // names the file that was locked. The folder and name that the path resolves to must
        // hold that same file, itself: a link switched between the two looks is caught here,
        // and a save later renames within that folder only. Otherwise, try again.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && same_file(now, st)) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr) {
                error = quoted(path) + ": " + system_error("cannot be resolved");
                ::close(fd);
                return Result::kFailed;
            }
            const std::string target = resolved;
            const int folder_fd = open_folder(folder_of(target));
            if (folder_fd < 0) {
                error = quoted(path) + ": " + system_error("its folder '" + folder_of(target) + "' cannot be opened");
                ::close(fd);
                return Result::kFailed;
            }
            const std::string name = base_of(target);
            if (names_file(folder_fd, name, st)) {
                fd_ = fd;
                folder_fd_ = folder_fd;
                name_ = name;
                path_ = path;
                target_ = target;
                // Root may write any file: a file without a single write bit is read-only to it too.
                writable_ = (st.st_mode & 0222) != 0 && ::faccessat(folder_fd, name.c_str(), W_OK, AT_EACCESS) == 0;
                return Result::kOk;
            }
            ::close(folder_fd);
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            error = quoted(path) + " is busy: it was replaced again and again for " + std::to_string(wait_ms) + " ms";
            return Result::kBusy;
        }
    }
}

bool LockedImage::read(Memory &out, std::string &error) {
    // One byte more than an image holds, to tell a longer file from an exact one.
    uint8_t bytes[card_layout::kImageSize + 1];
    size_t got = 0;
    if (::lseek(fd_, 0, SEEK_SET) != 0) {
        error = quoted(path_) + ": " + system_error("cannot be read");
        return false;
    }
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd_, bytes + got, sizeof bytes - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = quoted(path_) + ": " + system_error("cannot be read");
            return false;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != card_layout::kImageSize) {
        struct stat st {};
        const unsigned long long size =
            got > card_layout::kImageSize && ::fstat(fd_, &st) == 0 ? static_cast<unsigned long long>(st.st_size) : got;
        error = quoted(path_) + " is " + std::to_string(size) + " bytes long; a card image has " +
                std::to_string(card_layout::kImageSize) + " (48 pages of 4)";
        return false;
    }
    std::memcpy(out.data(), bytes, card_layout::kImageSize);
    return true;
}

Result LockedImage::replace(const Memory &memory, std::string &error) {
    if (!writable_) {
        error = quoted(path_) + " is read-only (" +
                (::faccessat(folder_fd_, name_.c_str(), W_OK, AT_EACCESS) == 0 ? std::string("no write permission in its mode")
                                                                                : std::string(std::strerror(errno))) +
                "); it was left as it is";
        return Result::kReadOnly;
    }
    struct stat old {};
    if (::fstat(fd_, &old) != 0) {
        error = quoted(path_) + ": " + system_error("cannot be examined");
        return Result::kFailed;
    }
    // Someone who ignores the lock may have put another file in the image's place.
    if (!names_file(folder_fd_, name_, old)) {
        error = quoted(path_) + ": '" + target_ + "' is no longer the file that was locked; nothing was saved";
        return Result::kFailed;
    }
    std::string temp;
    const int fd = write_temp(folder_fd_, folder_of(target_), name_, memory.data(), memory.size(), temp, error);
    if (fd < 0) return Result::kFailed;
    Result result = Result::kOk;
    // The owner before the mode: a change of owner clears set-id bits.
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // A save writes a new file: only its owner (or root) may give it to the image's owner.
        error = system_error(quoted(path_) + " belongs to user " + std::to_string(old.st_uid) + ", group " +
                             std::to_string(old.st_gid) + ", and this process (user " + std::to_string(::geteuid()) +
                             ") cannot give the new file that owner; nothing was saved");
        result = Result::kOwner;
    }
    if (result == Result::kOk && ::fchmod(fd, old.st_mode & 07777) != 0) {
        error = system_error("cannot give the new '" + path_ + "' the old one's mode");
        result = Result::kFailed;
    }
    // Lock the new file before it takes the name, so that the lock never lapses.
    if (result == Result::kOk && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = system_error("cannot lock '" + temp + "'");
        result = Result::kFailed;
    }
    // Checked again at the last moment; the rename stays inside the image's own folder.
    if (result == Result::kOk && !names_file(folder_fd_, name_, old)) {
        error = quoted(path_) + ": '" + target_ + "' is no longer the file that was locked; nothing was saved";
        result = Result::kFailed;
    }
    if (result == Result::kOk && ::renameat(folder_fd_, temp.c_str(), folder_fd_, name_.c_str()) != 0) {
        error = system_error("cannot rename '" + temp + "' to '" + target_ + "'");
        result = Result::kFailed;
    }
    if (result != Result::kOk) {
        ::unlinkat(folder_fd_, temp.c_str(), 0);
        ::close(fd);
        return result;
    }
    sync_folder(folder_fd_);
    ::close(fd_);
    fd_ = fd;
    return Result::kOk;
}

void LockedImage::remove_leftovers() {
    if (fd_ < 0) return;
    struct stat image {};
    if (::fstat(fd_, &image) != 0) return;
    const int list_fd = ::openat(folder_fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (list_fd < 0) return;
    DIR *dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        if (is_temp_name(entry->d_name, name_)) names.push_back(entry->d_name);
    }
    ::closedir(dir);
    // Saves run under the lock that this image holds: no save of ours is under way. What a
    // killed save leaves is 0600 or (just before its rename) the image's mode, owned by the
    // saver or already by the image's owner, empty or one image long.
    for (const std::string &name : names) {
        struct stat st {};
        if (::fstatat(folder_fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const mode_t mode = st.st_mode & 07777;
        const bool ours = S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                          (st.st_uid == ::geteuid() || st.st_uid == image.st_uid) &&
                          (mode == 0600 || mode == (image.st_mode & 07777)) &&
                          (st.st_size == 0 || st.st_size == static_cast<off_t>(card_layout::kImageSize));
        if (ours) ::unlinkat(folder_fd_, name.c_str(), 0);
    }
}

void LockedImage::close() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    if (folder_fd_ >= 0) ::close(folder_fd_);
    fd_ = -1;
    folder_fd_ = -1;
    writable_ = false;
}

Result create_image(const std::string &path, const Memory &memory, std::string &error) {
    return write_file(path, memory.data(), memory.size(), false, error);
}

Result write_file(const std::string &path, const uint8_t *data, size_t size, bool replace, std::string &error) {
    const int folder_fd = open_folder(folder_of(path));
    if (folder_fd < 0) {
        error = system_error("cannot create " + quoted(path) + ": its folder '" + folder_of(path) + "'");
        return Result::kFailed;
    }
    std::string temp;
    const std::string name = base_of(path);
    const int fd = write_temp(folder_fd, folder_of(path), name, data, size, temp, error);
    if (fd < 0) {
        ::close(folder_fd);
        return Result::kFailed;
    }
    ::close(fd);
    Result result = Result::kOk;
    if (replace) {
        // renameat() replaces the name itself: a link there is replaced, never followed.
        if (::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str()) != 0) {
            error = system_error("cannot write " + quoted(path));
            result = Result::kFailed;
            ::unlinkat(folder_fd, temp.c_str(), 0);
        }
    } else {
        // linkat() fails when a file appeared at `path` meanwhile: a new file never replaces one.
        if (::linkat(folder_fd, temp.c_str(), folder_fd, name.c_str(), 0) != 0) {
            if (errno == EEXIST) {
                error = quoted(path) + " exists already";
                result = Result::kExists;
            } else {
                error = system_error("cannot create " + quoted(path));
                result = Result::kFailed;
            }
        }
        ::unlinkat(folder_fd, temp.c_str(), 0);
    }
    if (result == Result::kOk) sync_folder(folder_fd);
    ::close(folder_fd);
    return result;
}

}  // namespace image_file_io
