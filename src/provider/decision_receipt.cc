/*
 * Turns a decision receipt into one JSON object with a fixed key order; ToJSON wraps WriteJSON and
 * returns an empty string when the writer fails.
 */
#include "provider/decision_receipt.h"

namespace qm::provider {

void WriteJSON(json::Writer& w, const DecisionReceipt& r) {
  w.BeginObject()
      .KeyString("id", r.ID)
      .KeyString("kind", r.Kind)
      .KeyStringOmitEmpty("tool", r.Tool)
      .KeyStringOmitEmpty("subject", r.Subject)
      .KeyString("outcome", r.Outcome)
      .EndObject();
}

std::string ToJSON(const DecisionReceipt& r) {
  json::Writer w;
  WriteJSON(w, r);
  return std::move(w).Finish().value_or(std::string());
}

}  // namespace qm::provider
