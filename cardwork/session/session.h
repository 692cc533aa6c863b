// A card session as every job sees it: the pages read with one rule for the card's roll-over
// and its refusals, the UID, the protection written in the one safe order, and what counts as a
// refusal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "card_map.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

// The pages as ulc read them (0x00-0x2B) and, for each page, the status of the READ that gave
// it or was refused. (The card's memory itself, as an image holds it, is card_layout::Memory.)
struct PagesRead {
    std::array<std::array<uint8_t, 4>, kPageCount> pages{};
    std::array<bool, kPageCount> readable{};
    std::array<Status, kPageCount> status{};
    // The last READ was refused and the card answers nothing until it is selected again
    // (which an authentication does first).
    bool card_silent = false;
    // How far read_memory_to has gone: the first page not yet asked for, and whether a refusal
    // without a key ended the reading (nothing more is asked).
    unsigned asked = 0;
    bool ended = false;
    bool have(uint8_t p) const { return readable[p]; }
    const uint8_t *page(uint8_t p) const { return pages[p].data(); }
    // SN0..SN6 out of pages 0 and 1 (the check bytes are not part of it).
    void uid(uint8_t out[7]) const {
        const uint8_t first[8] = {pages[0][0], pages[0][1], pages[0][2], pages[0][3],
                                  pages[1][0], pages[1][1], pages[1][2], pages[1][3]};
        card_layout::uid_from_pages(first, out);
    }
};

// Reads pages 0x00-0x2B four at a time, page by page only around a refusal. Without `key`,
// the first refusal ends the reading: the card protects every page from there on (AUTH0).
// With `key`, a refused page costs only itself; the card is authenticated again after each
// refusal, since the re-selection it needs ends any authentication. Without, the card is left
// silent after the last refusal (see PagesRead::card_silent), so that no selection is spent on a
// card that the caller authenticates next or leaves.
// `wanted`: bit p for page p. A READ of four pages is sent only when one of its pages is wanted
// (a job that needs a few pages pays for those alone), pages 0-3 always without a key (the
// roll-over rule compares with them); a page no READ covered is not readable, status ULC_OK.
inline constexpr uint64_t kEveryPage = (uint64_t{1} << (kLastReadable + 1)) - 1;
PagesRead read_memory(ReaderInstance r, const std::optional<Key> &key, uint64_t wanted = kEveryPage);
// The same reading, only as far as a caller needs: reads on in `m` (a fresh PagesRead starts at
// page 0) from the first page not yet asked for up to `last`, four pages a READ, with the same
// rules; the last READ's pages are checked for a roll-over as the card's last READ is, since no
// READ after it vouches for them. read_memory is this from a fresh PagesRead to 0x2B. Reading
// on after page 0 is what makes the roll-over rule work: it compares pages with pages 0 and 1.
void read_memory_to(ReaderInstance r, const std::optional<Key> &key, PagesRead &m, unsigned last);

// ULC_OK without a key.
Status authenticate_if(ReaderInstance r, const std::optional<Key> &key);
// The card's UID, SN0..SN6, from pages 0 and 1 (which no AUTH0 protects); the check bytes are
// not part of it. `uid` is written only when the READ succeeds.
Status read_uid(ReaderInstance r, uint8_t uid[7]);

// A UID such as a new card has: manufacturer 04 (NXP) and six random bytes, uid3 never the cascade
// tag 88 (which ISO/IEC 14443-3 keeps out of a double-size UID's second level); the check bytes
// follow from it (card_layout::bcc0, bcc1). Every call gives another one, so that cards made one
// after another do not share a UID.
void random_uid(uint8_t uid[7]);

// True for the statuses with which a card refuses a READ or an authentication (a NAK, a proof
// refused): anything else means the card or the reader failed.
bool is_refusal(Status s);

// Writes AUTH1 then AUTH0, keeping the three bytes after each (reserved by the card) as they were.
// `config`: pages 0x2A and 0x2B as the caller has just read them (16 bytes of the READ at 0x2A),
// which saves reading them again.
Status write_protection(ReaderInstance r, uint8_t auth0, uint8_t auth1, const uint8_t *config = nullptr);

// The page that READ returns at offset i from `page`: the card rolls over after 0x2B.
unsigned rolled_page(unsigned page, unsigned i);

}  // namespace cardwork
