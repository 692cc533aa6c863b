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

// A field name from a file as messages quote it: in double quotes when it is short printable
// ASCII, else "a field of unprintable characters" (a file must not steer the terminal).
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
