// The one JSON parse of input files (dumps, recipes): a field given twice is refused, where a
// plain parse would keep the last one and so let a second "auth0" undo the first.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace cardwork {

// How a format compares two field names of one object: the key they stand for. `object` is the
// field the object sits in, or its array does ("" for the top level). Without one, names
// are compared as they are written.
using JsonFieldKey = std::function<std::string(std::string_view object, std::string_view name)>;

// Text from a file as a message quotes it: its first 64 bytes and "..." when it is longer, so a
// file cannot fill the screen. Control characters stay: whatever prints a message makes it safe
// for the terminal (terminal_text), once.
std::string shown_text(std::string_view text);
// A field name as messages quote it: shown_text in double quotes.
std::string quoted_field(std::string_view name);

enum class JsonRead {
    kOk,
    kNotJson,     // `error` holds the parser's reason
    kFieldTwice,  // a field whose key (see JsonFieldKey) appears twice in one object
};

// Parses `text` as one JSON document into `out`. On failure `error` has a one-line reason: the
// parser's own, or the repeated field with the line it is repeated on ("\"auth0\" is given twice
// (line 4)"); `out` is then null.
JsonRead parse_json_strict(std::string_view text, nlohmann::json &out, std::string &error,
                           const JsonFieldKey &same_field = nullptr);

}  // namespace cardwork
