/*
 * Refuses tool calls classed as not plan-safe, and carries the plan-mode flag in a Context under a
 * key private to this file. Decide looks only at the call, not at that flag, so whether planning
 * is on is for the caller to ask through Active.
 */
#include "planmode/planmode.h"

#include <fmt/format.h>

#include "text/quote.h"
#include "text/strings.h"

namespace qm::planmode {

namespace {
const ContextKey<bool> activeCtxKey{"planmode.active"};
}  // namespace

Decision Policy::Decide(const Call& call) const {
  // Unclassified and plan-safe tools are treated alike.
  if (call.Class != SafetyClass::NotPlanSafe) return {};
  // Trimmed so that a padded " complete_step " still gets its own message, and so that the general
  // message quotes the name without the padding.
  std::string_view name = text::TrimSpace(call.Name);
  if (name == "complete_step") {
    return {true,
            "blocked: complete_step is only available after plan approval. While planning, keep task state with "
            "todo_write and present the plan for user approval."};
  }
  return {true, fmt::format("blocked: {} is not available during the planning workflow. Finish or exit Plan mode "
                            "before calling it.",
                            text::Q(name))};
}

Context WithActive(const Context& ctx, bool active) { return WithValue(ctx, activeCtxKey, active); }

bool Active(const Context& ctx) {
  const bool* v = ctx.Value(activeCtxKey);
  return v && *v;
}

}  // namespace qm::planmode
