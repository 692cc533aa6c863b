// Card image files: locked, re-read and replaced whole. POSIX first; Windows below.
#include "image_file_io.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

namespace image_file_io {
namespace {

std::string quoted(const std::string &path) { return "card image '" + path + "'"; }

// The temporary files of a save carry the image's name, this and six characters.
constexpr const char kTempInfix[] = ".tmp.";

#ifndef _WIN32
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

void sync_folder(const std::string &folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// A 0600 temporary file beside `target`, holding `memory`, flushed. Returns its descriptor
// (and name in `temp`), or -1 with a reason; on failure nothing is left behind.
int write_temp(const std::string &target, const Memory &memory, std::string &temp, std::string &error) {
    std::string name = target + kTempInfix + "XXXXXX";
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600 whatever the umask
    if (fd < 0) {
        error = system_error("cannot create a temporary file in '" + folder_of(target) + "'");
        return -1;
    }
    temp = name;
    if (!write_all(fd, memory.data(), memory.size())) {
        error = system_error("cannot write '" + temp + "'");
    } else if (::fsync(fd) != 0) {
        error = system_error("cannot flush '" + temp + "'");
    } else {
        return fd;
    }
    ::unlink(temp.c_str());
    ::close(fd);
    return -1;
}
#endif

}  // namespace

#ifndef _WIN32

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
        // names the file that was locked. Otherwise, try the new one.
        struct stat now {};
        if (::stat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            char resolved[PATH_MAX];
            if (::realpath(path.c_str(), resolved) == nullptr) {
                error = quoted(path) + ": " + system_error("cannot be resolved");
                ::close(fd);
                return Result::kFailed;
            }
            fd_ = fd;
            path_ = path;
            target_ = resolved;
            return Result::kOk;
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

bool LockedImage::replace(const Memory &memory, std::string &error) {
    struct stat old {};
    if (::fstat(fd_, &old) != 0) {
        error = quoted(path_) + ": " + system_error("cannot be examined");
        return false;
    }
    std::string temp;
    const int fd = write_temp(target_, memory, temp, error);
    if (fd < 0) return false;
    bool ok = true;
    // The owner before the mode: a change of owner clears set-id bits.
    struct stat mine {};
    if (::fstat(fd, &mine) == 0 && (mine.st_uid != old.st_uid || mine.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        error = system_error("cannot give the new '" + path_ + "' the old one's owner");
        ok = false;
    }
    if (ok && ::fchmod(fd, old.st_mode & 07777) != 0) {
        error = system_error("cannot give the new '" + path_ + "' the old one's mode");
        ok = false;
    }
    // Lock the new file before it takes the name, so that the lock never lapses.
    if (ok && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = system_error("cannot lock '" + temp + "'");
        ok = false;
    }
    if (ok && ::rename(temp.c_str(), target_.c_str()) != 0) {
        error = system_error("cannot rename '" + temp + "' to '" + target_ + "'");
        ok = false;
    }
    if (!ok) {
        ::unlink(temp.c_str());
        ::close(fd);
        return false;
    }
    sync_folder(folder_of(target_));
    ::close(fd_);
    fd_ = fd;
    return true;
}

void LockedImage::remove_leftovers() {
    if (fd_ < 0) return;
    const std::string folder = folder_of(target_);
    const std::string prefix = base_of(target_) + kTempInfix;
    DIR *dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Saves run under the lock that this image holds: no save of ours is under way.
        if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string &name : names) ::unlink((folder + "/" + name).c_str());
}

void LockedImage::close() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    fd_ = -1;
}

Result create_image(const std::string &path, const Memory &memory, std::string &error) {
    std::string temp;
    const int fd = write_temp(path, memory, temp, error);
    if (fd < 0) return Result::kFailed;
    ::close(fd);
    // link() fails when a file appeared at `path` meanwhile: a new image never replaces one.
    Result result = Result::kOk;
    if (::link(temp.c_str(), path.c_str()) != 0) {
        if (errno == EEXIST) {
            error = quoted(path) + " exists already";
            result = Result::kExists;
        } else {
            error = system_error("cannot create " + quoted(path));
            result = Result::kFailed;
        }
    }
    ::unlink(temp.c_str());
    if (result == Result::kOk) sync_folder(folder_of(path));
    return result;
}

#else  // _WIN32

// Windows: the image is opened with sharing for reading and writing but locked with LockFileEx.
// Windows moves no file over one that is open, so a save cannot rename under the lock: it
// writes the image in place instead, in one write that fits a sector, and flushes it.
namespace {

std::string win_error(const std::string &what) { return what + ": Windows error " + std::to_string(GetLastError()); }

bool write_temp_win(const std::string &target, const Memory &memory, std::string &temp, std::string &error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = target + kTempInfix + std::to_string(GetCurrentProcessId() % 1000000 + attempt * 7919);
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            error = win_error("cannot create '" + temp + "'");
            return false;
        }
        DWORD written = 0;
        const bool ok = WriteFile(h, memory.data(), static_cast<DWORD>(memory.size()), &written, nullptr) &&
                        written == memory.size() && FlushFileBuffers(h);
        CloseHandle(h);
        if (!ok) {
            error = win_error("cannot write '" + temp + "'");
            DeleteFileA(temp.c_str());
            return false;
        }
        return true;
    }
    error = "cannot find a free temporary name beside '" + target + "'";
    return false;
}

}  // namespace

Result LockedImage::open(const std::string &path, int wait_ms, std::string &error) {
    close();
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        error = quoted(path) + (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND
                                    ? " does not exist"
                                    : win_error(": cannot be examined"));
        return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? Result::kMissing : Result::kFailed;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        error = quoted(path) + " is not a regular file";
        return Result::kRefused;
    }
    constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, kShare, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    // A read-only image can still be read; its saves fail.
    if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        h = CreateFileA(path.c_str(), GENERIC_READ, kShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (h == INVALID_HANDLE_VALUE) {
        error = quoted(path) + win_error(": cannot be opened");
        return Result::kFailed;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        error = quoted(path) + " is not a regular file";
        CloseHandle(h);
        return Result::kRefused;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        OVERLAPPED at{};
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &at)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            error = quoted(path) + " is busy: another process kept it locked for " + std::to_string(wait_ms) + " ms";
            CloseHandle(h);
            return Result::kBusy;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    handle_ = h;
    path_ = path;
    target_ = path;
    return Result::kOk;
}

bool LockedImage::read(Memory &out, std::string &error) {
    HANDLE h = static_cast<HANDLE>(handle_);
    uint8_t bytes[card_layout::kImageSize + 1];
    DWORD got = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    if (!ReadFile(h, bytes, sizeof bytes, &got, nullptr)) {
        error = quoted(path_) + win_error(": cannot be read");
        return false;
    }
    if (got != card_layout::kImageSize) {
        error = quoted(path_) + " is not " + std::to_string(card_layout::kImageSize) +
                " bytes long, as a card image is (48 pages of 4)";
        return false;
    }
    std::memcpy(out.data(), bytes, card_layout::kImageSize);
    return true;
}

bool LockedImage::replace(const Memory &memory, std::string &error) {
    // In place, under the lock: one write of 192 bytes, within one sector, then flushed.
    HANDLE h = static_cast<HANDLE>(handle_);
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0 ||
        !WriteFile(h, memory.data(), static_cast<DWORD>(memory.size()), &written, nullptr) ||
        written != memory.size() || !SetEndOfFile(h) || !FlushFileBuffers(h)) {
        error = quoted(path_) + win_error(": cannot be written");
        return false;
    }
    return true;
}

void LockedImage::remove_leftovers() {
    WIN32_FIND_DATAA found;
    const std::string pattern = target_ + kTempInfix + "*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const size_t slash = target_.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    do {
        DeleteFileA((folder + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

void LockedImage::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
}

Result create_image(const std::string &path, const Memory &memory, std::string &error) {
    std::string temp;
    if (!write_temp_win(path, memory, temp, error)) return Result::kFailed;
    // MoveFileEx without REPLACE_EXISTING fails when a file appeared at `path` meanwhile.
    Result result = Result::kOk;
    if (!MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        result = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? Result::kExists : Result::kFailed;
        error = result == Result::kExists ? quoted(path) + " exists already"
                                          : win_error("cannot create " + quoted(path));
        DeleteFileA(temp.c_str());
    }
    return result;
}

#endif

}  // namespace image_file_io
