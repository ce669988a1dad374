// Tools with which the model ends a piece of work in a way the host can
// check: conclude_blocked (an execution turn that cannot be finished as
// specified, backed by receipts), conclude_no_changes (a planning turn that
// finds nothing to change) and review_report (a review sub-agent's verdict,
// backed by reads). They keep no state; the ledger and the plan submission
// come from the call's context.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "evidence/ledger.h"
#include "tool/tool.h"

namespace qm::agent {

class ConcludeBlockedTool : public tool::Tool {
 public:
  std::string Name() const override { return "conclude_blocked"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class ConcludeNoChangesTool : public tool::Tool, public tool::ContextualReasoner {
 public:
  std::string Name() const override { return "conclude_no_changes"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool ProviderVisible(const Context& ctx) override;
  std::string Unavailable(const Context& ctx) override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

class ReviewReportTool : public tool::Tool {
 public:
  std::string Name() const override { return "review_report"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

struct blockedEvidence {
  std::string command;
  std::vector<std::string> paths;
};

// Succeeds when one cited item is backed by a receipt of this task.
Result<> checkBlockedEvidence(const evidence::Ledger& ledger, const std::vector<blockedEvidence>& evidence);

}  // namespace qm::agent
