#include "audit_report.h"

#include <nlohmann/json.hpp>

#include <cctype>

namespace cardwork {

std::vector<std::string> audit_text(const AuditFacts &facts, const std::vector<Finding> &findings) {
    std::vector<std::string> out;
    size_t high = 0;
    for (const Finding &f : findings) {
        std::string label = severity_name(f.severity);
        for (char &c : label) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        label.resize(8, ' ');
        out.push_back(label + f.what);
        if (!f.advice.empty()) out.push_back("        do: " + f.advice);
        high += f.severity == Severity::kHigh ? 1 : 0;
    }
    out.push_back(std::to_string(findings.size()) + " findings, " + std::to_string(high) + " high; " +
                  std::to_string(facts.keys_tried) + (facts.keys_tried == 1 ? " key" : " keys") +
                  " tried (one authentication a key), nothing written.");
    return out;
}

std::string audit_json(const std::string &reader, const AuditFacts &facts, const std::vector<Finding> &findings) {
    nlohmann::ordered_json j;
    j["reader"] = reader;
    j["keys_tried"] = facts.keys_tried;
    j["key"] = {{"opens", !facts.opened_by.empty()},
                {"name", facts.opened_by.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(facts.opened_by)},
                {"user", facts.opened_by_user}};
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    size_t high = 0;
    for (const Finding &f : findings) {
        list.push_back({{"id", f.id}, {"severity", severity_name(f.severity)}, {"finding", f.what}, {"advice", f.advice}});
        high += f.severity == Severity::kHigh ? 1 : 0;
    }
    j["findings"] = list;
    j["high"] = high;
    return j.dump();
}

std::vector<std::string> plan_text(const Dump &dump, const RestorePrepared &prepared) {
    std::vector<std::string> out;
    const RestorePlan &plan = prepared.plan;
    out.push_back(std::string("Dump: ") + dump_format_name(dump.format) + ". The card's key " +
                  (prepared.input.change_key ? "becomes the one of --new-key."
                                             : prepared.holds_next ? "is already the one of --new-key."
                                                                   : "stays as it is (a dump holds no key)."));
    if (plan.empty()) {
        out.push_back(plan.cannot.empty() ? "The card already holds what the dump holds: nothing to write."
                                          : "Nothing to write: the card holds what of the dump it can take; the rest "
                                            "no write can give it (see 'Cannot').");
    } else {
        // Steps and WRITEs differ by the key, whose one step writes its four pages.
        const size_t writes = plan_writes(plan);
        out.push_back("Plan, in this order (" + std::to_string(plan.steps.size()) +
                      (plan.steps.size() == 1 ? " step" : " steps") +
                      (writes == plan.steps.size() ? "" : ", " + std::to_string(writes) + " writes: the key step writes 4 pages") +
                      "):");
        size_t n = 0;
        for (const PlanStep &s : plan.steps) {
            out.push_back("  " + std::to_string(++n) + ". " + s.what);
            if (!s.irreversible.empty()) out.push_back("     irreversible: " + s.irreversible);
            if (!s.unproven_key.empty()) out.push_back("     needs --force: " + s.unproven_key);
        }
    }
    for (const std::string &c : plan.cannot) out.push_back("Cannot: " + c);
    for (const std::string &b : plan.blocked) out.push_back("Blocked: " + b);
    return out;
}

}  // namespace cardwork
