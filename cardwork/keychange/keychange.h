// Changing a card's key without losing track of it.
//
// ZELTAx_MifUlC_ChangeKey writes the four key pages one by one and stops at the first that
// fails, without saying which: the card may then hold a key made of new and old pages. The
// safe change verifies the new key, and when the write or the check fails it tries every key
// that a write cut short can leave, so that the user learns which key the card now holds. The
// same search runs when the current key is refused, so that running the same change again
// finishes one that was cut short, in this process or in one that was killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

struct KeyChangeResult {
    // Authentication with the key the card held at the start, before anything is written: with
    // `current`, or when that was refused, with the candidate found (the status stays that of
    // `current` when none was).
    Status auth_status = ULC_OK;
    Status write_status = ULC_OK;   // ZELTAx_MifUlC_ChangeKey
    std::string write_reason;       // the driver's reason when the write failed (see driver_reason)
    Status verify_status = ULC_OK;  // authentication with the new key after re-selection
    // The key the card held at the start: kOld, or the candidate that a change cut short left
    // (kNew: the change had been made, nothing is written). kNone when the card accepted none.
    KeyState found = KeyState::kOld;
    KeyState holds = KeyState::kUnchecked;  // the key the card holds at the end
    // The card left the reader's field during the change (ZELTACORE_ERR_CARD_REMOVED); it was
    // waited for, with a bound, before the search. `card_away`: it did not come back in time, so
    // what it holds was not asked.
    bool card_left = false;
    bool card_away = false;
    // What came back was another card (the driver's ZELTACORE_ERR_OTHER_CARD, or another UID when
    // read again): nothing more was sent to it, and the change stopped. `other_uid` when read.
    bool other_card = false;
    bool other_uid_known = false;
    uint8_t other_uid[7] = {};
    // The card the change started on, when the caller gave its UID.
    bool uid_known = false;
    uint8_t uid[7] = {};
    bool write_tried = false;  // ZELTAx_MifUlC_ChangeKey was called: key pages may have changed
    // Done when the card authenticates with the new key at the end, even if the answer to a
    // write or the first check was lost on the way (the card pulled after the last key page).
    bool ok() const { return auth_status == ULC_OK && holds == KeyState::kNew; }
    bool already_done() const { return ok() && found == KeyState::kNew; }
};

// Authenticates with `current` (the card may demand it before the key pages can be written),
// writes `next`, then authenticates with it (which re-selects the card, so the new key is in
// effect). When `current` is refused, the other candidates are tried first (new, then the
// mixed ones): a card that already holds `next` is left alone, one that holds a mixed key is
// authenticated with it and the change is finished. On a failed write or check, tries the
// candidates (new, old, then the mixed ones) and reports the one the card accepted in `holds`.
// The card is left authenticated with the key it holds when one was found.
// A card that leaves the field (a PC/SC reader's ZELTACORE_ERR_CARD_REMOVED) is waited for, at
// most kCardReturnWaitMs, and then asked what it holds.
// `uid`, when given, is the UID of the card the change starts on (7 bytes): before every retry
// after the card left, the UID is read again, and another card stops the change before anything
// is written to it (as the driver's ZELTACORE_ERR_OTHER_CARD does).
inline constexpr int kCardReturnWaitMs = 5000;
KeyChangeResult safe_change_key(ReaderInstance reader, const Key &current, const Key &next,
                                const uint8_t *uid = nullptr);

// What a key change tells the user: lines for standard output on success, for standard error
// otherwise (each without the "ulc COMMAND: " its caller puts in front). Never key bytes.
struct KeyChangeReport {
    bool ok = false;
    std::vector<std::string> out;
    std::vector<std::string> err;
};
KeyChangeReport describe_key_change(const KeyChangeResult &result);

// Added to a refused authentication: how to finish a change that was cut short.
const char *key_refused_hint();

}  // namespace cardwork
