// What still counts as a sub-agent's answer when its readiness checks ran
// out after it really changed files.
#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent.h"

namespace qm::agent {

// The session's last visible assistant answer; an answer followed only by
// the results of its own update_goal calls still counts.
std::string currentFinalAssistantAnswer(const SessionPtr& session);
bool updateGoalResultsExactlyMatch(const std::vector<provider::ToolCall>& calls,
                                   const std::vector<provider::Message>& results);
// (the answer marked unverified, true) for a child that failed readiness
// after a successful mutation; (empty, false) otherwise.
std::pair<std::string, bool> salvageReadinessExhaustedAnswer(const AgentPtr& child, const SessionPtr& session,
                                                             const Error& err, const Options& options);

}  // namespace qm::agent
