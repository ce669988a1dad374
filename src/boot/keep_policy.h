// The settings runtime assembly derives from the configuration for the agent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/context/context.h"

namespace qm::boot {

// `[agent] keep`: absent keeps errors and user-marked messages; otherwise
// each trimmed "errors" or "user_marked" entry adds its bit, others are ignored.
agent::KeepPolicy agentKeepPolicy(const std::optional<std::vector<std::string>>& keep);

}  // namespace qm::boot
