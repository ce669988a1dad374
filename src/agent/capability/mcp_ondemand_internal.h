// Shared by use_capability's listing and the MCP paths.
#pragma once

#include <string>
#include <vector>

#include "tool/tool.h"

namespace qm::agent {

// One entry per tool: id, name, description, read_only, input_schema; null when empty.
std::string inspectToolListJSON(const std::string& server, const std::vector<tool::ToolPtr>& tools);

}  // namespace qm::agent
