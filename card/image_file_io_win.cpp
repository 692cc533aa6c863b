// Card image files on Windows. POSIX systems: image_file_io_posix.cpp.
#include "image_file_io.h"

#include <windows.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "image_file_io_text.h"

namespace image_file_io {

// Windows: the image is opened with sharing for reading and writing but locked with LockFileEx.
// Windows moves no file over one that is open, so a save cannot rename under the lock: it
// writes the image in place instead, in one write that fits a sector, and flushes it.
namespace {

// The system's own words for the last error, and its number.
std::string win_error(const std::string &what) {
    const DWORD code = GetLastError();
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = '\0';
    return what + ": " + (n > 0 ? std::string(text) + " (Windows error " + std::to_string(code) + ")"
                                : "Windows error " + std::to_string(code));
}

bool write_temp_win(const std::string &target, const uint8_t *data, size_t size, std::string &temp, std::string &error) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        char digits[8];
        std::snprintf(digits, sizeof digits, "%06lu",
                      static_cast<unsigned long>((GetCurrentProcessId() + attempt * 7919ul) % 1000000ul));
        temp = target + kTempMarker + digits;
        HANDLE h = CreateFileA(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            error = win_error("cannot create '" + temp + "'");
            return false;
        }
        DWORD written = 0;
        const bool ok = WriteFile(h, data, static_cast<DWORD>(size), &written, nullptr) && written == size &&
                        FlushFileBuffers(h);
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
    // A read-only image can still be read; its saves are refused.
    bool writable = h != INVALID_HANDLE_VALUE;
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
    writable_ = writable;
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

Result LockedImage::replace(const Memory &memory, std::string &error) {
    if (!writable_) {
        error = quoted(path_) + " is read-only (it could be opened for reading only); it was left as it is";
        return Result::kReadOnly;
    }
    // In place, under the lock: one write of 192 bytes, within one sector, then flushed.
    HANDLE h = static_cast<HANDLE>(handle_);
    DWORD written = 0;
    if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != 0 ||
        !WriteFile(h, memory.data(), static_cast<DWORD>(memory.size()), &written, nullptr) ||
        written != memory.size() || !SetEndOfFile(h) || !FlushFileBuffers(h)) {
        error = quoted(path_) + win_error(": cannot be written");
        return Result::kFailed;
    }
    return Result::kOk;
}

void LockedImage::remove_leftovers() {
    WIN32_FIND_DATAA found;
    const std::string pattern = target_ + kTempMarker + "*";
    HANDLE search = FindFirstFileA(pattern.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    const size_t slash = target_.find_last_of("/\\");
    const std::string folder = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string prefix = (slash == std::string::npos ? target_ : target_.substr(slash + 1)) + kTempMarker;
    do {
        // Only what a save names and writes: the marker and six digits, a plain file, empty or
        // one image long (Windows has no 0600 to go by).
        const std::string name = found.cFileName;
        bool ours = name.size() == prefix.size() + 6 && _strnicmp(name.c_str(), prefix.c_str(), prefix.size()) == 0 &&
                    (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                    found.nFileSizeHigh == 0 && (found.nFileSizeLow == 0 || found.nFileSizeLow == card_layout::kImageSize);
        for (size_t i = prefix.size(); ours && i < name.size(); ++i) ours = name[i] >= '0' && name[i] <= '9';
        if (ours) DeleteFileA((folder + name).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

void LockedImage::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
    writable_ = false;
}

Result create_image(const std::string &path, const Memory &memory, std::string &error) {
    return write_file(path, memory.data(), memory.size(), false, error);
}

Result write_file(const std::string &path, const uint8_t *data, size_t size, bool replace, std::string &error) {
    std::string temp;
    if (!write_temp_win(path, data, size, temp, error)) return Result::kFailed;
    // MoveFileEx without REPLACE_EXISTING fails when a file appeared at `path` meanwhile.
    Result result = Result::kOk;
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (!MoveFileExA(temp.c_str(), path.c_str(), flags)) {
        const DWORD code = GetLastError();
        result = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? Result::kExists : Result::kFailed;
        error = result == Result::kExists ? quoted(path) + " exists already"
                                          : win_error("cannot create " + quoted(path));
        DeleteFileA(temp.c_str());
    }
    return result;
}

}  // namespace image_file_io
