#include "output.h"

#include <cstdio>
#include <cstring>

namespace ulc_tool {

std::string text_bytes(const uint8_t *p, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? static_cast<char>(p[i]) : '.';
    return s;
}

// Expects rising page numbers without duplicates: 4, 5, 8 gives 4-5 and 8, but 4, 4 would give two
// ranges, since a range grows just when the next page is its last plus one.
std::vector<PageRange> ranges_of(const std::vector<unsigned> &pages) {
    std::vector<PageRange> ranges;
    for (const unsigned p : pages) {
        if (!ranges.empty() && ranges.back().last + 1u == p) {
            ranges.back().last = static_cast<uint8_t>(p);
        } else {
            ranges.push_back(PageRange{static_cast<uint8_t>(p), static_cast<uint8_t>(p)});
        }
    }
    return ranges;
}

Json ranges_json(const std::vector<PageRange> &ranges) {
    Json list = Json::array();
    for (const PageRange &r : ranges) list.push_back({{"first", r.first}, {"last", r.last}});
    return list;
}

void print_json(const Json &j) {
    // Text from the card is not always UTF-8; replace what is not rather than stop.
    std::printf("%s\n", j.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
}

void print_memory_table(const PagesRead &m, const char *indent, bool compact) {
    std::printf("%sPage  Bytes        Text  Holds\n", indent);
    for (unsigned p = 0; p < kPageCount; ++p) {
        const uint8_t page = static_cast<uint8_t>(p);
        // The first user page is printed in full, so a folded run has a line above it to be the
        // same as.
        if (compact && p > kFirstUserPage && p <= kLastUserPage && m.have(page) && m.have(page - 1) &&
            std::memcmp(m.page(page), m.page(page - 1), 4) == 0) {
            unsigned last = p;
            while (last + 1 <= kLastUserPage && m.have(static_cast<uint8_t>(last + 1)) &&
                   std::memcmp(m.page(static_cast<uint8_t>(last + 1)), m.page(page), 4) == 0) {
                ++last;
            }
            std::printf("%s...   (pages %s-%s the same)\n", indent, page_hex(p).c_str(), page_hex(last).c_str());
            // The loop's own increment then moves on to the first page after the run.
            p = last;
            continue;
        }
        if (m.have(page)) {
            std::printf("%s%s  %s  %s  %s\n", indent, page_hex(p).c_str(), hex_bytes(m.page(page), 4).c_str(),
                        text_bytes(m.page(page), 4).c_str(), page_role(page));
        } else {
            // Pages past kLastReadable get no note, because a key would not make them readable.
            std::printf("%s%s  -- -- -- --  ....  %s%s\n", indent, page_hex(p).c_str(), page_role(page),
                        p > kLastReadable ? "" : " (not readable now)");
        }
    }
}

}  // namespace ulc_tool
