// The pages a recipe touches, as bit masks of page numbers, and what reading them costs: shared
// by one card's run and by the plan that --check prints, so that the plan counts what the run sends.
#pragma once

#include <cstdint>

#include "card_layout.h"
#include "recipe.h"

namespace cardwork::personalise_pages {

using card_layout::kLastReadable;
using card_layout::kPageAuth0;
using card_layout::kPageAuth1;
using card_layout::kPageDynLock;
using card_layout::kPageLock;
using card_layout::kPageOtp;

constexpr unsigned kPagesPerRead = 4;

constexpr uint64_t bit(unsigned page) { return uint64_t{1} << page; }
constexpr uint64_t kConfigPages = bit(kPageAuth0) | bit(kPageAuth1);
constexpr uint64_t kLockPages = bit(kPageLock) | bit(kPageOtp) | bit(kPageDynLock);
constexpr uint64_t kUidPages = bit(0) | bit(1);

inline uint64_t ndef_pages(const Recipe &recipe) {
    uint64_t m = 0;
    for (unsigned p = recipe.ndef_first_page(); p < recipe.ndef_end_page(); ++p) m |= bit(p);
    return m;
}
// The data and NDEF pages the recipe writes.
inline uint64_t written_pages(const Recipe &recipe) {
    uint64_t m = ndef_pages(recipe);
    for (const auto &[page, bytes] : recipe.pages) m |= bit(page);
    return m;
}

// The READs read_memory sends for `wanted`: one for every four pages that hold a wanted one.
inline unsigned reads_for(uint64_t wanted) {
    unsigned n = 0;
    for (unsigned first = 0; first <= kLastReadable; first += kPagesPerRead) n += ((wanted >> first) & 0xFu) != 0;
    return n;
}

}  // namespace cardwork::personalise_pages
