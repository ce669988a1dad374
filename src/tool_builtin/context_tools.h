// The model's own hands on its context: compress folds part of the visible
// conversation on the user's request, recall brings folded messages back.
// Both are thin: the agent that runs the call does the work.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tool/tool.h"

namespace qm::tool::builtin {

class CompressTool : public Tool, public SequentialTool, public PlanModeClassifier {
 public:
  std::string Name() const override { return "compress"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool Sequential(const Context&, std::string_view) override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class RecallTool : public Tool, public PlanModeClassifier {
 public:
  std::string Name() const override { return "recall"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

// The recalled text and its footer: positions, tokens, budget left, and
// the positions that named nothing.
std::string renderRecall(std::string_view text, const std::vector<int64_t>& recalled,
                         const std::vector<int64_t>& missing, int64_t tokens, int64_t budget_left);

}  // namespace qm::tool::builtin
