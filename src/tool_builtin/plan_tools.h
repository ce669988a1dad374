// The plan-progress tools: todo_write keeps the serial task list, the host
// checks every replacement against the list it holds; complete_step signs
// one item off against what the host observed; update_goal reports a goal
// turn's disposition to the controller's recorder. None of them changes
// state itself: the agent acts on their receipts.
#pragma once

#include <string>
#include <string_view>

#include "tool/tool.h"

namespace qm::tool::builtin {

class TodoWriteTool : public Tool, public SequentialTool {
 public:
  std::string Name() const override { return "todo_write"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool Sequential(const Context&, std::string_view) override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class CompleteStepTool : public Tool, public SequentialTool, public ContextualReasoner, public PlanModeClassifier {
 public:
  std::string Name() const override { return "complete_step"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool Sequential(const Context&, std::string_view) override { return true; }
  bool ProviderVisible(const Context& ctx) override;
  std::string Unavailable(const Context& ctx) override;
  bool PlanModeSafe() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class UpdateGoalTool : public Tool, public ContextualReasoner, public PlanModeClassifier {
 public:
  std::string Name() const override { return "update_goal"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool ProviderVisible(const Context& ctx) override;
  std::string Unavailable(const Context& ctx) override;
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

// Registers the three tools as built-ins, once per process.
void RegisterPlanTools();

// A command or path cut to at most limit bytes at a code-point boundary,
// followed by "…" when it was longer.
std::string clipHintBytes(std::string_view s, size_t limit);

}  // namespace qm::tool::builtin
