// The audit of a card: findings, each with a severity and what to do, from what the card gave to
// anyone, what it gave with a key, and which key opened it. Pure functions; audit_card.h asks the
// card.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card_layout.h"

namespace cardwork {

enum class Severity { kInfo, kLow, kMedium, kHigh };
// "info", "low", "medium", "high"
const char *severity_name(Severity s);

struct Finding {
    std::string id;  // stable, for --json readers: "key.default", "auth0.config_open", ...
    Severity severity;
    std::string what;
    std::string advice;  // empty when nothing needs doing
};

// What the audit learned of the card.
struct AuditFacts {
    card_layout::Memory memory{};                       // pages as read; pages never read are zero
    std::array<bool, card_layout::kPageCount> known{};  // read, with or without a key
    // The first page that a READ without any key was refused at (reading protected from AUTH0
    // on), if any.
    std::optional<uint8_t> first_refused;
    size_t keys_tried = 0;
    // The key that opened the card, by name; empty when none did. `opened_by_user`: one of
    // --keys; `opened_by_default`: a published one.
    std::string opened_by;
    bool opened_by_user = false;
    // A key of the user's list equal up to parity to a published one: its name, the published
    // key's name, and whether it opened the card.
    struct SameAsDefault {
        std::string user_key;
        std::string default_key;
        bool opens = false;
    };
    std::vector<SameAsDefault> user_keys_like_defaults;
};

// The findings, the most severe first (and in a fixed order within a severity).
std::vector<Finding> audit_findings(const AuditFacts &facts);

// True when any finding is high.
bool any_high(const std::vector<Finding> &findings);

}  // namespace cardwork
