#include "keychange.h"
#include "hex.h"

#include <cstring>

#include "card_layout.h"
#include "status_text.h"
#include "zeltacore_ex.h"

namespace cardwork {
namespace {

// Names a command that works whatever the card holds of the two keys: the search above.
constexpr const char *kRunAgain =
    "run the same change-key again (the same --key and --new-key): it finds the key the card holds and "
    "finishes the change";

}  // namespace

KeyChangeResult safe_change_key(ReaderInstance reader, const Key &current, const Key &next, const uint8_t *uid) {
    KeyChangeResult r;
    if (uid != nullptr) {
        r.uid_known = true;
        std::memcpy(r.uid, uid, sizeof r.uid);
    }
    r.auth_status = authenticate_present(reader, current, r);
    if (r.card_away || r.other_card) {
        r.found = KeyState::kNone;  // not asked: nothing is written to a card that is not there
        return r;
    }
    if (r.auth_status != ULC_OK) {
        // A change cut short (a card pulled from the field, a killed process) leaves the new key
        // or a mix of the two: with either, the same command can still finish it.
        r.found = authenticate_any(reader, current, next, r, KeyState::kOld);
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
    r.verify_status = authenticate_present(reader, next, r);
    // The new key authenticates: the card holds it, whatever became of the write's answers.
    if (r.verify_status == ULC_OK) {
        r.holds = KeyState::kNew;
        return r;
    }
    if (r.other_card) return r;  // what the first card holds cannot be asked
    // The check may have failed for a passing reason (the card moved), so the new key is tried
    // again with the rest. The pages are written in order over a key that was already a mix of
    // these two, so what the card holds now is one of the same candidates.
    r.holds = authenticate_any(reader, current, next, r);
    return r;
}

KeyChangeReport describe_key_change(const KeyChangeResult &r) {
    KeyChangeReport report;
    const std::string wait_text = std::to_string(kCardReturnWaitMs / 1000) + " s";
    if (r.other_card) {
        const std::string first = r.uid_known ? "the card this change-key started on (UID " + hex_bytes(r.uid, 7) + ")"
                                              : "the card this change-key started on";
        const std::string other = r.other_uid_known ? "another card (UID " + hex_bytes(r.other_uid, 7) + ")"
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
