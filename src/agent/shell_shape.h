// The shape gates of bash calls and the classifier behind their escalation:
// the pieces that are not Agent members.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::agent {

// The system message of the shell-segment classifier.
const std::string& classifierPrompt();
// True only for exactly one word equal to wanted, both upper-cased.
bool parseClassVerdict(std::string_view answer, std::string_view wanted);
// The bash tool records the per-stage statuses that decide the call's check.
bool hostReadsCheckThroughPipeStatus(std::string_view args);
// The process-wide verdict stored for a trimmed segment, if any.
std::optional<bool> cachedCommandClass(const std::string& segment);

}  // namespace qm::agent
