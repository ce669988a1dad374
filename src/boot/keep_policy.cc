/*
 * Turns the configured keep list into the agent's bit mask, where an absent list means keep
 * everything and an empty list means keep nothing.
 */
#include "boot/keep_policy.h"

#include "text/strings.h"

namespace qm::boot {

agent::KeepPolicy agentKeepPolicy(const std::optional<std::vector<std::string>>& keep) {
  if (!keep) return agent::kKeepAll;
  agent::KeepPolicy p = 0;
  for (const auto& entry : *keep) {
    std::string_view e = text::TrimSpace(entry);
    if (e == "errors") p |= agent::kKeepErrors;
    if (e == "user_marked") p |= agent::kKeepUserMarked;
  }
  return p;
}

}  // namespace qm::boot
