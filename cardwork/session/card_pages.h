// Reading the card's readable pages for the audit and the restore: all of them with the card
// authenticated, or what it gives to anyone, with the first page it refuses.
#pragma once

#include <array>
#include <optional>

#include "card_layout.h"
#include "session.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

struct CardPages {
    card_layout::Memory memory{};                       // pages not read stay zero
    std::array<bool, card_layout::kPageCount> known{};  // pages 0x00-0x2B that were read
    std::optional<uint8_t> first_refused;               // without a key: AUTH0, when reading is protected
    Status status = ULC_OK;                             // a READ that failed otherwise than by a refusal
    uint8_t failed_page = 0;
    bool all() const;  // pages 0x00-0x2B all read
};

// The session's read_memory, as the audit and the restore want it. `authenticated`: every page
// must come (a refusal is a failure). Otherwise the first refusal ends the reading and is recorded.
// The card is selected again after a refusal, so that it answers.
CardPages read_card_pages(ReaderInstance r, bool authenticated);

}  // namespace cardwork
