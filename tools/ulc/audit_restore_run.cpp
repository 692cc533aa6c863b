#include "audit_restore_run.h"

#include <algorithm>
#include <cstdio>

#include "audit_card.h"
#include "audit_report.h"
#include "bounded_file.h"
#include "status_text.h"
#include "terminal_text.h"

namespace ulc_tool {

int audit_on(const Args &a, ReaderInstance r, const std::vector<NamedKey> &user_keys, bool strict) {
    const AuditRun run = audit_card(r, user_keys);
    if (run.status != ULC_OK) return card_error(a.command, run.failed + " failed", run.status).exit_code();
    const std::vector<Finding> findings = audit_findings(run.facts);
    if (a.json) {
        std::printf("%s\n", audit_json(a.reader, run.facts, findings).c_str());
    } else {
        for (const std::string &line : audit_text(run.facts, findings)) std::printf("%s\n", terminal_text(line).c_str());
    }
    return strict && any_high(findings) ? kExitCard : kExitOk;
}

Step load_dump(const std::string &command, const std::string &path, Dump &dump) {
    std::string bytes, error;
    if (!read_bounded_file(path, kMaxDumpBytes, "dump", bytes, error)) return fail(command, error, kExitUsage);
    if (!parse_dump(bytes, dump, error)) {
        return fail(command, "'" + path + "' is refused: " + error + "; nothing was sent to the card", kExitUsage);
    }
    return Step::go_on();
}

int restore_on(const Args &a, ReaderInstance r, const Dump &dump, const RestoreKeys &keys,
               const RestoreOptions &options) {
    const RestorePrepared p = prepare_restore(r, dump, keys);
    if (p.read_protected_from) {
        // No READ failed: the card refused, so the plan cannot be made without its key.
        return fail(a.command, p.failed + "; nothing was written: give the card's key with --key", kExitCard, p.status)
            .exit_code();
    }
    if (p.status != ULC_OK) {
        const Step s = card_error(a.command, p.failed + " failed; nothing was written", p.status);
        if (keys.current_given) tell(a.command, key_refused_hint());
        return s.exit_code();
    }
    // A dump's own words (a Flipper file's fields) may be quoted: shown escaped.
    for (const std::string &line : plan_text(dump, p)) std::printf("%s\n", terminal_text(line).c_str());
    if (!p.plan.blocked.empty()) {
        return fail(a.command, "the plan cannot be carried out (see 'Blocked'); nothing was written", kExitCard)
            .exit_code();
    }
    const bool unproven = std::any_of(p.plan.steps.begin(), p.plan.steps.end(),
                                      [](const PlanStep &st) { return !st.unproven_key.empty(); });
    if (options.dry_run) {
        const char *would = !p.plan.needs_force() || options.force ? ""
                            : unproven ? " (the steps marked irreversible or 'needs --force' would need --force)"
                                       : " (the irreversible steps would need --force)";
        std::printf("Dry run: nothing was written%s.\n", would);
        return kExitOk;
    }
    if (p.plan.empty()) return kExitOk;
    if (p.plan.needs_force() && !options.force) {
        std::string what;
        if (p.plan.irreversible()) what = "changes that can never be undone (marked irreversible)";
        if (unproven) {
            what += std::string(what.empty() ? "" : " and ") +
                    "protection with a key that no one proved (marked 'needs --force')";
        }
        return fail(a.command, "the plan holds " + what + "; add --force to make them; nothing was written", kExitUsage)
            .exit_code();
    }
    const RestoreDone done = carry_out_restore(r, p, keys);
    if (done.key_change) {
        const KeyChangeReport report = describe_key_change(*done.key_change);
        for (const std::string &line : report.out) std::printf("%s\n", line.c_str());
        for (const std::string &line : report.err) tell(a.command, line);
    }
    if (!done.ok()) {
        char what[256];
        std::snprintf(what, sizeof what, "step %zu (%s) failed", done.steps_done + 1, done.failed.c_str());
        std::string message = what;
        if (done.status != ULC_OK) message += ": " + describe_status(done.status);
        if (done.steps_done == 0) {
            message += "; no step was done";
        } else {
            std::snprintf(what, sizeof what, "; steps 1 to %zu were done", done.steps_done);
            message += what;
        }
        message += ". Run the same restore again: it writes what still differs.";
        const std::optional<Status> status = done.status != ULC_OK ? std::optional<Status>(done.status) : std::nullopt;
        return fail(a.command, message, kExitCard, status).exit_code();
    }
    std::printf("Restored: %zu steps done%s.\n", done.steps_done,
                p.plan.cannot.empty() ? "; the card holds what the dump holds"
                                      : "; the card holds the dump's state but what the plan says it cannot do");
    return kExitOk;
}

}  // namespace ulc_tool
