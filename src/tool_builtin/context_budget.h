// The context_budget tool: how much room is left before the conversation is
// folded, answered by the agent that runs the call.
#pragma once

#include <string>

#include "tool/tool.h"

namespace qm::tool::builtin {

class ContextBudgetTool : public Tool, public PlanModeClassifier {
 public:
  std::string Name() const override { return "context_budget"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  // The arguments are ignored.
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

// Registers the bare records of the context tools once per process.
void RegisterContextTools();

}  // namespace qm::tool::builtin
