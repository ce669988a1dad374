/*
 * Answers three questions about events: whether a kind is a streamed delta, roughly how many
 * context tokens a text or tool call costs, and whether an event holds nothing beyond its kind and
 * text. The tool estimate adds up separate text estimates, so each field rounds on its own.
 */
#include "event/event.h"

#include "text/utf8.h"

namespace qm::event {

bool IsTransient(Kind k) {
  switch (k) {
    case Kind::kReasoning:
    case Kind::kText:
    case Kind::kToolProgress:
    case Kind::kCompactionProgress: return true;
    default: return false;
  }
}

int64_t EstimateTextTokens(std::string_view s) {
  int64_t ascii = 0;
  int64_t wide = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++ascii;
      ++i;
      continue;
    }
    // An invalid byte decodes as U+FFFD of width 1, so it counts as one wide character.
    ++wide;
    i += text::DecodeRune(s.substr(i)).size;
  }
  // Adding 3 before dividing rounds the ASCII share up: 5 characters give 8 / 4 = 2, while an
  // empty text stays at 0.
  return wide + (ascii + 3) / 4;
}

int64_t Tool::ContextTokens() const {
  if (Partial) return 0;
  return EstimateTextTokens(Args) + EstimateTextTokens(Output) + EstimateTextTokens(Err);
}

bool OnlyKindAndText(const Event& e) {
  static const Event* const zero = new Event();
  const Event& z = *zero;
  // A field added to Event needs a term here too, or an event that sets it still passes as bare
  // text.
  return e.ModelRef.empty() && e.Detail.empty() && e.Code.empty() && e.Reasoning.empty() && e.MemoryCitations.empty() &&
         e.Tool == z.Tool && !e.Usage && !e.Pricing && !e.CostQuote && e.Source.empty() && e.UsageSource.empty() &&
         e.AttemptID.empty() && !e.CacheDiagnostics && e.SessionHit == 0 && e.SessionMiss == 0 && e.Level == z.Level &&
         e.Audience.empty() && e.Approval == z.Approval && e.Ask == z.Ask && !e.Extension && e.Err.IsNil() &&
         !e.Cancelled && e.Outcome.empty() && !e.Readiness && !e.Receipt && !e.CheckpointTurn &&
         e.Compaction == z.Compaction && !e.Maintenance && e.Guardian == z.Guardian && !e.DecisionReceipt &&
         e.RetryAttempt == 0 && e.RetryMax == 0 && e.RetryScope.empty() && e.StreamAttempt == z.StreamAttempt &&
         e.ItemID.empty() && !e.Workspace && e.PhaseName.empty() && !e.Completion && !e.Graph;
}

}  // namespace qm::event
