// Services that the agent carries in the context of each tool call, each
// under a private key of this package. A fetch looks the innermost value up
// and reports absence (null, empty, false) instead of failing.
#pragma once

#include <memory>

#include "base/context.h"
#include "tool/tool.h"

namespace qm::tool {

Context WithContextCompressor(const Context& ctx, std::shared_ptr<ContextCompressor> c);
std::shared_ptr<ContextCompressor> ContextCompressorFromContext(const Context& ctx);

Context WithContextRecaller(const Context& ctx, std::shared_ptr<ContextRecaller> r);
std::shared_ptr<ContextRecaller> ContextRecallerFromContext(const Context& ctx);

Context WithContextBudgetReporter(const Context& ctx, std::shared_ptr<ContextBudgetReporter> r);
std::shared_ptr<ContextBudgetReporter> ContextBudgetReporterFromContext(const Context& ctx);

Context WithGoalTurnRecorder(const Context& ctx, std::shared_ptr<GoalTurnRecorder> r);
// Masks any outer recorder (sub-agent and coordinator runs).
Context WithoutGoalTurnRecorder(const Context& ctx);
std::shared_ptr<GoalTurnRecorder> GoalTurnRecorderFromContext(const Context& ctx);

Context WithConfigWriteApprover(const Context& ctx, std::shared_ptr<ConfigWriteApprover> a);
std::shared_ptr<ConfigWriteApprover> ConfigWriteApproverFrom(const Context& ctx);

// The function emits a tool-progress event for the call.
Context WithProgress(const Context& ctx, ProgressFunc fn);
// Empty when none is attached.
ProgressFunc ProgressFrom(const Context& ctx);

Context WithPlanReplacementAuthorization(const Context& ctx, bool authorized = true);
bool HasPlanReplacementAuthorization(const Context& ctx);

Context WithReaderExecutionIntent(const Context& ctx, bool intent = true);
bool HasReaderExecutionIntent(const Context& ctx);

Context WithNonDestructiveMCPExecutionIntent(const Context& ctx, bool intent = true);
bool HasNonDestructiveMCPExecutionIntent(const Context& ctx);

}  // namespace qm::tool
