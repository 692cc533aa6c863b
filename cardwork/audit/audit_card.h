// The audit on a card: READs and authentications only, nothing written.
#pragma once

#include <string>
#include <vector>

#include "audit.h"
#include "key_list.h"
#include "zelta_mifulc_ex.h"

namespace cardwork {

struct AuditRun {
    AuditFacts facts;
    Status status = ULC_OK;  // the card or the reader failed (not a refusal)
    std::string failed;      // what was being done then: "reading page 0x04", "trying the factory key"
};

// Reads what the card gives to anyone, then tries the built-in keys and `user_keys` (one
// authentication a key, each key up to parity once, the built-in ones first) until one opens the
// card, and then reads the rest with it. A master key among `user_keys` is tried as the key it
// derives for this card's UID.
AuditRun audit_card(ReaderInstance r, const std::vector<NamedKey> &user_keys);

}  // namespace cardwork
