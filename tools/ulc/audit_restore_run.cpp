#include "audit_restore_run.h"

#include <cstdio>

#include "audit_card.h"
#include "audit_report.h"
#include "bounded_file.h"
#include "status_text.h"

namespace ulc_tool {
namespace {

constexpr int kOk = 0, kCard = 1, kUsage = 2;

}  // namespace

int audit_on(ReaderInstance r, const std::string &reader_name, const std::vector<NamedKey> &user_keys, bool json,
             bool strict) {
    const AuditRun run = audit_card(r, user_keys);
    if (run.status != ULC_OK) {
        std::fprintf(stderr, "ulc audit: %s failed: %s\n", run.failed.c_str(), describe_status(run.status).c_str());
        return kCard;
    }
    const std::vector<Finding> findings = audit_findings(run.facts);
    if (json) {
        std::printf("%s\n", audit_json(reader_name, run.facts, findings).c_str());
    } else {
        for (const std::string &line : audit_text(run.facts, findings)) std::printf("%s\n", line.c_str());
    }
    return strict && any_high(findings) ? kCard : kOk;
}

bool load_dump(const std::string &path, Dump &dump) {
    std::string bytes, error;
    if (!read_bounded_file(path, kMaxDumpBytes, "dump", bytes, error)) {
        std::fprintf(stderr, "ulc restore: %s\n", error.c_str());
        return false;
    }
    if (!parse_dump(bytes, dump, error)) {
        std::fprintf(stderr, "ulc restore: '%s' is refused: %s; nothing was sent to the card\n", path.c_str(),
                     error.c_str());
        return false;
    }
    return true;
}

int restore_on(ReaderInstance r, const Dump &dump, const RestoreKeys &keys, const RestoreOptions &options) {
    const RestorePrepared p = prepare_restore(r, dump, keys);
    if (p.status != ULC_OK) {
        std::fprintf(stderr, "ulc restore: %s failed: %s; nothing was written\n", p.failed.c_str(),
                     describe_status(p.status).c_str());
        if (keys.current_given) std::fprintf(stderr, "ulc restore: %s\n", key_refused_hint());
        return kCard;
    }
    for (const std::string &line : plan_text(dump, p)) std::printf("%s\n", line.c_str());
    if (!p.plan.blocked.empty()) {
        std::fprintf(stderr, "ulc restore: the plan cannot be carried out (see 'Blocked'); nothing was written\n");
        return kCard;
    }
    if (options.dry_run) {
        std::printf("Dry run: nothing was written%s.\n",
                    p.plan.irreversible() && !options.force ? " (the irreversible steps would need --force)" : "");
        return kOk;
    }
    if (p.plan.empty()) return kOk;
    if (p.plan.irreversible() && !options.force) {
        std::fprintf(stderr, "ulc restore: the plan holds changes that can never be undone (marked irreversible); "
                             "add --force to make them; nothing was written\n");
        return kUsage;
    }
    const RestoreDone done = carry_out_restore(r, p, keys);
    if (done.key_change) {
        const KeyChangeReport report = describe_key_change(*done.key_change);
        for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
        for (const std::string &line : report.err) std::fprintf(stderr, "ulc restore: %s\n", line.c_str());
    }
    if (!done.ok()) {
        std::fprintf(stderr, "ulc restore: step %zu (%s) failed%s; steps 1 to %zu were done. Run the same restore "
                             "again: it writes what still differs.\n",
                     done.steps_done + 1, done.failed.c_str(),
                     done.status != ULC_OK ? (": " + describe_status(done.status)).c_str() : "", done.steps_done);
        return kCard;
    }
    std::printf("Restored: %zu steps done%s.\n", done.steps_done,
                p.plan.cannot.empty() ? "; the card holds what the dump holds" : "; the card holds the dump's state but what the plan says it cannot do");
    return kOk;
}

}  // namespace ulc_tool
