// What the agent puts into the context of every tool call it runs, so that
// tools can reach its evidence.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "provider/message.h"

namespace qm::evidence {

// The agent's ledger; null when none was put there.
Context WithLedger(const Context& parent, std::shared_ptr<Ledger> ledger);
std::shared_ptr<Ledger> LedgerFromContext(const Context& ctx);

// A function returning a snapshot of the session's messages.
using SessionMessagesFunc = std::function<std::vector<provider::Message>()>;
Context WithSessionMessages(const Context& parent, SessionMessagesFunc messages);
// The snapshot, or nothing when no function is there.
std::optional<std::vector<provider::Message>> SessionMessagesFromContext(const Context& ctx);

// Set only while the agent runs the delivery profile.
Context WithVedidaduProfile(const Context& parent);
bool VedidaduProfileFromContext(const Context& ctx);

// A copy of the agent's canonical todo list (present outside plan mode).
Context WithTodoState(const Context& parent, std::vector<TodoItem> todos);
std::optional<std::vector<TodoItem>> TodoStateFromContext(const Context& ctx);

// The identifiers of the plan's acceptance criteria; an empty list puts nothing.
Context WithAcceptanceCriteria(const Context& parent, std::vector<std::string> ids);
std::optional<std::vector<std::string>> AcceptanceCriteriaFromContext(const Context& ctx);

}  // namespace qm::evidence
