#include "audit_card.h"

#include <cstdio>

#include "card_pages.h"

namespace cardwork {
namespace {

std::string page_text(unsigned page) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "reading page 0x%02X", page);
    return buf;
}

}  // namespace

AuditRun audit_card(ReaderInstance r, const std::vector<NamedKey> &user_keys) {
    AuditRun run;
    AuditFacts &f = run.facts;
    const CardPages open = read_card_pages(r, false);
    if (open.status != ULC_OK) {
        run.status = open.status;
        run.failed = page_text(open.failed_page);
        return run;
    }
    f.memory = open.memory;
    f.known = open.known;
    f.first_refused = open.first_refused;

    // Pages 0 and 1, which no AUTH0 protects, give the UID that master keys derive from.
    uint8_t uid[7];
    card_layout::uid_from_pages(open.memory.data(), uid);
    std::vector<NamedKey> keys = default_keys();
    for (const NamedKey &k : keys_for_card(user_keys, uid)) {
        if (const NamedKey *same = find_up_to_parity(keys, k.key); same != nullptr) {
            // Authenticating with it again would tell nothing new.
            if (!same->user) f.user_keys_like_defaults.push_back({k.name, same->name, false});
            continue;
        }
        keys.push_back(k);
    }
    const NamedKey *opened = nullptr;
    for (const NamedKey &k : keys) {
        ++f.keys_tried;
        const Status s = ZELTAx_MifUlC_Authenticate(r, k.key.data());
        if (s == ULC_OK) {
            opened = &k;
            break;
        }
        if (!is_refusal(s)) {
            run.status = s;
            run.failed = "trying " + k.name;
            return run;
        }
    }
    if (opened == nullptr) return run;
    f.opened_by = opened->name;
    f.opened_by_user = opened->user;
    for (AuditFacts::SameAsDefault &d : f.user_keys_like_defaults) d.opens = d.default_key == opened->name;
    if (open.all()) return run;
    const CardPages keyed = read_card_pages(r, true);
    if (keyed.status != ULC_OK) {
        run.status = keyed.status;
        run.failed = page_text(keyed.failed_page) + " with " + opened->name;
        return run;
    }
    f.memory = keyed.memory;
    f.known = keyed.known;
    return run;
}

}  // namespace cardwork
