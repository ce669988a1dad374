// What a sub-agent run takes from the call that starts it: the sink that
// hangs the child's tool events under the call, the child agent with the
// caller's asker, and the answer the host composes from the child's work.
#pragma once

#include <memory>
#include <string_view>

#include "agent/agent.h"
#include "agent/subagent/progress.h"
#include "agent/subagent/scheduler.h"
#include "agent/subagent/write_claims.h"
#include "base/context.h"
#include "event/sink.h"

namespace qm::agent {

// A nested sink under the context's running tool call; fallback without one.
event::SinkPtr NestedSink(const Context& ctx, event::SinkPtr fallback);
// The same with NopSink as the fallback.
event::SinkPtr subSink(const Context& ctx);

// A fan-out's merger, which every child started below it reports into.
Context WithProgressMerger(const Context& ctx, subagent::ProgressMergerPtr merger);
// The tracker of the child of the context's tool call: into the context's
// merger, else into one of its own over the call's sink. clock may be null.
subagent::ProgressTrackerPtr newSubagentProgressTracker(const Context& ctx, event::SinkPtr sink, Clock* clock);

// A child agent that asks its questions through the delegating call's asker.
AgentPtr newDelegatedAgent(const Context& ctx, provider::ProviderPtr provider, std::shared_ptr<tool::Registry> registry,
                           SessionPtr session, event::SinkPtr sink, Options options);

// The child's neutralised answer behind its adjudicated completion report,
// followed by the host receipts of its ledger; records the delegation audit
// on the call's sink.
std::string composeSubagentAnswer(const Context& ctx, std::string_view answer, const Agent* child,
                                  std::string_view classifier_task_text, const subagent::WritePathSet& claim);

// The parent's write reservations on the runtime's sub-agent scheduler.
class SchedulerParentWrites : public ParentWriteScheduler {
 public:
  explicit SchedulerParentWrites(subagent::SubagentSchedulerPtr scheduler) : scheduler_(std::move(scheduler)) {}
  Result<std::function<void()>> ReserveParentWrite(const std::vector<std::string>& paths, bool whole_workspace,
                                                   std::string_view workspace_root) override;

 private:
  subagent::SubagentSchedulerPtr scheduler_;
};

}  // namespace qm::agent
