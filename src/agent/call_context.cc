/*
 * Stores per-call values in a Context and reads them back, each under a key private to this code,
 * so other code has to go through these functions. Binding returns a new context and leaves the
 * one passed in unchanged, so a nested call can carry its own values.
 */
#include "agent/call_context.h"

#include "planmode/planmode.h"
#include "text/strings.h"

namespace qm::agent {

namespace {
const ContextKey<CallContextValues> callContextKey{"agent.call_context"};
const ContextKey<std::string> parentSessionKey{"agent.parent_session"};
const ContextKey<int> subagentDepthKey{"agent.subagent_depth"};
}  // namespace

Context withCallContext(const Context& ctx, std::string parent_id, event::SinkPtr sink, std::shared_ptr<Asker> asker,
                        bool plan_mode) {
  // One argument feeds both places, so readers of the plan-mode key and callers of
  // PlanModeFromContext get the same answer.
  Context c = planmode::WithActive(ctx, plan_mode);
  return WithValue(c, callContextKey,
                   CallContextValues{std::move(parent_id), std::move(sink), std::move(asker), plan_mode});
}

std::optional<CallContextValues> CallContext(const Context& ctx) {
  const auto* v = ctx.Value(callContextKey);
  if (!v) return std::nullopt;
  return *v;
}

bool PlanModeFromContext(const Context& ctx) {
  const auto* v = ctx.Value(callContextKey);
  return v && v->planMode;
}

Context WithParentSession(const Context& ctx, std::string_view id) {
  return WithValue(ctx, parentSessionKey, std::string(text::TrimSpace(id)));
}

std::string ParentSession(const Context& ctx) {
  const auto* v = ctx.Value(parentSessionKey);
  return v ? std::string(text::TrimSpace(*v)) : "";
}

Context WithSubagentDepth(const Context& ctx, int depth) { return WithValue(ctx, subagentDepthKey, depth); }

int SubagentDepth(const Context& ctx) {
  const int* v = ctx.Value(subagentDepthKey);
  return v && *v > 0 ? *v : 0;
}

}  // namespace qm::agent
