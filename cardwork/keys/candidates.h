// The keys a card may hold while a change from one key to another is under way, and the one order
// in which they are tried.
//
// ZELTAx_MifUlC_ChangeKey writes the four key pages one by one and stops at the first that fails,
// without saying which: a card pulled or a process killed part-way leaves the old key, the new
// one or a mix of the two. Whoever opens such a card (the key change, NDEF protection,
// personalising) tries the same candidates in the same order, and waits the same way for a card
// that left the reader's field.
#pragma once

#include <cstdint>

#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

// The keys a cut-short write can leave: the first `n` of the key pages 0x2C..0x2F new, the rest old.
enum class KeyState : int {
    kOld = 0,         // no page new
    kNewPage2C = 1,   // page 0x2C new, 0x2D..0x2F old
    kNewK1 = 2,       // pages 0x2C, 0x2D new: new K1 with old K2
    kNewK1Page2E = 3, // pages 0x2C..0x2E new: new K1, K2 half new (page 0x2E), half old (0x2F)
    kNew = 4,         // all four pages new
    kNone = 5,        // the card accepted none of these keys
    kUnchecked = 6,   // nothing was written: the card accepted no candidate before the write
};

// A sentence fragment naming the key, never its bytes: "the new key", "new K1 with old K2".
const char *describe_key_state(KeyState state);

// The candidate key for `state` (kOld .. kNew): the first n key pages from `next`, the rest from `current`.
Key candidate_key(const Key &current, const Key &next, KeyState state);

// A mix of the two keys, left by a change cut short.
bool is_mixed(KeyState state);

// Where the card was while keys were tried.
struct CardPresence {
    // The card left the reader's field (ZELTACORE_ERR_CARD_REMOVED); it was waited for, with a
    // bound. `card_away`: it did not come back in time, so what it holds was not asked.
    bool card_left = false;
    bool card_away = false;
    // What came back was another card (the driver's ZELTACORE_ERR_OTHER_CARD, or another UID when
    // read again): nothing more was sent to it. `other_uid` when read.
    bool other_card = false;
    bool other_uid_known = false;
    uint8_t other_uid[7] = {};
    // The card the work started on, when the caller gave its UID.
    bool uid_known = false;
    uint8_t uid[7] = {};
    // Nothing more can be asked of the card the work started on.
    bool lost() const { return card_away || other_card; }
};

// How long a card that left the field is waited for.
inline constexpr int kCardReturnWaitMs = 5000;

// After a status ZELTACORE_ERR_CARD_REMOVED: waits for the card, at most kCardReturnWaitMs, and
// reads its UID again when `p` knows it. False, with the status in `s`, when it stayed away or
// another card came.
bool card_back(ReaderInstance r, CardPresence &p, Status &s);

// Authenticates with `key`; a card that left the field is waited for, its UID read again, and
// asked again only when it is the same card.
Status authenticate_present(ReaderInstance r, const Key &key, CardPresence &p);

// The one order: the key the card should hold (`current`), the other whole key (`next`), then
// the mixes in the order the pages are written. Authenticates with each until the card accepts
// one (it is then authenticated with it) and returns which; kNone when it accepts none, was lost,
// or failed otherwise than by refusing (no answer, a reader's error: `last` says which). A candidate
// equal to one asked already is not asked again; with `next` equal to `current` that is one try. `skip` is a candidate already tried. `last` gets the status of the last try.
KeyState authenticate_any(ReaderInstance r, const Key &current, const Key &next, CardPresence &p,
                          KeyState skip = KeyState::kNone, Status *last = nullptr);

}  // namespace cardwork
