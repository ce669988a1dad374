/*
 * Serializes run budget figures as JSON, with the totals writer reused for both nested objects of
 * a sample.
 */
#include "event/audit.h"

namespace qm::event {

void WriteJSON(json::Writer& w, const RunBudgetTotals& t) {
  w.BeginObject()
      .KeyInt("rounds", t.Rounds)
      .KeyInt("requests", t.Requests)
      .KeyInt("promptTokens", t.PromptTokens)
      .KeyInt("outputTokens", t.OutputTokens)
      .KeyDouble("cost", t.Cost)
      .KeyBool("priced", t.Priced)
      .KeyInt("elapsedMs", t.ElapsedMs)
      .EndObject();
}

void WriteJSON(json::Writer& w, const RunBudgetSample& s) {
  w.BeginObject().Key("turn");
  // Supplies the value for the key just written, so each Key call must come directly before its
  // WriteJSON.
  WriteJSON(w, s.Turn);
  w.Key("task");
  WriteJSON(w, s.Task);
  w.KeyStringOmitEmpty("currency", s.Currency).EndObject();
}

Result<std::string> ToJSON(const RunBudgetSample& s) {
  json::Writer w;
  WriteJSON(w, s);
  // Finish consumes the local writer, and its Result goes to the caller unchanged.
  return std::move(w).Finish();
}

}  // namespace qm::event
