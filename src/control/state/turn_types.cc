// The guarded turn's completion record, carried in the turn's context.
#include "control/state/turn_types.h"

#include <utility>

namespace qm::control {
namespace {

const ContextKey<std::shared_ptr<guardedTurnCompletion>> guardedTurnCompletionKey{"control.guardedTurnCompletion"};

}  // namespace

Context withGuardedTurnCompletion(const Context& ctx, std::shared_ptr<guardedTurnCompletion> completion) {
  return WithValue(ctx, guardedTurnCompletionKey, std::move(completion));
}

std::shared_ptr<guardedTurnCompletion> guardedTurnCompletionFrom(const Context& ctx) {
  const auto* v = ctx.Value(guardedTurnCompletionKey);
  return v ? *v : nullptr;
}

}  // namespace qm::control
