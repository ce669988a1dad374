// The capability half of the final readiness check, as far as others ask it.
#pragma once

#include <string>
#include <string_view>

namespace qm::agent {

// The capability id a tool call stands for: "skill:" and the skill of the
// skill tools, the capability_id of use_capability, "mcp-tool:" server "/"
// tool of a registered MCP tool; empty for any other call.
std::string capabilityIDFromToolCall(std::string_view name, std::string_view args);

}  // namespace qm::agent
