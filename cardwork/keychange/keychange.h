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

#include "candidates.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

// Where the card was during the change: CardPresence (candidates.h).
struct KeyChangeResult : CardPresence {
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
