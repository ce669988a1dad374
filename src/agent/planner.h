// What shapes the planner of a planner/executor pair: the per-turn route a
// policy decides (and the bounds put on whatever it answers), the planner's
// registry of read-only research tools with its two conclusion tools, and
// the read-only planner agent itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "tool/registry.h"

namespace qm::agent {

using PlannerRoute = std::string;
using PlannerDepth = std::string;

inline constexpr std::string_view kRoutePlanAndExecute = "plan_and_execute";
inline constexpr std::string_view kRoutePlanOnly = "plan_only";
inline constexpr std::string_view kRoutePlanForApproval = "plan_for_approval";
inline constexpr std::string_view kRouteExecutorOnly = "executor_only";

struct PlannerDecision {
  PlannerRoute Route;
  PlannerDepth Depth;
  std::string Reason;
  int64_t MaxResearchRounds = 0;

  bool operator==(const PlannerDecision&) const = default;
};

// May be empty: every turn then plans.
using PlannerPolicy = std::function<PlannerDecision(const Context&, std::string_view input)>;

PlannerDecision normalizePlannerDecision(std::string_view route, std::string_view depth, std::string_view reason,
                                         int64_t research_rounds);

// The read-only tools of registry, in order, whose names are not excluded;
// an installed MCP tool stays only when its server is authorised and it is
// not destructive. An absent registry gives an empty one.
std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* registry,
                                                       const std::vector<std::string>& excluded);

// The planner's registry over the executor's (which may be absent):
// submit_plan, conclude_no_changes, then the parent's research tools.
std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent);

// A read-only planner agent (with planner MCP execution and a visible final
// answer required) over the read-only part of registry.
AgentPtr NewPlannerAgent(provider::ProviderPtr provider, const tool::Registry* registry, SessionPtr session,
                         event::SinkPtr sink, Options options);

}  // namespace qm::agent
