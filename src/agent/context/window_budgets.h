// The context window of one agent and what is measured against it: the
// window (configured, or learned from refusals and acceptances), the limits
// derived from it, the token estimates and their calibration, the
// provider-visible form every estimate is taken of, the budget the
// context_budget tool reports with its notices, and the used-token figures.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ablation/ablation.h"
#include "agent/context/context.h"
#include "agent/context/context_host.h"
#include "agent/context/fold.h"
#include "agent/context/projection_state.h"
#include "agent/context/usage.h"
#include "base/error.h"
#include "provider/provider.h"
#include "tool/tool.h"

namespace qm::agent {

class WindowBudgets : public tool::ContextBudgetReporter {
 public:
  // The figures of the used context are taken of the projection's view.
  WindowBudgets(ContextHost& host, const ProjectionState& projection, const ContextSettings& s);

  int64_t ContextWindow() const { return effectiveContextWindow(); }
  double CompactRatio() const { return compactRatio_; }
  bool strictAlternatingRoles() const { return strictAlternatingRoles_; }
  const CompactionBudgets& budgets() const { return budgets_; }
  int64_t maxOutputTokens() const { return maxOutputTokens_; }

  // ---- The window and its limits ----
  int64_t effectiveContextWindow() const;
  int64_t compactTrigger() const;
  int64_t hardInputCeiling() const;
  int64_t recentTailBudget() const;
  int64_t checkpointCeiling() const;
  int64_t exceptionalMinimumSavings() const;
  int64_t keptUserTurnsBudget() const;
  void noteAcceptedPromptTokens(const OptUsage& usage);
  void noteRejectedPromptTokens(int64_t estimate);
  agent::ContextGeneration ContextGeneration() const;

  // ---- Token estimates and their calibration ----
  Result<std::pair<int64_t, bool>> effectiveOutputBudget(const provider::Request& req) const;
  // The answer budget the agent asks for: its own setting, else the provider's.
  int64_t configuredOutputBudget() const;
  int64_t estimatedRequestTokens(const provider::Request& req) const;
  requestCalibrationShape requestShape(const provider::Request& req) const;
  int64_t estimatedVisibleRequestTokens(const std::vector<provider::Message>& messages) const;
  int64_t estimatedPromptTokens(const std::vector<provider::Message>& messages) const;
  int64_t estimatedPromptTokens(MessageRefs messages) const;
  // estimatedPromptTokens of the messages' provider projection, measured in place when it can be.
  int64_t projectedPromptTokens(std::span<const provider::Message> messages) const;
  // Calibrated tokens per character of compact text.
  double tokPerChar() const;
  outputBudgetState& outputState() { return output_; }
  const outputBudgetState& outputState() const { return output_; }
  // Keeps the last request usage, calibrates from it and notes an accepted prompt.
  void storeLatestRequestUsage(const OptUsage& usage);
  // The session was replaced: its calibration no longer applies.
  void forgetSession() { output_.reset(); }

  // ---- The provider-visible form ----
  std::vector<provider::Message> providerProjectionMessages(const std::vector<provider::Message>& messages) const;
  // The same for a request, sharing the list itself when it is sent as stored.
  provider::MessageList providerProjectionList(const provider::SharedMessages& messages) const;

  // ---- The used context, its budget and notices ----
  tool::ContextBudget ContextBudget() override;
  // Advances the notice latch.
  std::string contextBudgetNotice();
  void appendContextBudgetNotice();
  int64_t ContextUsedTokens() const;
  agent::ContextBreakdown ContextBreakdown() const;
  int64_t classTokens(const std::vector<provider::Message>& messages, bool with_tools) const;

 private:
  ContextHost& host_;
  const ProjectionState& projection_;
  const provider::ProviderPtr prov_;
  const int64_t contextWindow_;
  const double compactRatio_;
  const bool strictAlternatingRoles_;
  const int64_t maxOutputTokens_;
  const double temperature_;
  const CompactionBudgets budgets_;
  const ablation::Set ablation_;

  outputBudgetState output_;
  struct {
    std::atomic<int64_t> rejected{0};
    std::atomic<int64_t> accepted{0};
  } windowProbe_;
  struct contextUsageMemo {
    int64_t transcriptVersion = 0;
    uint64_t projectionVersion = 0;
    // Held, not only compared: a freed record's address could come back.
    std::shared_ptr<const void> calibration;
    std::shared_ptr<const void> tools;
    uint64_t toolSchemaRevision = 0;
    int64_t tokens = 0;
  };
  mutable std::atomic<std::shared_ptr<const contextUsageMemo>> contextUsage_;
  budgetNoticeLatch budgetNotice_;
};

}  // namespace qm::agent
