// What the tool prints: bytes as hex and text, page numbers, page ranges, the memory table, JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "card_map.h"
#include "hex.h"
#include "reader.h"

namespace ulc_tool {

// JSON objects keep their fields in the order they are written.
using Json = nlohmann::ordered_json;

// Printable ASCII as itself, the rest as '.'.
std::string text_bytes(const uint8_t *p, size_t n);
// Runs of consecutive pages as ranges.
std::vector<PageRange> ranges_of(const std::vector<unsigned> &pages);
// [{"first":4,"last":5}, ...]
Json ranges_json(const std::vector<PageRange> &ranges);
// One line of JSON on stdout.
void print_json(const Json &j);

// The memory as a table of pages; `compact` folds a run of user pages equal to the one before.
void print_memory_table(const PagesRead &m, const char *indent, bool compact = false);

}  // namespace ulc_tool
