// The file journal's file on Windows (Microsoft's CreateFileA, LockFileEx, WriteFile and
// FlushFileBuffers documents):
// - opened with FILE_APPEND_DATA and without FILE_WRITE_DATA, and written at the offset
//   0xFFFFFFFF:0xFFFFFFFF, which WriteFile takes as "the end of the file": each line lands after
//   the last, whole, also when another handle wrote in between;
// - locked with LockFileEx, exclusive, failing at once, on one byte far past any journal's end:
//   Windows' byte-range locks are mandatory, so a lock over the data would stop other programs
//   from reading the journal, while a second ulc personalise still finds the lock taken;
// - shared for reading, writing and deletion, as a POSIX file is, so that readers are not refused;
// - flushed with FlushFileBuffers before a card is reported done;
// - a short write (a full disk) taken back with SetEndOfFile.
// Windows keeps no owner and mode bits as POSIX does (its ACLs decide who may write), so the
// POSIX layer's owner checks have no counterpart here.
#include "journal_file.h"

#include <windows.h>

namespace cardwork {
namespace {

// The lock's byte: the last but one of the largest offset, where no journal reaches.
constexpr DWORD kLockOffsetLow = 0xFFFFFFFEu;
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFFu;

// The system's own words for `code`, and its number.
std::string win_reason(DWORD code) {
    char text[256] = "";
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = '\0';
    return n > 0 ? std::string(text) + " (Windows error " + std::to_string(code) + ")" : "Windows error " + std::to_string(code);
}

}  // namespace

bool JournalFile::open_locked(const std::string &path, bool &busy, std::string &error) {
    close();
    busy = false;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A folder cannot be opened as a file: Windows says "access denied".
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            error = "the journal " + path + " is not a regular file";
        } else {
            error = "cannot open the journal " + path + ": " + win_reason(code);
        }
        return false;
    }
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        error = "the journal " + path + " is not a regular file";
        return false;
    }
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        busy = code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING;
        if (!busy) error = "cannot lock the journal " + path + ": " + win_reason(code);
        return false;
    }
    handle_ = h;
    return true;
}

bool JournalFile::is_open() const { return handle_ != nullptr; }

bool JournalFile::read_all(std::string &text, std::string &error) {
    text.clear();
    char buf[65536];
    for (ULONGLONG offset = 0;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD n = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), buf, sizeof buf, &n, &at)) {
            const DWORD code = GetLastError();
            if (code == ERROR_HANDLE_EOF) return true;
            error = win_reason(code);
            return false;
        }
        if (n == 0) return true;
        text.append(buf, n);
        offset += n;
    }
}

bool JournalFile::append(const std::string &line, size_t &written, std::string &error) {
    OVERLAPPED end{};
    end.Offset = 0xFFFFFFFFu;  // with OffsetHigh: at the end of the file
    end.OffsetHigh = 0xFFFFFFFFu;
    DWORD n = 0;
    const BOOL ok = WriteFile(static_cast<HANDLE>(handle_), line.data(), static_cast<DWORD>(line.size()), &n, &end);
    written = n;
    if (!ok) {
        error = win_reason(GetLastError());
        return false;
    }
    return true;
}

bool JournalFile::size(uint64_t &bytes) const {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(static_cast<HANDLE>(handle_), &n)) return false;
    bytes = static_cast<uint64_t>(n.QuadPart);
    return true;
}

// A handle opened for appending only may not move the end of the file: a second handle with
// write access, for this alone.
bool JournalFile::truncate(uint64_t bytes) {
    char path[MAX_PATH * 4];
    const DWORD n = GetFinalPathNameByHandleA(static_cast<HANDLE>(handle_), path, sizeof path, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= sizeof path) return false;
    HANDLE w = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (w == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(bytes);
    const bool ok = SetFilePointerEx(w, at, nullptr, FILE_BEGIN) && SetEndOfFile(w) && FlushFileBuffers(w);
    CloseHandle(w);
    return ok;
}

bool JournalFile::flush(std::string &error) {
    if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) {
        error = win_reason(GetLastError());
        return false;
    }
    return true;
}

void JournalFile::close() {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));  // the lock goes with it
    handle_ = nullptr;
}

}  // namespace cardwork
