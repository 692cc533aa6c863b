#include "restore_card.h"

#include <cstdio>

#include "candidates.h"
#include "card_pages.h"
#include "zeltacore_ex.h"

namespace cardwork {

RestorePrepared prepare_restore(ReaderInstance r, const Dump &dump, const RestoreKeys &keys) {
    RestorePrepared p;
    Status s = ULC_OK;
    // The keys' one order: the card's key, then, for a restore (or change-key) cut short after the
    // key change, the new key or a mix of the two. Without a new key only the card's is tried.
    CardPresence presence;
    const Key &next = keys.next ? *keys.next : keys.current;
    const KeyState held = authenticate_any(r, keys.current, next, presence, KeyState::kNone, &s);
    if (held != KeyState::kNone) {
        p.working = candidate_key(keys.current, next, held);
        p.holds_next = keys.next && held == KeyState::kNew;
    } else if (!is_refusal(s)) {
        p.status = s;
        p.failed = "authenticating";
        return p;
    }
    if (!p.working) {
        if (keys.current_given) {
            p.status = s;
            p.failed = keys.next ? "authenticating with --key (nor does the card take --new-key)" : "authenticating with --key";
            return p;
        }
        ZELTAx_A_SelectAgain(r, 0, 0);  // a refused authentication leaves the card silent
    }
    const CardPages pages = read_card_pages(r, p.working.has_value());
    if (pages.status != ULC_OK || !pages.all()) {
        char what[160];
        if (pages.status != ULC_OK) {
            std::snprintf(what, sizeof what, "reading page 0x%02X", pages.failed_page);
            p.status = pages.status;
        } else {
            p.read_protected_from = pages.first_refused.value_or(0);
            std::snprintf(what, sizeof what,
                          "pages 0x%02X and up cannot be read: they are read-protected and %s",
                          *p.read_protected_from,
                          keys.next ? "neither the factory key nor --new-key opens the card" : "the factory key does not open the card");
            p.status = ZELTACORE_NAK;
        }
        p.failed = what;
        return p;
    }
    p.input.card = pages.memory;
    p.input.dump = dump.memory;
    p.input.authenticated = p.working.has_value();
    p.input.change_key = keys.next.has_value() && !p.holds_next;
    p.plan = make_restore_plan(p.input);
    return p;
}

RestoreDone carry_out_restore(ReaderInstance r, const RestorePrepared &prepared, const RestoreKeys &keys) {
    RestoreDone done;
    // Reading left the card authenticated, or (a refused READ) needing selection.
    if (prepared.working) {
        done.status = ZELTAx_MifUlC_Authenticate(r, prepared.working->data());
        if (done.status != ULC_OK) {
            done.failed = "authenticating before the first write";
            return done;
        }
    }
    for (const PlanStep &step : prepared.plan.steps) {
        if (step.kind == PlanStepKind::kKey) {
            done.key_change = safe_change_key(r, keys.current, *keys.next);
            if (!done.key_change->ok()) {
                done.failed = step.what;
                return done;
            }
        } else {
            done.status = ZELTAx_MifUlC_Write4(r, step.page, step.data.data());
            if (done.status != ULC_OK) {
                done.failed = step.what;
                return done;
            }
        }
        ++done.steps_done;
    }
    return done;
}

}  // namespace cardwork
