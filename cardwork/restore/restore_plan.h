// The plan of a restore: which pages to write, in which order, to put a card in a dump's state,
// what of it cannot be undone, and what no write can do. A pure function of the card's memory
// and the dump's; restore_card.h reads the card and carries the plan out.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "card_layout.h"

namespace cardwork {

enum class PlanStepKind {
    kData,     // a user page, 0x04-0x27
    kAuth1,    // page 0x2B
    kAuth0,    // page 0x2A
    kKey,      // the key pages, through the resumable key change (only with --new-key)
    kCounter,  // page 0x29: sets the counter once, then adds at most 15 a write
    kOtp,      // page 0x03
    kLock,     // page 0x28 (lock bytes 2-3) or 0x02 (lock bytes 0-1)
};

struct PlanStep {
    PlanStepKind kind;
    uint8_t page;
    std::array<uint8_t, 4> data;  // what is written (not used for kKey)
    std::string what;             // "page 0x05: 48 65 6C 6C -> 00 00 00 00"
    std::string irreversible;     // what it sets for good; empty when it can be undone
    // Why it may shut the owner out though it can be undone with the key (protection with a key
    // that no one proved); empty when it cannot. Such a step, as an irreversible one, needs --force.
    std::string unproven_key;
};

struct RestorePlan {
    // In the order they are carried out: data pages, then AUTH1 and AUTH0, then the key, then
    // the counter, the OTP and the lock bits, which would freeze what comes after them.
    std::vector<PlanStep> steps;
    // What the dump holds that no write can give this card (the UID, a counter below the
    // card's, bits that are set for good on the card, pages locked on it); the rest is restored.
    std::vector<std::string> cannot;
    // Why the plan cannot be carried out at all (then nothing is written).
    std::vector<std::string> blocked;
    bool irreversible() const;
    bool needs_force() const;  // irreversible, or a step with an unproven key
    bool empty() const { return steps.empty(); }
};

struct PlanInput {
    card_layout::Memory card{};  // the card's pages 0x00-0x2B as read
    card_layout::Memory dump{};  // the dump's
    bool authenticated = false;  // the card's key is known and in use (proven: it opened the card)
    bool change_key = false;     // --new-key, and the card does not hold it yet
};

RestorePlan make_restore_plan(const PlanInput &in);

// The number of WRITE commands the plan sends (the key change counts its four pages).
size_t plan_writes(const RestorePlan &plan);

}  // namespace cardwork
