#include "keychange.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "card_layout.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

// Where the bytes of key page 0x2C + i come from in the key as applications pass it: each
// 8-byte half is stored byte-reversed, so page 0x2C holds key[7..4], 0x2D key[3..0],
// 0x2E key[15..12] and 0x2F key[11..8].
constexpr size_t kPageKeyOffset[4] = {4, 0, 12, 8};

// The order to try: the two whole keys first, as they are by far the likeliest.
constexpr KeyState kTryOrder[] = {KeyState::kNew, KeyState::kOld, KeyState::kNewK1, KeyState::kNewPage2C,
                                  KeyState::kNewK1Page2E};

// Waits, at most kCardReturnWaitMs, for a card that left the field to be selected again.
bool wait_for_card(ReaderInstance reader, KeyChangeResult &r) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCardReturnWaitMs);
    for (;;) {
        const Status s = ZELTAx_A_SelectAgain(reader, 0, 0);
        if (s == ULC_OK) return true;
        if (s == ZELTACORE_ERR_OTHER_CARD) {
            r.other_card = true;
            return false;
        }
        // Only an absent card is worth waiting for; a reader or service gone stays gone.
        if (s != ZELTACORE_ERR_CARD_REMOVED && s != ZELTACORE_ERR_NO_CARD) return false;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// False, and the result marked, when the card in the field has another UID than the one the
// change started on (unknown: true). A failed read stops the retry with its status in `s`.
bool same_card(ReaderInstance reader, KeyChangeResult &r, Status &s) {
    if (!r.uid_known) return true;
    uint8_t pages[16];
    s = ZELTAx_MifUlC_Read(reader, 0x00, pages);
    if (s != ULC_OK) return false;
    uint8_t uid[7];
    card_layout::uid_from_pages(pages, uid);
    if (std::memcmp(uid, r.uid, sizeof uid) == 0) return true;
    r.other_card = true;
    r.other_uid_known = true;
    std::memcpy(r.other_uid, uid, sizeof uid);
    s = ZELTACORE_ERR_OTHER_CARD;
    return false;
}

// After the card left the field: waits for it and reads its UID again; false (the status in `s`)
// when it stayed away or another card came.
bool card_back(ReaderInstance reader, KeyChangeResult &r, Status &s) {
    r.card_left = true;
    if (!wait_for_card(reader, r)) {
        if (r.other_card) {
            s = ZELTACORE_ERR_OTHER_CARD;
        } else {
            r.card_away = true;
            s = ZELTACORE_ERR_CARD_REMOVED;
        }
        return false;
    }
    return same_card(reader, r, s);
}

// Authenticates with `key`; a card that left the field is waited for, its UID read again, and
// asked again only when it is the same card.
Status authenticate(ReaderInstance reader, const Key &key, KeyChangeResult &r) {
    if (r.card_away || r.other_card) return r.other_card ? ZELTACORE_ERR_OTHER_CARD : ZELTACORE_ERR_CARD_REMOVED;
    Status s = ZELTAx_MifUlC_Authenticate(reader, key.data());
    if (s == ZELTACORE_ERR_OTHER_CARD) r.other_card = true;
    if (s != ZELTACORE_ERR_CARD_REMOVED) return s;
    if (!card_back(reader, r, s)) return s;
    return ZELTAx_MifUlC_Authenticate(reader, key.data());
}

// The first candidate in kTryOrder the card accepts (it is then authenticated with it), or kNone.
KeyState find_held_key(ReaderInstance reader, const Key &current, const Key &next, bool skip_old, KeyChangeResult &r) {
    for (KeyState state : kTryOrder) {
        if (skip_old && state == KeyState::kOld) continue;
        const Key candidate = candidate_key(current, next, state);
        // Candidates coincide when old and new keys share pages; the first name found is kept.
        if (authenticate(reader, candidate, r) == ULC_OK) return state;
        if (r.card_away || r.other_card) break;
    }
    return KeyState::kNone;
}

bool is_mixed(KeyState state) {
    return state == KeyState::kNewPage2C || state == KeyState::kNewK1 || state == KeyState::kNewK1Page2E;
}

// "04 E1 5C 22 9A 3B 80"
std::string uid_text(const uint8_t uid[7]) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 7; ++i) {
        if (i) out += ' ';
        out += digits[uid[i] >> 4];
        out += digits[uid[i] & 15];
    }
    return out;
}

// Names a command that works whatever the card holds of the two keys: the search above.
constexpr const char *kRunAgain =
    "run the same change-key again (the same --key and --new-key): it finds the key the card holds and "
    "finishes the change";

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

KeyChangeResult safe_change_key(ReaderInstance reader, const Key &current, const Key &next, const uint8_t *uid) {
    KeyChangeResult r;
    if (uid != nullptr) {
        r.uid_known = true;
        std::memcpy(r.uid, uid, sizeof r.uid);
    }
    r.auth_status = authenticate(reader, current, r);
    if (r.card_away || r.other_card) {
        r.found = KeyState::kNone;  // not asked: nothing is written to a card that is not there
        return r;
    }
    if (r.auth_status != ULC_OK) {
        // A change cut short (a card pulled from the field, a killed process) leaves the new key
        // or a mix of the two: with either, the same command can still finish it.
        r.found = find_held_key(reader, current, next, true, r);
        if (r.found == KeyState::kNone || r.other_card) {
            r.found = KeyState::kNone;
            return r;  // nothing written: the card keeps its key
        }
        r.auth_status = ULC_OK;
        if (r.found == KeyState::kNew) {
            r.holds = KeyState::kNew;
            return r;
        }
    }
    r.write_tried = true;
    r.write_status = ZELTAx_MifUlC_ChangeKey(reader, next.data());
    // Taken now: the search below makes exchanges of its own.
    if (r.write_status != ULC_OK) r.write_reason = driver_reason();
    if (r.write_status == ZELTACORE_ERR_CARD_REMOVED) {
        // Nothing more goes to the field before the card that came back is known to be this one.
        Status s = 0;
        if (!card_back(reader, r, s) && (r.other_card || r.card_away)) {
            r.verify_status = s;
            return r;
        }
    }
    // Authenticate re-selects first, and re-selection is what puts a written key in effect.
    r.verify_status = authenticate(reader, next, r);
    // The new key authenticates: the card holds it, whatever became of the write's answers.
    if (r.verify_status == ULC_OK) {
        r.holds = KeyState::kNew;
        return r;
    }
    if (r.other_card) return r;  // what the first card holds cannot be asked
    // The check may have failed for a passing reason (the card moved), so the new key is tried
    // again with the rest. The pages are written in order over a key that was already a mix of
    // these two, so what the card holds now is one of the same candidates.
    r.holds = find_held_key(reader, current, next, false, r);
    return r;
}

KeyChangeReport describe_key_change(const KeyChangeResult &r) {
    KeyChangeReport report;
    const std::string wait_text = std::to_string(kCardReturnWaitMs / 1000) + " s";
    if (r.other_card) {
        const std::string first = r.uid_known ? "the card this change-key started on (UID " + uid_text(r.uid) + ")"
                                              : "the card this change-key started on";
        const std::string other = r.other_uid_known ? "another card (UID " + uid_text(r.other_uid) + ")"
                                                    : "another card (another UID)";
        report.err.push_back("the card left the reader's field and " + other + " came back instead of " + first +
                             ": the change stopped, and nothing was written to the other card");
        if (!r.write_tried) {
            report.err.push_back("nothing was written to " + first + " either: it keeps its key; put it back and "
                                 "run the same change-key again");
        } else {
            report.err.push_back(first + " left while its key was being written, so what it holds is not known "
                                 "(the old key, the new one or a mix); put it back and " + kRunAgain);
        }
        return report;
    }
    if (r.card_away && r.found == KeyState::kNone) {
        report.err.push_back("the card left the reader's field before anything was written and did not come back "
                             "within " + wait_text + ": nothing was written; once the card is back, " + kRunAgain);
        return report;
    }
    if (r.found == KeyState::kNone) {
        report.err.push_back("the card refused the current key (--key); nothing was written: " +
                             describe_status(r.auth_status));
        report.err.push_back(
            "nor does it accept the new key (--new-key) or any mix of the two that a key change cut short can "
            "leave; if a change-key with other keys was cut short, run that one again with its own --key and "
            "--new-key");
        return report;
    }
    if (is_mixed(r.found)) {
        report.out.push_back(std::string("The card held ") + describe_key_state(r.found) +
                             ", left by a key change cut short; finishing the change.");
    }
    if (r.already_done()) {
        report.ok = true;
        report.out.push_back("The card already holds the new key (it authenticates with it): nothing was written.");
        return report;
    }
    if (r.ok()) {
        report.ok = true;
        if (r.write_status != ULC_OK) {
            report.out.push_back("The card did not answer every write of the key (" + describe_status(r.write_status) +
                                 "), but it authenticates with the new key.");
        } else if (r.verify_status != ULC_OK) {
            report.out.push_back("The first check of the new key failed (" + describe_status(r.verify_status) +
                                 "); the next one succeeded.");
        }
        report.out.push_back(
            "The card now holds the new key: it was written, the card re-selected, and the new key authenticated.");
        return report;
    }
    // The card image refused the change: running again helps only once that is mended.
    const bool image_refused = r.write_status == ZELTACORE_ERR_IO || r.write_status == ZELTACORE_ERR_READ_ONLY ||
                               r.write_status == ZELTACORE_ERR_IMAGE_OWNER;
    if (r.write_status == ZELTACORE_ERR_IO) {
        // The driver undoes only the page whose save failed: key pages written before it stay.
        report.err.push_back(std::string("writing the key failed: ") + std::to_string(r.write_status) + " " +
                             status_name(r.write_status) +
                             ": the card image could not be saved, so the key page being written was not changed, "
                             "but the key pages before it may have been; check the disk and the file's folder" +
                             (r.write_reason.empty() ? std::string() : " (" + r.write_reason + ")"));
    } else if (r.write_status != ULC_OK) {
        report.err.push_back("writing the key failed: " + describe_status(r.write_status, r.write_reason));
    } else {
        report.err.push_back("the key was written but the new key does not authenticate: " +
                             describe_status(r.verify_status));
    }
    if (r.card_away) {
        report.err.push_back("the card left the reader's field while its key was being written and did not come back "
                             "within " + wait_text + ", so what it holds is not known (the old key, the new one or a "
                             "mix); once the card is back, " + kRunAgain);
    } else if (r.card_left && r.holds != KeyState::kNone) {
        report.err.push_back("the card left the reader's field during the change and came back; it was asked which "
                             "key it holds");
    }
    if (r.card_away) {
        // Said above.
    } else if (r.holds == KeyState::kNone) {
        report.err.push_back(std::string("the card holds none of the keys a cut-short write can leave (old, new, or "
                                         "mixed); it may have left the field: put it back and ") +
                             kRunAgain);
    } else if (r.holds == KeyState::kNew) {
        report.err.push_back("the card now holds the new key (it authenticates with it)");
    } else if (r.holds == KeyState::kOld && image_refused) {
        // Nothing to finish, and the same run would meet the same refusal of the image.
        report.err.push_back("the card now holds the old key (it authenticates with it): nothing was changed");
    } else {
        report.err.push_back(std::string("the card now holds ") + describe_key_state(r.holds) +
                             " (it authenticates with it); " +
                             (image_refused ? "once the card image can be saved again, " : "to finish, ") + kRunAgain);
    }
    return report;
}

const char *key_refused_hint() {
    return "if a 'ulc change-key' on this card was cut short, the card may hold the new key or a mix of the old and "
           "the new: run that change-key again with the same --key and --new-key, which finds the key the card "
           "holds and finishes the change";
}

}  // namespace cardwork
