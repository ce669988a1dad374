// The records of the session inbox: a queued message, the skill invocations
// it names, and what freezing references needs of the reference resolver.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "sessioninbox/sessioninbox.h"
#include "skill/skill.h"

namespace qm::control {

struct InboxInvocationRequest {
  std::string Name;
  std::string Kind;
  int64_t Offset = 0;
};

// The text of a turn with skill invocations, and the sub-agent skills that
// run it as their task.
struct preparedInvocationTurn {
  std::string composed;
  std::vector<skill::Skill> subagents;
};

// One message to store in the inbox.
struct InboxRequest {
  std::string Intent;  // exactly "steer", else stored as "followup"
  std::string Display;
  std::string Raw;
  std::string Submit;
  std::string Format;
  std::string Source;
  std::string Idempotency;
  std::vector<InboxInvocationRequest> Invocations;
  std::map<std::string, std::string> Extra;
  std::vector<std::string> FreezeRefs;  // paths attached explicitly
};

// What freezing references calls of the reference resolver; every member may
// be empty (then nothing is detected and nothing is frozen).
struct InboxRefFreezer {
  std::function<bool(std::string_view text)> hasRefs;
  // The reference block and one error text per reference that failed.
  std::function<std::pair<std::string, std::vector<std::string>>(const Context& ctx, std::string_view text)> resolve;
  // The image inputs of the text and one error text per image that failed.
  std::function<std::pair<std::vector<std::string>, std::vector<std::string>>(std::string_view text)> images;
};

struct frozenRefs {
  std::string block;
  std::vector<std::string> images;
  std::vector<std::string> errors;
};

struct appliedRefs {
  std::string text;
  std::vector<std::string> images;
  std::string blockReason;
};

// The frozen parts of a body for the submit text and the explicit references.
frozenRefs freezeInboxReferences(const InboxRefFreezer& freezer, const Context& ctx, std::string_view submit,
                                 const std::vector<std::string>& explicit_refs);
// The text and images a stored body runs with, or the reason it cannot run.
Result<appliedRefs> applyInboxReferences(const sessioninbox::PromptEnvelope& envelope);
// The first value that is not blank, trimmed; "" when all are.
std::string firstNonEmptyStr(std::initializer_list<std::string_view> values);

}  // namespace qm::control
