// The text with which the planner/executor pair hands a planned turn to the
// executor, its tool-context section, and HandoffTask, which takes the
// user's task back out of it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool/registry.h"
#include "turntext/handoff_task.h"

namespace qm::agent {

using turntext::kHandoffMarker;

// depth is the planner decision's depth ("none", "light", "full").
std::string formatHandoffWithDecision(std::string_view task, std::string_view planner_output,
                                      const std::vector<std::string>& tool_context, std::string_view depth);
// Empty, or one text that summarises the executor's MCP tools.
std::vector<std::string> executorToolHandoffContext(const tool::Registry* registry);
std::string boundedToolNames(const std::vector<std::string>& names, int limit);
using turntext::HandoffTask;

}  // namespace qm::agent
