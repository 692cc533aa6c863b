#include "candidates.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <thread>

#include "session.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

// Where the bytes of key page 0x2C + i come from in the key as applications pass it: each
// 8-byte half is stored byte-reversed, so page 0x2C holds key[7..4], 0x2D key[3..0],
// 0x2E key[15..12] and 0x2F key[11..8].
constexpr size_t kPageKeyOffset[4] = {4, 0, 12, 8};

// The one order, after the key the card should hold: the other whole key, by far the likelier,
// then the mixes in the order the pages are written.
constexpr KeyState kTryOrder[] = {KeyState::kOld, KeyState::kNew, KeyState::kNewK1, KeyState::kNewPage2C,
                                  KeyState::kNewK1Page2E};

// Waits, at most kCardReturnWaitMs, for a card that left the field to be selected again.
bool wait_for_card(ReaderInstance reader, CardPresence &p) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCardReturnWaitMs);
    for (;;) {
        const Status s = ZELTAx_A_SelectAgain(reader, 0, 0);
        if (s == ULC_OK) return true;
        if (s == ZELTACORE_ERR_OTHER_CARD) {
            p.other_card = true;
            return false;
        }
        // Only an absent card is worth waiting for; a reader or service gone stays gone.
        if (s != ZELTACORE_ERR_CARD_REMOVED && s != ZELTACORE_ERR_NO_CARD) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// False, and `p` marked, when the card in the field has another UID than the one the work
// started on (unknown: true). A failed read stops the retry with its status in `s`.
bool same_card(ReaderInstance reader, CardPresence &p, Status &s) {
    if (!p.uid_known) return true;
    uint8_t uid[7];
    s = read_uid(reader, uid);
    if (s != ULC_OK) return false;
    if (std::memcmp(uid, p.uid, sizeof uid) == 0) return true;
    p.other_card = true;
    p.other_uid_known = true;
    std::memcpy(p.other_uid, uid, sizeof uid);
    s = ZELTACORE_ERR_OTHER_CARD;
    return false;
}

}  // namespace

const char *describe_key_state(KeyState state) {
    switch (state) {
    case KeyState::kOld:
        return "the old key";
    case KeyState::kNewPage2C:
        return "a mixed key: page 0x2C new, pages 0x2D to 0x2F old (K1 half new, old K2)";
    case KeyState::kNewK1:
        return "a mixed key: new K1 with old K2 (pages 0x2C, 0x2D new; 0x2E, 0x2F old)";
    case KeyState::kNewK1Page2E:
        return "a mixed key: new K1, K2 half new (pages 0x2C to 0x2E new, 0x2F old)";
    case KeyState::kNew:
        return "the new key";
    case KeyState::kNone:
        return "none of the keys a cut-short write can leave";
    case KeyState::kUnchecked:
        return "the key it held before (nothing was written)";
    }
    return "an unknown key";
}

Key candidate_key(const Key &current, const Key &next, KeyState state) {
    Key k = current;
    const int new_pages = static_cast<int>(state);
    for (int page = 0; page < new_pages && page < 4; ++page) {
        std::memcpy(k.data() + kPageKeyOffset[page], next.data() + kPageKeyOffset[page], 4);
    }
    return k;
}

bool is_mixed(KeyState state) {
    return state == KeyState::kNewPage2C || state == KeyState::kNewK1 || state == KeyState::kNewK1Page2E;
}

bool card_back(ReaderInstance reader, CardPresence &p, Status &s) {
    p.card_left = true;
    if (!wait_for_card(reader, p)) {
        if (p.other_card) {
            s = ZELTACORE_ERR_OTHER_CARD;
        } else {
            p.card_away = true;
            s = ZELTACORE_ERR_CARD_REMOVED;
        }
        return false;
    }
    return same_card(reader, p, s);
}

Status authenticate_present(ReaderInstance reader, const Key &key, CardPresence &p) {
    if (p.lost()) return p.other_card ? ZELTACORE_ERR_OTHER_CARD : ZELTACORE_ERR_CARD_REMOVED;
    Status s = ZELTAx_MifUlC_Authenticate(reader, key.data());
    if (s == ZELTACORE_ERR_OTHER_CARD) p.other_card = true;
    if (s != ZELTACORE_ERR_CARD_REMOVED) return s;
    if (!card_back(reader, p, s)) return s;
    return ZELTAx_MifUlC_Authenticate(reader, key.data());
}

KeyState authenticate_any(ReaderInstance reader, const Key &current, const Key &next, CardPresence &p,
                          KeyState skip, Status *last) {
    Key tried[std::size(kTryOrder)];
    size_t n = 0;
    for (KeyState state : kTryOrder) {
        if (state == skip) continue;
        const Key candidate = candidate_key(current, next, state);
        // Candidates coincide when old and new keys share pages (or are one key): each is asked
        // once, under the first name it has.
        bool asked = false;
        for (size_t i = 0; i < n && !asked; ++i) asked = tried[i] == candidate;
        if (asked) continue;
        tried[n++] = candidate;
        const Status s = authenticate_present(reader, candidate, p);
        if (last != nullptr) *last = s;
        if (s == ULC_OK) return state;
        // Only a refusal says the card holds another key; a card that did not answer says nothing.
        if (p.lost() || !is_refusal(s)) break;
    }
    return KeyState::kNone;
}

}  // namespace cardwork
