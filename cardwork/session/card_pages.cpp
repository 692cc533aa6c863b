#include "card_pages.h"

#include <cstring>

#include "zeltacore_ex.h"

namespace cardwork {

bool CardPages::all() const {
    for (unsigned p = 0; p <= card_layout::kLastReadable; ++p) {
        if (!known[p]) return false;
    }
    return true;
}

CardPages read_card_pages(ReaderInstance r, bool authenticated) {
    // The session's reader, with its one rule for the roll-over at AUTH0; no key to recover with,
    // so the first page refused ends the reading.
    const PagesRead m = read_memory(r, std::nullopt);
    CardPages out;
    for (unsigned p = 0; p <= card_layout::kLastReadable; ++p) {
        const auto page = static_cast<uint8_t>(p);
        if (m.have(page)) {
            std::memcpy(out.memory.data() + card_layout::at(page), m.page(page), 4);
            out.known[p] = true;
            continue;
        }
        if (authenticated || !is_refusal(m.status[p])) {
            out.status = m.status[p];
            out.failed_page = page;
        } else {
            out.first_refused = page;
        }
        break;
    }
    // A refused READ leaves the card silent until it is selected again.
    if (m.card_silent) ZELTAx_A_SelectAgain(r, 0, 0);
    return out;
}

}  // namespace cardwork
