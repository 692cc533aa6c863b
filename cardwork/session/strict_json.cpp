#include "strict_json.h"

#include <map>
#include <vector>

namespace cardwork {
namespace {

using nlohmann::json;

// The line of the n-th field name (counted from 1) of a text that is JSON up to that name: a
// name is a string followed by ':'. The parser's callback gives no position, so it is found here.
size_t line_of_field(std::string_view text, size_t nth) {
    size_t line = 1, seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            continue;
        }
        if (c != '"') continue;
        size_t j = i + 1;
        while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
        size_t k = j + 1;
        while (k < text.size() && (text[k] == ' ' || text[k] == '\t' || text[k] == '\r' || text[k] == '\n')) ++k;
        if (k < text.size() && text[k] == ':' && ++seen == nth) return line;
        // Strings hold no raw newline in JSON; the whitespace skipped may.
        for (size_t m = j; m < k && m < text.size(); ++m) line += text[m] == '\n' ? 1 : 0;
        i = k - 1;
    }
    return line;
}

struct Frame {
    bool object = false;
    std::string name;          // the field this object or array sits in (or its array does)
    std::map<std::string, std::string> keys;  // the key of each field, to its name as first written
    std::string last;          // the last field name read, the name of a value that opens a frame
};

}  // namespace

std::string shown_text(std::string_view text) {
    constexpr size_t kShown = 64;
    return text.size() <= kShown ? std::string(text) : std::string(text.substr(0, kShown)) + "...";
}

std::string quoted_field(std::string_view name) { return "\"" + shown_text(name) + "\""; }

JsonRead parse_json_strict(std::string_view text, json &out, std::string &error, const JsonFieldKey &same_field) {
    out = nullptr;
    std::vector<Frame> frames;
    size_t fields = 0, repeated_at = 0;
    std::string repeated, first_as;
    const json::parser_callback_t track = [&](int, json::parse_event_t event, json &parsed) {
        switch (event) {
        case json::parse_event_t::object_start:
        case json::parse_event_t::array_start: {
            Frame f;
            f.object = event == json::parse_event_t::object_start;
            if (!frames.empty()) f.name = frames.back().object ? frames.back().last : frames.back().name;
            frames.push_back(std::move(f));
            break;
        }
        case json::parse_event_t::object_end:
        case json::parse_event_t::array_end:
            if (!frames.empty()) frames.pop_back();
            break;
        case json::parse_event_t::key: {
            ++fields;
            if (frames.empty() || !parsed.is_string()) break;
            Frame &f = frames.back();
            f.last = parsed.get<std::string>();
            const std::string key = same_field ? same_field(f.name, f.last) : f.last;
            const auto [it, fresh] = f.keys.emplace(key, f.last);
            if (!fresh && repeated_at == 0) {
                repeated_at = fields;
                repeated = quoted_field(f.last) + (f.name.empty() ? "" : " in " + quoted_field(f.name));
                if (it->second != f.last) first_as = it->second;
            }
            break;
        }
        case json::parse_event_t::value: break;
        }
        return true;
    };
    json parsed;
    try {
        parsed = json::parse(text.begin(), text.end(), track);
    } catch (const json::exception &e) {  // a syntax error, or a number past what a double holds (1E540)
        error = e.what();
        return JsonRead::kNotJson;
    }
    if (repeated_at != 0) {
        error = repeated + " is given twice (line " + std::to_string(line_of_field(text, repeated_at)) + ")";
        if (!first_as.empty()) error.insert(error.size() - 1, "; the same field as " + quoted_field(first_as));
        return JsonRead::kFieldTwice;
    }
    out = std::move(parsed);
    return JsonRead::kOk;
}

}  // namespace cardwork
