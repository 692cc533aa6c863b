#include "journal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "status_text.h"

namespace cardwork {
namespace {

bool is_uid(const std::string &s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::string iso8601_utc(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string journal_line(const JournalEntry &e) {
    nlohmann::ordered_json j;
    j["time"] = iso8601_utc(e.time);
    j["uid"] = e.uid;
    j["key_version"] = e.key_version;
    j["result"] = e.result;
    if (!e.step.empty()) j["step"] = e.step;
    if (e.status) {
        j["status"] = *e.status;
        j["status_name"] = status_name(*e.status);
    }
    if (!e.reason.empty()) j["reason"] = e.reason;
    return j.dump() + "\n";
}

Journal::~Journal() {
    if (fd_ >= 0) close(fd_);  // the lock goes with it
}

bool Journal::open(const std::string &path, std::string &error) {
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0) {
        error = errno_text("cannot open the journal " + path);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = "the journal " + path + " is not a regular file";
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool busy = errno == EWOULDBLOCK;
        error = busy ? "the journal " + path + " is in use by another ulc personalise"
                     : errno_text("cannot lock the journal " + path);
        close(fd);
        return false;
    }
    std::string text;
    char buf[65536];
    for (off_t at = 0;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno_text("cannot read the journal " + path);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    size_t start = 0, number = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            needs_newline_ = true;  // a line cut short: not counted, and not glued to ours
            break;
        }
        ++number;
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
        const bool entry = !j.is_discarded() && j.is_object() && j.contains("uid") && j["uid"].is_string() &&
                           is_uid(j["uid"].get<std::string>()) && j.contains("result") && j["result"].is_string();
        if (!entry) {
            error = "the journal " + path + " line " + std::to_string(number) + " is not a journal entry";
            close(fd);
            return false;
        }
        ++lines_;
        if (j["result"] == "issued") issued_.insert(j["uid"].get<std::string>());
    }
    fd_ = fd;
    return true;
}

bool Journal::append(const JournalEntry &entry, std::string &error) {
    const std::string line = (needs_newline_ ? "\n" : "") + journal_line(entry);
    ssize_t n;
    do {
        n = write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = errno_text("cannot write the journal");
        return false;
    }
    needs_newline_ = false;
    if (static_cast<size_t>(n) != line.size()) {
        // A short append (a full disk): the rest would tear the line; end it so the next starts clean.
        needs_newline_ = true;
        error = "the journal took only part of the line (disk full?)";
        return false;
    }
    if (fsync(fd_) != 0) {
        error = errno_text("cannot flush the journal to disk");
        return false;
    }
    if (entry.result == "issued") issued_.insert(entry.uid);
    ++lines_;
    return true;
}

}  // namespace cardwork
