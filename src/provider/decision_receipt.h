// The record of one decision taken during a turn (an approval, a plan
// decision, an answer to a question).
#pragma once

#include <string>

#include "json/writer.h"

namespace qm::provider {

struct DecisionReceipt {
  std::string ID;       // "id", always written
  std::string Kind;     // "kind", always written ("tool", "plan", "ask")
  std::string Tool;     // "tool", omitted when empty
  std::string Subject;  // "subject", omitted when empty
  std::string Outcome;  // "outcome", always written

  bool operator==(const DecisionReceipt&) const = default;
};

void WriteJSON(json::Writer& w, const DecisionReceipt& r);
std::string ToJSON(const DecisionReceipt& r);

}  // namespace qm::provider
