// One tool as listed for capability routing and extensions, and the notice
// that keeps a sub-agent's words from passing for the user's decision.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/writer.h"

namespace qm::tool {

struct ContractEntry {
  std::string Name;
  std::string Description;  // trimmed
  bool ReadOnly = false;
  std::string Schema;  // the canonical schema, raw JSON
  std::vector<std::string> CapabilityAliases;

  bool operator==(const ContractEntry&) const = default;
};

// Keys are the field names; CapabilityAliases is left out when empty. Fails
// when Schema is not valid JSON.
void WriteJSON(json::Writer& w, const ContractEntry& e);
Result<std::string> ToJSON(const ContractEntry& e);

extern const std::string_view kSubagentBoundaryNotice;

// The text with the boundary notice appended (after one blank line) when it
// speaks of approvals or user choices and does not carry the notice yet.
std::string GuardSubagentHostDecisionText(std::string_view text);

}  // namespace qm::tool
