// The restore on a card: read it, plan (restore_plan.h), and carry the plan out. Nothing is
// written before the whole plan is known.
#pragma once

#include <optional>
#include <string>

#include "dump_formats.h"
#include "keychange.h"
#include "restore_plan.h"
#include "secret.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

struct RestoreKeys {
    Key current;               // --key, or the factory key
    bool current_given = false;
    std::optional<Key> next;   // --new-key
};

struct RestorePrepared {
    Status status = ULC_OK;  // the card or the reader failed, or refused --key
    std::string failed;      // what was being done then
    // Set when the card refused to be read from this page on and no key opened it: `failed` then
    // says so in a sentence of its own, and the status is the refusal.
    std::optional<uint8_t> read_protected_from;
    // The key the card accepted: `current`, `next` (a key change already made) or a mix that a
    // key change cut short left; none when the card took no key and none was given.
    std::optional<Key> working;
    bool holds_next = false;
    PlanInput input;
    RestorePlan plan;
};

// Authenticates (with `current`; when refused and --new-key is given, with the new key or a mix
// of the two that a cut-short key change leaves), reads pages 0x00-0x2B and makes the plan.
// Sends no WRITE.
RestorePrepared prepare_restore(ReaderInstance r, const Dump &dump, const RestoreKeys &keys);

struct RestoreDone {
    size_t steps_done = 0;
    Status status = ULC_OK;  // the WRITE that failed
    std::string failed;      // the step that failed: its `what`
    std::optional<KeyChangeResult> key_change;  // when the plan changed the key
    bool ok() const { return status == ULC_OK && (!key_change || key_change->ok()); }
};

// Carries out the plan's steps in order and stops at the first that fails. The key step goes
// through the resumable key change, which leaves the card authenticated with the new key.
RestoreDone carry_out_restore(ReaderInstance r, const RestorePrepared &prepared, const RestoreKeys &keys);

}  // namespace cardwork
