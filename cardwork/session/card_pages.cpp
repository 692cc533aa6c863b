#include "card_pages.h"

#include <cstring>

#include "session.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

using card_layout::kLastReadable;

// Pages `first` .. `last` one READ each, keeping the first page of each answer. Stops at the
// first refusal, which it records; the card is then selected again.
bool read_one_by_one(ReaderInstance r, CardPages &out, unsigned first, unsigned last) {
    for (unsigned p = first; p <= last; ++p) {
        uint8_t data[16];
        const Status s = ZELTAx_MifUlC_Read(r, static_cast<uint8_t>(p), data);
        if (s == ULC_OK) {
            std::memcpy(out.memory.data() + card_layout::at(static_cast<uint8_t>(p)), data, 4);
            out.known[p] = true;
            continue;
        }
        if (!is_refusal(s)) {
            out.status = s;
            out.failed_page = static_cast<uint8_t>(p);
            return false;
        }
        out.first_refused = static_cast<uint8_t>(p);
        ZELTAx_A_SelectAgain(r, 0, 0);  // a refused READ leaves the card silent until then
        return false;
    }
    return true;
}

}  // namespace

bool CardPages::all() const {
    for (unsigned p = 0; p <= kLastReadable; ++p) {
        if (!known[p]) return false;
    }
    return true;
}

CardPages read_card_pages(ReaderInstance r, bool authenticated) {
    CardPages out;
    for (unsigned first = 0; first <= kLastReadable; first += 4) {
        // Without a key, a READ that reaches AUTH0 rolls over instead of being refused: the last
        // four pages, past which no READ could show it, are read one by one.
        if (!authenticated && first + 4 > kLastReadable) {
            read_one_by_one(r, out, first, kLastReadable);
            return out;
        }
        uint8_t data[16];
        const Status s = ZELTAx_MifUlC_Read(r, static_cast<uint8_t>(first), data);
        if (s == ULC_OK) {
            std::memcpy(out.memory.data() + card_layout::at(static_cast<uint8_t>(first)), data, 16);
            for (unsigned i = 0; i < 4; ++i) out.known[first + i] = true;
            continue;
        }
        if (authenticated || !is_refusal(s)) {
            out.status = s;
            out.failed_page = static_cast<uint8_t>(first);
            return out;
        }
        // AUTH0 lies after first - 4 (that READ was served) and at most at `first`.
        ZELTAx_A_SelectAgain(r, 0, 0);
        if (first == 0) {
            out.first_refused = 0;
            return out;
        }
        for (unsigned p = first - 3; p <= kLastReadable; ++p) out.known[p] = false;
        std::memset(out.memory.data() + card_layout::at(static_cast<uint8_t>(first - 3)), 0,
                    card_layout::at(card_layout::kPageKey) - card_layout::at(static_cast<uint8_t>(first - 3)));
        if (read_one_by_one(r, out, first - 3, first - 1)) out.first_refused = static_cast<uint8_t>(first);
        return out;
    }
    return out;
}

}  // namespace cardwork
