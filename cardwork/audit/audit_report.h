// What the audit and the restore print: lines of text and one JSON object. Keys are named,
// never shown.
#pragma once

#include <string>
#include <vector>

#include "audit.h"
#include "restore_card.h"

namespace cardwork {

// The findings as text, one block a finding: "HIGH    the factory key opens ...", then "  do: ...".
std::vector<std::string> audit_text(const AuditFacts &facts, const std::vector<Finding> &findings);
// {"reader", "keys_tried", "key": {"opens", "name", "user"}, "findings": [{"id", "severity",
// "finding", "advice"}], "high": N}
std::string audit_json(const std::string &reader, const AuditFacts &facts, const std::vector<Finding> &findings);

// The plan as text: the steps in order, each irreversible one named, then what cannot be done
// and what blocks it.
std::vector<std::string> plan_text(const Dump &dump, const RestorePrepared &prepared);

}  // namespace cardwork
