// The per-call result of a tool round, shared by the loop and the batch.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "tool/tool.h"

namespace qm::agent {

struct Agent::batchResult {
  std::string output;  // what the model sees
  std::string raw;     // the tool's own output, before bounding
  std::vector<std::string> images;
  std::optional<tool::ShellExecution> execution;
  bool blocked = false;
  std::string errMsg;
};

}  // namespace qm::agent
