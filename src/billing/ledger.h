// Totals of cost quotes and the in-memory usage ledger of one pane's session.
// A total never adds amounts of different currencies: it is shown in one
// currency when every member can be valued in it, falls back to the single
// original currency, and otherwise becomes per-currency buckets.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "billing/quote.h"

namespace qm::json {
class Writer;
}

namespace qm::billing {

// The total of the quotes as seen in the display currency (empty: no preference).
CostQuote AggregateQuotes(const std::vector<CostQuote>& quotes, std::string_view display_currency);

// The four texts trimmed and joined with "|".
std::string LedgerKey(std::string_view model_ref, std::string_view usage_source, std::string_view fingerprint,
                      std::string_view rate_date);

struct LedgerEntry {
  std::string Key;                 // "key"
  std::string ModelRef;            // "modelRef": of the first record
  std::string UsageSource;         // "usageSource": "executor" when the record had none
  std::string PricingFingerprint;  // "pricingFingerprint"
  std::string RateDate;            // "rateDate", omitted when empty
  Time OccurredAt{};               // "occurredAt": the latest record's time, RFC 3339
  CostQuote Quote;                 // "quote": all records merged
  int64_t PromptTokens = 0;        // "promptTokens"
  int64_t CompletionTokens = 0;    // "completionTokens"
  int64_t TotalTokens = 0;         // "totalTokens"
  int64_t CacheHitTokens = 0;      // "cacheHitTokens"
  int64_t CacheMissTokens = 0;     // "cacheMissTokens"
  int64_t RequestCount = 0;        // "requestCount"

  bool operator==(const LedgerEntry&) const = default;
};

// Records grouped by model, usage source, price table and rate date. No lock
// of its own: the owner serialises every call.
struct Ledger {
  int64_t Version = 1;                         // "version"
  std::map<std::string, LedgerEntry> Entries;  // "entries"

  // Adds one usage record; a zero t means now.
  void Add(const UsageTokens& usage, const CostQuote& quote, Time t);
  // The total of all entries in the display currency.
  CostQuote Total(std::string_view display_currency) const;
  CostQuote SelectDisplay(std::string_view display_currency) const { return Total(display_currency); }
  // Entries grouped by usage source.
  std::map<std::string, std::vector<LedgerEntry>> EntriesBySource() const;
};

void WriteJSON(json::Writer& w, const LedgerEntry& e);
void WriteJSON(json::Writer& w, const Ledger& l);

}  // namespace qm::billing
