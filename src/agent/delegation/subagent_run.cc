/*
 * Supplies what a delegated child takes from its caller's context: where its events and progress
 * go, who answers its questions, and how its answer is put together. The helpers look up the
 * running tool call through CallContext and cope with there being none. WithProgressMerger has to
 * be applied before children start, since newSubagentProgressTracker looks for the merger in the
 * context it is given. SchedulerParentWrites reserves the parent's own writes on the sub-agent
 * scheduler.
 */
#include "agent/delegation/subagent_run.h"

#include "agent/call_context.h"
#include "agent/subagent/answers.h"
#include "agent/subagent/nested_sink.h"

namespace qm::agent {

event::SinkPtr NestedSink(const Context& ctx, event::SinkPtr fallback) {
  auto call = CallContext(ctx);
  if (!call || !call->sink) return fallback;
  return subagent::subSinkFor(call->parentID, call->sink);
}

event::SinkPtr subSink(const Context& ctx) { return NestedSink(ctx, event::NopSink()); }

namespace {
const ContextKey<subagent::ProgressMergerPtr> kProgressMergerKey{"agent.subagentProgressMerger"};
}  // namespace

Context WithProgressMerger(const Context& ctx, subagent::ProgressMergerPtr merger) {
  return WithValue(ctx, kProgressMergerKey, std::move(merger));
}

subagent::ProgressTrackerPtr newSubagentProgressTracker(const Context& ctx, event::SinkPtr sink, Clock* clock) {
  auto call = CallContext(ctx);
  const std::string child = call ? call->parentID : "";
  // A stored null merger counts as none, and the child then gets a merger of its own below.
  if (const auto* m = ctx.Value(kProgressMergerKey); m && *m)
    return std::make_shared<subagent::subagentProgressTracker>(*m, false, child, std::move(sink));
  auto merger = std::make_shared<subagent::subagentProgressMerger>(
      clock ? *clock : DefaultClock(), call && call->sink ? call->sink : event::NopSink(), child);
  return std::make_shared<subagent::subagentProgressTracker>(std::move(merger), true, child, std::move(sink));
}

AgentPtr newDelegatedAgent(const Context& ctx, provider::ProviderPtr provider, std::shared_ptr<tool::Registry> registry,
                           SessionPtr session, event::SinkPtr sink, Options options) {
  AgentPtr child = New(std::move(provider), std::move(registry), std::move(session), std::move(sink), std::move(options));
  // Without an asker in the call, the child is left as New made it.
  if (auto call = CallContext(ctx); call && call->asker) child->Services().SetAsker(call->asker);
  return child;
}

std::string composeSubagentAnswer(const Context& ctx, std::string_view answer, const Agent* child,
                                  std::string_view classifier_task_text, const subagent::WritePathSet& claim) {
  subagent::composeInput in;
  in.answer = subagent::neutraliseChildAnswer(answer);
  // Without a child, receipts and report stay empty and only the answer is composed.
  if (child) {
    if (auto ledger = child->Ledger()) in.receipts = ledger->Receipts();
    auto [report, lowerings, found] = child->CompletionReport();
    in.report = {found, std::move(report), std::move(lowerings)};
  }
  in.classifierTaskText = std::string(classifier_task_text);
  in.claim = claim;
  in.depth = SubagentDepth(ctx);
  auto call = CallContext(ctx);
  // A borrowed pointer: the local call keeps the sink alive until the composing returns.
  in.auditSink = call && call->sink ? call->sink.get() : nullptr;
  return subagent::composeSubagentAnswer(in);
}

Result<std::function<void()>> SchedulerParentWrites::ReserveParentWrite(const std::vector<std::string>& paths,
                                                                        bool whole_workspace,
                                                                        std::string_view workspace_root) {
  // whole_workspace overrides paths: the claim is then made from an empty list. If the claim
  // fails, nothing is reserved.
  QM_ASSIGN_OR_RETURN(subagent::WritePathSet claim,
                      subagent::parentWriteClaim(workspace_root, whole_workspace ? std::vector<std::string>{} : paths));
  QM_ASSIGN_OR_RETURN(subagent::Release release, subagent::ReserveParentWrite(scheduler_, claim));
  // The caller holds the reservation through this function, which is the scheduler's own release.
  return std::function<void()>(std::move(release));
}

}  // namespace qm::agent
