/*
 * Bounds a policy's routing answer to known values and narrows a tool registry to what a planner
 * may call. PlannerToolRegistry puts the two conclusion tools first, then adds what
 * FilterReadOnlyRegistry lets through. NewPlannerAgent filters again whatever registry it is
 * handed, so its limits do not depend on how that registry was built. The capability proxy,
 * use_capability, is let through by name in both, whatever it reports about being read-only.
 */
#include "agent/planner.h"

#include "agent/conclude.h"
#include "agent/readonly.h"
#include "agent/submit_plan.h"
#include "text/strings.h"

namespace qm::agent {

// An unknown route becomes plan_and_execute at full depth with zero research rounds, whatever
// depth was given. For a planning route the bad parts are replaced one by one: plan_only with
// depth "deep" and -3 rounds gives plan_only, full and 0.
PlannerDecision normalizePlannerDecision(std::string_view route, std::string_view depth, std::string_view reason,
                                         int64_t research_rounds) {
  PlannerDecision d;
  if (route == kRoutePlanAndExecute || route == kRoutePlanOnly || route == kRoutePlanForApproval) {
    d.Route = std::string(route);
    d.Depth = depth == "light" || depth == "full" ? std::string(depth) : "full";
    d.MaxResearchRounds = research_rounds < 0 ? 0 : research_rounds;
  } else if (route == kRouteExecutorOnly) {
    d.Route = std::string(route);
    d.Depth = "none";
  } else {
    d.Route = std::string(kRoutePlanAndExecute);
    d.Depth = "full";
  }
  d.Reason = std::string(text::TrimSpace(reason));
  if (d.Reason.empty()) d.Reason = "default";
  return d;
}

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* registry,
                                                       const std::vector<std::string>& excluded) {
  auto out = std::make_shared<tool::Registry>();
  if (!registry) return out;
  for (const auto& name : registry->Names()) {
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    auto t = registry->Get(name);
    if (!t || !t->ReadOnly()) continue;
    if (isInstalledMCPTool(t) && (!mcpAuthorized(t) || mcpDestructive(t))) continue;
    out->Add(t);
  }
  return out;
}

std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent) {
  // These names are dropped even when the tool reports itself read-only.
  static const std::vector<std::string> kExcluded = {
      "task",           "read_only_task", "run_skill",      "read_only_skill",
      "explore",        "research",       "review",         "security_review",
      "read_skill",     "parallel_tasks", "fleet",          "read_subagent_result",
      "list_subagents", "install_skill",  "install_source", "bash_output",
      "complete_step",  "slash_command",  "todo_write",     "wait"};
  auto filtered = FilterReadOnlyRegistry(parent, kExcluded);
  auto out = std::make_shared<tool::Registry>();
  out->Add(std::make_shared<SubmitPlanTool>());
  out->Add(std::make_shared<ConcludeNoChangesTool>());
  for (const auto& name : filtered->Names()) {
    // The proxy is skipped here because it is taken straight from the parent below, where the
    // read-only filter cannot have removed it.
    if (name == "use_capability" || name.starts_with("mcp__")) continue;
    out->Add(filtered->Get(name));
  }
  // The planner reaches MCP servers only through the capability proxy; the
  // assembly replaces the parent's with the planner's own copy.
  if (parent) {
    if (auto proxy = parent->Get("use_capability")) out->Add(proxy);
  }
  return out;
}

AgentPtr NewPlannerAgent(provider::ProviderPtr provider, const tool::Registry* registry, SessionPtr session,
                         event::SinkPtr sink, Options options) {
  // These three are set over whatever the caller passed in options.
  options.ReadOnlyExecution = true;
  options.PlannerMCPExecution = true;
  options.RequireVisibleFinal = true;
  auto narrowed = std::make_shared<tool::Registry>();
  if (registry) {
    for (const auto& name : registry->Names()) {
      auto t = registry->Get(name);
      if (!t) continue;
      if (name != "use_capability") {
        if (name.starts_with("mcp__") || !t->ReadOnly() || mcpDestructive(t) || readOnlyHostMutator(t)) continue;
      }
      narrowed->Add(t);
    }
  }
  return New(std::move(provider), std::move(narrowed), std::move(session), std::move(sink), std::move(options));
}

}  // namespace qm::agent
