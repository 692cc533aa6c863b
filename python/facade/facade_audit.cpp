// The audit for the Python package: `ulc audit --json`'s object, with the caller's keys (plain or
// div:) named by their place in the list it gave.
#include <string>
#include <vector>

#include "audit.h"
#include "audit_card.h"
#include "audit_report.h"
#include "facade.h"
#include "status_text.h"

extern "C" int16_t zelta_ulc_core_audit(ReaderInstance reader, const ZeltaUlcCoreKey *keys, size_t count,
                                        char *out, size_t out_size) {
    using namespace zelta_ulc_core;
    return guarded(out, out_size, [&]() -> int16_t {
        if (keys == nullptr && count != 0) return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "no keys", out, out_size);
        // What the card gives to anyone is read before any key: an authentication left from an
        // earlier call would show protected pages as open.
        if (const int16_t f = fresh_selection(reader, out, out_size); f != 0) return f;
        std::vector<cardwork::NamedKey> user_keys;
        user_keys.reserve(count);
        for (size_t i = 0; i < count; ++i) {
            cardwork::GivenKey given;
            if (!given_key(keys[i], given)) {
                return failure(ZELTA_ULC_CORE_ERR_ARGUMENT, "a key argument is malformed", out, out_size);
            }
            user_keys.push_back(cardwork::named_key(given, "keys[" + std::to_string(i) + "]"));
        }
        const cardwork::AuditRun run = cardwork::audit_card(reader, user_keys);
        if (run.status != ULC_OK) {
            return failure(run.status, run.failed + " failed: " + cardwork::describe_status(run.status), out, out_size);
        }
        const std::vector<cardwork::Finding> findings = cardwork::audit_findings(run.facts);
        return answer(0, Json::parse(cardwork::audit_json("", run.facts, findings)), out, out_size);
    });
}
