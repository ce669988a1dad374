/*
 * Carries services and flags for a tool call inside its context, under keys that only this file
 * can name, so other code has to go through the function pairs below. A With function returns a
 * context that holds one more value and leaves the one it was given as it was. The readers go
 * through Fetch for shared pointers and Flag for booleans, while ProgressFrom does its own lookup.
 * A key that was never set reads as null, false or an empty function, so callers test the result
 * and need no error path.
 */
#include "tool/call_context.h"

namespace qm::tool {
namespace {

// One key per service, so no other value can collide with them.
const ContextKey<std::shared_ptr<ContextCompressor>> contextCompressorKey{"tool.contextCompressor"};
const ContextKey<std::shared_ptr<ContextRecaller>> contextRecallerKey{"tool.contextRecaller"};
const ContextKey<std::shared_ptr<ContextBudgetReporter>> contextBudgetReporterKey{"tool.contextBudgetReporter"};
// A null recorder under this key is the noGoalTurnRecorder marker.
const ContextKey<std::shared_ptr<GoalTurnRecorder>> goalTurnRecorderKey{"tool.goalTurnRecorder"};
const ContextKey<std::shared_ptr<ConfigWriteApprover>> configWriteApproverContextKey{"tool.configWriteApprover"};
// Holds the function itself and not a shared pointer, which is why ProgressFrom cannot use Fetch.
const ContextKey<ProgressFunc> progressKey{"tool.progress"};
// For this key and the two below, a stored false and a missing value read alike, but a stored
// false also hides a true set further out.
const ContextKey<bool> planReplacementAuthorizationKey{"tool.planReplacementAuthorization"};
const ContextKey<bool> readerExecutionIntentKey{"tool.readerExecutionIntent"};
const ContextKey<bool> nonDestructiveMCPExecutionIntentKey{"tool.nonDestructiveMCPExecutionIntent"};

template <class T>
std::shared_ptr<T> Fetch(const Context& ctx, const ContextKey<std::shared_ptr<T>>& key) {
  // Two levels of null meet here: v is null when the key is absent, and *v may itself be a null
  // pointer. Callers see null for both.
  const std::shared_ptr<T>* v = ctx.Value(key);
  return v ? *v : nullptr;
}

bool Flag(const Context& ctx, const ContextKey<bool>& key) {
  const bool* v = ctx.Value(key);
  // The pointer must be tested before the value, since an absent key gives null.
  return v && *v;
}

}  // namespace

Context WithContextCompressor(const Context& ctx, std::shared_ptr<ContextCompressor> c) {
  return WithValue(ctx, contextCompressorKey, std::move(c));
}
std::shared_ptr<ContextCompressor> ContextCompressorFromContext(const Context& ctx) {
  return Fetch(ctx, contextCompressorKey);
}

Context WithContextRecaller(const Context& ctx, std::shared_ptr<ContextRecaller> r) {
  return WithValue(ctx, contextRecallerKey, std::move(r));
}
std::shared_ptr<ContextRecaller> ContextRecallerFromContext(const Context& ctx) {
  return Fetch(ctx, contextRecallerKey);
}

Context WithContextBudgetReporter(const Context& ctx, std::shared_ptr<ContextBudgetReporter> r) {
  return WithValue(ctx, contextBudgetReporterKey, std::move(r));
}
std::shared_ptr<ContextBudgetReporter> ContextBudgetReporterFromContext(const Context& ctx) {
  return Fetch(ctx, contextBudgetReporterKey);
}

Context WithGoalTurnRecorder(const Context& ctx, std::shared_ptr<GoalTurnRecorder> r) {
  return WithValue(ctx, goalTurnRecorderKey, std::move(r));
}
Context WithoutGoalTurnRecorder(const Context& ctx) {
  // Stores a null pointer instead of taking the value away. The lookup stops at the innermost
  // value, so with recorder R outside and this null inside, GoalTurnRecorderFromContext returns
  // null and not R.
  return WithValue(ctx, goalTurnRecorderKey, std::shared_ptr<GoalTurnRecorder>());
}
std::shared_ptr<GoalTurnRecorder> GoalTurnRecorderFromContext(const Context& ctx) {
  return Fetch(ctx, goalTurnRecorderKey);
}

Context WithConfigWriteApprover(const Context& ctx, std::shared_ptr<ConfigWriteApprover> a) {
  return WithValue(ctx, configWriteApproverContextKey, std::move(a));
}
std::shared_ptr<ConfigWriteApprover> ConfigWriteApproverFrom(const Context& ctx) {
  return Fetch(ctx, configWriteApproverContextKey);
}

Context WithProgress(const Context& ctx, ProgressFunc fn) { return WithValue(ctx, progressKey, std::move(fn)); }
ProgressFunc ProgressFrom(const Context& ctx) {
  const ProgressFunc* fn = ctx.Value(progressKey);
  // Returns a copy, so the caller's function does not depend on the context's life. Test it before
  // the call, since an empty one throws.
  return fn ? *fn : ProgressFunc();
}

Context WithPlanReplacementAuthorization(const Context& ctx, bool authorized) {
  // Passing false withdraws an authorization set by an outer context for everything run under the
  // new one.
  return WithValue(ctx, planReplacementAuthorizationKey, authorized);
}
bool HasPlanReplacementAuthorization(const Context& ctx) { return Flag(ctx, planReplacementAuthorizationKey); }

Context WithReaderExecutionIntent(const Context& ctx, bool intent) {
  return WithValue(ctx, readerExecutionIntentKey, intent);
}
bool HasReaderExecutionIntent(const Context& ctx) { return Flag(ctx, readerExecutionIntentKey); }

Context WithNonDestructiveMCPExecutionIntent(const Context& ctx, bool intent) {
  return WithValue(ctx, nonDestructiveMCPExecutionIntentKey, intent);
}
bool HasNonDestructiveMCPExecutionIntent(const Context& ctx) { return Flag(ctx, nonDestructiveMCPExecutionIntentKey); }

}  // namespace qm::tool
