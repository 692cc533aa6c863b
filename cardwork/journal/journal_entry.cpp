#include "journal_entry.h"

#include <cstring>
#ifdef _WIN32
#include <iomanip>
#include <sstream>
#endif

#include <nlohmann/json.hpp>

#include "status_text.h"
#include "strict_json.h"

namespace cardwork {
namespace {

constexpr std::string_view kLineStart = "{\"";

// Reads JSON and remembers where it failed: a line cut short fails at its very end.
struct EndOfInputProbe : nlohmann::json_sax<nlohmann::json> {
    size_t error_at = std::string::npos;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t &) override { return true; }
    bool string(string_t &) override { return true; }
    bool binary(binary_t &) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t &) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string &, const nlohmann::detail::exception &) override {
        error_at = position;
        return false;
    }
};

}  // namespace

bool is_uid_text(const std::string &s) {
    if (s.size() != 14) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::string iso8601_utc(std::time_t t) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

bool parse_iso8601_utc(const std::string &text, std::time_t &t) {
    std::tm tm{};
#ifdef _WIN32
    // Windows has no strptime or timegm: the standard parser, and _mkgmtime for UTC.
    std::istringstream in(text);
    in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
    if (in.fail() || in.peek() != std::char_traits<char>::eof()) return false;
    t = _mkgmtime(&tm);
#else
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    if (end == nullptr || *end != '\0') return false;
    t = timegm(&tm);
#endif
    return true;
}

nlohmann::ordered_json journal_json(const JournalEntry &e) {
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
    if (!e.station.empty()) j["station"] = e.station;
    if (!e.id.empty()) j["id"] = e.id;
    return j;
}

std::string journal_line(const JournalEntry &e) { return journal_json(e).dump() + "\n"; }

bool parse_journal_line(const std::string &line, JournalEntry &e) {
    // A field given twice is no entry: a second "result" would otherwise decide what the line says.
    nlohmann::json j;
    std::string why;
    if (parse_json_strict(line, j, why) != JsonRead::kOk || !j.is_object()) return false;
    const auto text = [&](const char *name, std::string &to) {
        const auto it = j.find(name);
        if (it == j.end()) return true;
        if (!it->is_string()) return false;
        to = it->get<std::string>();
        return true;
    };
    e = JournalEntry{};
    if (!text("uid", e.uid) || !is_uid_text(e.uid)) return false;
    // A line says what became of its card: an empty result says nothing, and is no entry.
    if (!j.contains("result") || !text("result", e.result) || e.result.empty()) return false;
    std::string time;
    if (!text("time", time) || (!time.empty() && !parse_iso8601_utc(time, e.time))) return false;
    if (!text("step", e.step) || !text("reason", e.reason) || !text("station", e.station) || !text("id", e.id))
        return false;
    if (const auto it = j.find("key_version"); it != j.end()) {
        if (!it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX) return false;
        e.key_version = it->get<uint32_t>();
    }
    if (const auto it = j.find("status"); it != j.end()) {
        if (!it->is_number_integer() || it->get<int64_t>() < INT16_MIN || it->get<int64_t>() > INT16_MAX) return false;
        e.status = static_cast<Status>(it->get<int64_t>());
    }
    return true;
}

bool is_torn_journal_line(const std::string &line) {
    // Every writer of journal lines begins an object with a key; a file that does not (a key, a
    // text) is not one a crash left.
    if (line == "{") return true;
    if (!line.starts_with(kLineStart)) return false;
    EndOfInputProbe probe;
    if (nlohmann::json::sax_parse(line, &probe)) return false;  // whole JSON: not torn
    return probe.error_at > line.size();
}

}  // namespace cardwork
