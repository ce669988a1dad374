/*
 * Builds the graph deltas that describe a fan-out group and its items, and emits them as events.
 * An opening delta declares the group, its items and the spawn edges; later deltas repeat a node's
 * ID with only the fields they report, and an outcome delta gives the group its final state and
 * end time. The ID is what ties these together, so items must keep the same group, kind and
 * position throughout. The delta builders only return values, and publishGraph does the sending.
 */
#include "agent/delegation/subagent_graph.h"

#include <chrono>

#include "agent/delegation/subagent_task.h"
#include "agent/subagent/answers.h"
#include "event/event.h"
#include "text/printf.h"

namespace qm::agent {

int64_t nowMilli() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Group "g", kind "sub" and position 1 give "g/sub-1"; the callers here pass the index plus one.
std::string fanOutNodeID(std::string_view group, std::string_view kind, size_t position) {
  return text::Sprintf("%s/%s-%d", group, kind, static_cast<int64_t>(position));
}

void publishGraph(const event::SinkPtr& sink, agentgraph::Delta delta) {
  // Dropping empty deltas lets a builder return one to mean there is nothing to report, as
  // fanOutItemWaitDelta does for an empty cause.
  if (!sink || delta.Empty()) return;
  event::Event e;
  e.Kind = event::Kind::kGraphDelta;
  e.Graph = std::make_shared<const agentgraph::Delta>(std::move(delta));
  sink->Emit(std::move(e));
}

void publishGraph(const event::SinkPtr& sink, std::vector<agentgraph::Node> nodes,
                  std::vector<agentgraph::Edge> edges) {
  publishGraph(sink, agentgraph::Delta{std::move(nodes), std::move(edges)});
}

agentgraph::Delta fanOutOpeningDelta(std::string_view group, std::string_view label,
                                     std::vector<agentgraph::Node> items) {
  agentgraph::Delta d;
  agentgraph::Node g;
  g.ID = std::string(group);
  g.Kind = "group";
  g.State = std::string(agentgraph::kStateRunning);
  g.Label = std::string(label);
  g.StartedAt = nowMilli();
  d.Nodes.push_back(std::move(g));
  for (auto& n : items) {
    // The edge copies n.ID, so it has to be built before the node is moved away on the next step.
    d.Edges.push_back({std::string(group), n.ID, "spawn"});
    d.Nodes.push_back(std::move(n));
  }
  return d;
}

agentgraph::Delta fanOutOutcomeDelta(std::string_view group, std::string_view state,
                                     std::vector<agentgraph::Node> items) {
  agentgraph::Delta d;
  agentgraph::Node g;
  g.ID = std::string(group);
  g.State = std::string(state);
  g.EndedAt = nowMilli();
  d.Nodes.push_back(std::move(g));
  for (auto& n : items) d.Nodes.push_back(std::move(n));
  return d;
}

// State stays unset, so a queued item reports why it waits without being shown as running.
agentgraph::Delta fanOutItemWaitDelta(std::string_view id, std::string_view cause) {
  agentgraph::Delta d;
  if (cause.empty()) return d;
  agentgraph::Node n;
  n.ID = std::string(id);
  n.Wait = std::string(cause);
  d.Nodes.push_back(std::move(n));
  return d;
}

agentgraph::Delta fanOutItemRunningDelta(std::string_view id) {
  agentgraph::Node n;
  n.ID = std::string(id);
  n.State = std::string(agentgraph::kStateRunning);
  n.StartedAt = nowMilli();
  return agentgraph::Delta{{std::move(n)}, {}};
}

agentgraph::Delta fanOutItemSettledDelta(std::string_view id, std::string_view state, std::string_view ref,
                                         const Error& err) {
  agentgraph::Node n;
  n.ID = std::string(id);
  n.State = std::string(state);
  n.Ref = std::string(ref);
  n.EndedAt = nowMilli();
  if (err) n.Err = subagent::boundedInline(err.Message(), 256);
  return agentgraph::Delta{{std::move(n)}, {}};
}

// The hooks capture the sink and id by value because they run after this function has returned.
void setFanOutItemHooks(SchedulerPolicy& sched, event::SinkPtr sink, std::string id) {
  sched.OnStart = [sink, id] { publishGraph(sink, fanOutItemRunningDelta(id)); };
  sched.OnQueued = [sink, id](const subagent::WaitCause& cause) { publishGraph(sink, fanOutItemWaitDelta(id, cause)); };
}

// The first match wins: a cancelled context, then the group's own error, then any failed item.
// States other than failed do not change the result, so one failed item among completed ones gives
// failed, while one cancelled item among them gives completed if ctx and err are clear.
std::string groupTerminalState(const Context& ctx, const Error& err, const std::vector<std::string>& states) {
  if (ctx.Err()) return std::string(agentgraph::kStateCancelled);
  if (err) return std::string(agentgraph::kStateFailed);
  for (const auto& s : states)
    if (s == agentgraph::kStateFailed) return std::string(agentgraph::kStateFailed);
  return std::string(agentgraph::kStateCompleted);
}

agentgraph::Delta parallelOpeningDelta(std::string_view group, const std::vector<parallelGraphItem>& items) {
  std::vector<agentgraph::Node> nodes;
  for (size_t j = 0; j < items.size(); ++j) {
    agentgraph::Node n;
    n.ID = fanOutNodeID(group, "sub", j + 1);
    n.ParentID = std::string(group);
    n.Kind = "worker";
    n.State = std::string(agentgraph::kStatePending);
    n.Label = items[j].label;
    n.Model = items[j].model;
    n.Effort = items[j].effort;
    n.Grant = "read";
    nodes.push_back(std::move(n));
  }
  return fanOutOpeningDelta(group, text::Sprintf("parallel_tasks(%d)", static_cast<int64_t>(items.size())),
                            std::move(nodes));
}

// The length of states decides how many nodes are reported; refs and errs may be shorter, and the
// missing entries leave their fields unset. All three must follow the item order given to
// parallelOpeningDelta, or outcomes land on the wrong nodes.
agentgraph::Delta parallelOutcomeDelta(std::string_view group, std::string_view state,
                                       const std::vector<std::string>& states, const std::vector<std::string>& refs,
                                       const std::vector<Error>& errs) {
  std::vector<agentgraph::Node> nodes;
  for (size_t j = 0; j < states.size(); ++j) {
    agentgraph::Node n;
    n.ID = fanOutNodeID(group, "sub", j + 1);
    n.State = states[j];
    if (j < refs.size()) n.Ref = refs[j];
    if (j < errs.size() && errs[j]) n.Err = subagent::boundedInline(errs[j].Message(), 256);
    nodes.push_back(std::move(n));
  }
  return fanOutOutcomeDelta(group, state, std::move(nodes));
}

}  // namespace qm::agent
