#include "keychange.h"

#include <cstring>

namespace ulc_tool {
namespace {

// Where the bytes of key page 0x2C + i come from in the key as applications pass it: each
// 8-byte half is stored byte-reversed, so page 0x2C holds key[7..4], 0x2D key[3..0],
// 0x2E key[15..12] and 0x2F key[11..8].
constexpr size_t kPageKeyOffset[4] = {4, 0, 12, 8};

// The order to try: the two whole keys first, as they are by far the likeliest.
constexpr KeyState kTryOrder[] = {KeyState::kNew, KeyState::kOld, KeyState::kNewK1, KeyState::kNewPage2C,
                                  KeyState::kNewK1Page2E};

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

KeyChangeResult safe_change_key(ReaderInstance reader, const Key &current, const Key &next) {
    KeyChangeResult r;
    r.auth_status = ZELTAx_MifUlC_Authenticate(reader, current.data());
    if (r.auth_status != ULC_OK) return r;  // nothing written: the card keeps its key
    r.write_status = ZELTAx_MifUlC_ChangeKey(reader, next.data());
    // Authenticate re-selects first, and re-selection is what puts a written key in effect.
    r.verify_status = ZELTAx_MifUlC_Authenticate(reader, next.data());
    if (r.write_status == ULC_OK && r.verify_status == ULC_OK) {
        r.holds = KeyState::kNew;
        return r;
    }
    // The check may have failed for a passing reason (the card moved), so the new key is tried
    // again with the rest.
    r.holds = KeyState::kNone;
    for (KeyState state : kTryOrder) {
        const Key candidate = candidate_key(current, next, state);
        // Candidates coincide when old and new keys share pages; the first name found is kept.
        if (ZELTAx_MifUlC_Authenticate(reader, candidate.data()) == ULC_OK) {
            r.holds = state;
            break;
        }
    }
    return r;
}

}  // namespace ulc_tool
