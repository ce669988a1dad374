// The live graph of a fan-out call (a fleet or parallel_tasks): a group node,
// a worker node per item and the edges between them, published as
// "graph_delta" events that name the same node ids to update them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent/scheduler.h"
#include "agentgraph/graph.h"
#include "base/context.h"
#include "event/sink.h"

namespace qm::agent {

struct SchedulerPolicy;

inline constexpr std::string_view kGraphStateSkipped = "skipped";

// Milliseconds since the Unix epoch.
int64_t nowMilli();
// "<group>/<kind>-<n>" with n counted from 1.
std::string fanOutNodeID(std::string_view group, std::string_view kind, size_t position);

// Nothing for a missing sink or an empty delta.
void publishGraph(const event::SinkPtr& sink, std::vector<agentgraph::Node> nodes,
                  std::vector<agentgraph::Edge> edges);
void publishGraph(const event::SinkPtr& sink, agentgraph::Delta delta);

agentgraph::Delta fanOutOpeningDelta(std::string_view group, std::string_view label,
                                     std::vector<agentgraph::Node> items);
agentgraph::Delta fanOutOutcomeDelta(std::string_view group, std::string_view state,
                                     std::vector<agentgraph::Node> items);
agentgraph::Delta fanOutItemWaitDelta(std::string_view id, std::string_view cause);
agentgraph::Delta fanOutItemRunningDelta(std::string_view id);
agentgraph::Delta fanOutItemSettledDelta(std::string_view id, std::string_view state, std::string_view ref,
                                         const Error& err);

// Fills the scheduler hooks of one item: its graph node turns running when
// the slot is granted and shows the wait while queued.
void setFanOutItemHooks(SchedulerPolicy& sched, event::SinkPtr sink, std::string id);

// "cancelled" once the context ended, else "failed" on an error or a failed item, else "completed".
std::string groupTerminalState(const Context& ctx, const Error& err, const std::vector<std::string>& states);

struct parallelGraphItem {
  std::string label, model, effort;
};
agentgraph::Delta parallelOpeningDelta(std::string_view group, const std::vector<parallelGraphItem>& items);
agentgraph::Delta parallelOutcomeDelta(std::string_view group, std::string_view state,
                                       const std::vector<std::string>& states, const std::vector<std::string>& refs,
                                       const std::vector<Error>& errs);

// The result text of parallel_tasks, one bounded block per item in input order.
std::string formatParallelTasksAggregate(const std::vector<std::string>& answers, const std::vector<std::string>& refs,
                                         const std::vector<Error>& errs, const std::vector<std::string>& states,
                                         bool cancelled);

}  // namespace qm::agent
