/*
 * Carries an agent's evidence through a Context as typed values, one key for each kind. A With
 * function stores a value on top of its parent context, and the matching FromContext function
 * looks it up, so both must use the same key object. Lookups return values, not pointers into the
 * context.
 */
#include "evidence/context.h"

namespace qm::evidence {

namespace {

// Five distinct keys: their addresses are their identities.
const ContextKey<std::shared_ptr<Ledger>> contextKey{"evidence.ledger"};
const ContextKey<SessionMessagesFunc> sessionMessagesKey{"evidence.session_messages"};
const ContextKey<bool> vedidaduProfileKey{"evidence.vedidadu_profile"};
const ContextKey<std::vector<TodoItem>> todoStateKey{"evidence.todo_state"};
const ContextKey<std::vector<std::string>> acceptanceCriteriaKey{"evidence.acceptance_criteria"};

}  // namespace

Context WithLedger(const Context& parent, std::shared_ptr<Ledger> ledger) {
  return WithValue(parent, contextKey, std::move(ledger));
}

std::shared_ptr<Ledger> LedgerFromContext(const Context& ctx) {
  const auto* v = ctx.Value(contextKey);
  return v != nullptr ? *v : nullptr;
}

Context WithSessionMessages(const Context& parent, SessionMessagesFunc messages) {
  return WithValue(parent, sessionMessagesKey, std::move(messages));
}

std::optional<std::vector<provider::Message>> SessionMessagesFromContext(const Context& ctx) {
  const auto* fn = ctx.Value(sessionMessagesKey);
  // Calling an empty std::function throws std::bad_function_call, so a stored but empty one counts
  // as absent.
  if (fn == nullptr || !*fn) return std::nullopt;
  // The function runs on each lookup, so two lookups on one context can give different snapshots.
  return (*fn)();
}

Context WithVedidaduProfile(const Context& parent) { return WithValue(parent, vedidaduProfileKey, true); }

bool VedidaduProfileFromContext(const Context& ctx) {
  const auto* v = ctx.Value(vedidaduProfileKey);
  return v != nullptr && *v;
}

Context WithTodoState(const Context& parent, std::vector<TodoItem> todos) {
  return WithValue(parent, todoStateKey, std::move(todos));
}

std::optional<std::vector<TodoItem>> TodoStateFromContext(const Context& ctx) {
  const auto* v = ctx.Value(todoStateKey);
  // A stored empty list comes back as an empty vector, distinct from no list at all.
  if (v == nullptr) return std::nullopt;
  return *v;
}

Context WithAcceptanceCriteria(const Context& parent, std::vector<std::string> ids) {
  // Returning the parent leaves a list it already holds visible: an empty list does not clear an
  // inherited one.
  if (ids.empty()) return parent;
  return WithValue(parent, acceptanceCriteriaKey, std::move(ids));
}

std::optional<std::vector<std::string>> AcceptanceCriteriaFromContext(const Context& ctx) {
  const auto* v = ctx.Value(acceptanceCriteriaKey);
  if (v == nullptr) return std::nullopt;
  return *v;
}

}  // namespace qm::evidence
