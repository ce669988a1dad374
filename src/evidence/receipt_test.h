// Receipts for the evidence tests: a tool's receipt with its outcome, for the
// tests to fill in the fields they look at.
#pragma once

#include <string>
#include <utility>

#include "evidence/receipt.h"

namespace qm::evidence {

inline Receipt Tool(std::string name, bool success = true) {
  Receipt r;
  r.ToolName = std::move(name);
  r.Success = success;
  return r;
}

}  // namespace qm::evidence
