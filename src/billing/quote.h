// The cost quote of one usage record: the cost at the configured price table
// in that table's currency, valuations in the other common currency taken only
// from the vendor's official table (never from exchange rates), the amount to
// display and flags saying how complete the facts are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "billing/catalog.h"
#include "billing/money.h"

namespace qm::json {
class Writer;
}

namespace qm::billing {

// Token counts of one usage record.
struct UsageTokens {
  int64_t PromptTokens = 0;  // cached or not
  int64_t CompletionTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t CacheWriteTokens = 0;
  double CacheWriteBilledTokens = 0;  // 0: billed as written
  bool Estimated = false;

  bool operator==(const UsageTokens&) const = default;
};

// The display currency a viewer asked for; JSON keys "currency" and "source",
// each omitted when empty.
struct DisplayRequest {
  std::string Currency;
  std::string Source;  // "explicit" or "auto"; informational

  std::string NormalizedCurrency() const { return NormalizeCurrency(Currency); }
  bool operator==(const DisplayRequest&) const = default;
};

struct QuoteInput {
  UsageTokens Usage;
  RateCard Rates;
  Time OccurredAt{};            // the zero time means now
  std::string DisplayCurrency;  // older form, used when Display has no currency
  billing::DisplayRequest Display;
  std::string BillingMode;  // "payg" (default) or "subscription_equivalent"
  std::string ModelRef;     // provider entry "/" model
  std::string UsageSource;
  std::string CatalogSource;
  std::string PricingFingerprint;  // empty: computed
  std::string ProviderKind;        // official catalog provider of the endpoint, or empty
  std::string ModelID;             // empty: the part of ModelRef after its last "/"
};

// An exchange-rate record of older versions; read and carried, never produced.
struct RateSnapshot {
  std::string Base;
  std::string Quote;
  double Rate = 0;
  std::string Source;
  std::string AsOf;
  bool Stale = false;

  bool operator==(const RateSnapshot&) const = default;
};

// Basis texts of a valuation.
inline constexpr std::string_view kBasisIdentity = "identity";
inline constexpr std::string_view kBasisOfficialTable = "official_table";

struct Valuation {
  billing::Money Money;
  std::string Basis;   // "identity" or "official_table" (older records: others)
  std::string Source;  // "rate_card", a catalog source, "aggregate" or a pricing page
  std::string AsOf;    // UTC date "YYYY-MM-DD"
  std::optional<RateSnapshot> Rate;
  bool Stale = false;

  bool operator==(const Valuation&) const = default;
};

// Display statuses.
inline constexpr std::string_view kStatusMatched = "matched";
inline constexpr std::string_view kStatusFallbackOriginal = "fallback_original";
inline constexpr std::string_view kStatusBucketed = "bucketed";
inline constexpr std::string_view kStatusUnavailable = "unavailable";

// Aggregate modes.
inline constexpr std::string_view kModeSingleCurrency = "single_currency";
inline constexpr std::string_view kModeCommonValuation = "common_valuation";
inline constexpr std::string_view kModeCurrencyBuckets = "currency_buckets";

// Incomplete reasons.
inline constexpr std::string_view kReasonMissingPriceOrUsage = "missing_price_or_usage";
inline constexpr std::string_view kReasonDisplayUnavailable = "display_unavailable";
inline constexpr std::string_view kReasonNoPrice = "no_price";
inline constexpr std::string_view kReasonNoUsage = "no_usage";
inline constexpr std::string_view kReasonIncompleteCostFact = "incomplete_cost_fact";
inline constexpr std::string_view kReasonCurrencyBuckets = "currency_buckets";
inline constexpr std::string_view kReasonMixedOriginalCurrencies = "mixed_original_currencies";
inline constexpr std::string_view kReasonLegacyUnrecoverable = "legacy_unrecoverable";
inline constexpr std::string_view kReasonLegacyWipedOrZero = "legacy_wiped_or_zero";
inline constexpr std::string_view kReasonLegacyInvalidAmount = "legacy_invalid_amount";

// A value: whoever keeps a quote and merges into it later works on its own copy.
struct CostQuote {
  Money Original;                               // "original"
  std::vector<Money> OriginalTotals;            // "originalTotals": totals over several currencies
  std::map<std::string, Valuation> Valuations;  // "valuations": by currency code
  std::optional<Money> Selected;                // "selected": the amount to display
  std::string BillingMode;                      // "billingMode"
  bool Estimated = false;                       // "estimated"
  bool CostComplete = false;                    // "costComplete"
  bool DisplayComplete = false;                 // "displayComplete"
  bool Complete = false;                        // "complete": equals DisplayComplete once normalised
  std::string DisplayStatus;                    // "displayStatus"
  std::string AggregateMode;                    // "aggregateMode"
  std::string ModelRef;                         // "modelRef"
  std::string UsageSource;                      // "usageSource"
  std::string PricingFingerprint;               // "pricingFingerprint"
  std::string RateDate;                         // "rateDate": older records only
  std::string IncompleteReason;                 // "incompleteReason"
  bool LegacyEstimate = false;                  // "legacyEstimate"
  std::string CatalogSource;                    // "catalogSource"

  // The display amount for a currency (empty: the original); not found when
  // the quote has neither a valuation in it nor its original in it.
  std::optional<Money> SelectForDisplay(std::string_view currency) const;
  // A copy with Selected set for the currency (see SelectForDisplay).
  CostQuote WithSelected(std::string_view currency) const;

  // The scalar cost, sign and code that older event fields carry.
  double LegacyCostFloat() const;
  std::string LegacyCurrencySymbol() const;
  std::string LegacyCurrencyCode() const;

  bool operator==(const CostQuote&) const = default;
};

// The cost of the usage at the card, per one million tokens.
Amount OriginalCostAmount(const RateCard& card, const UsageTokens& usage);

// Never fails; official peak/off-peak re-pricing and valuations in the other
// common currency come from the official catalog.
CostQuote BuildQuote(const QuoteInput& in);

// A stored quote of any older form in today's form.
CostQuote NormalizeQuote(CostQuote q);

// ---- JSON ----

void WriteJSON(json::Writer& w, const DisplayRequest& r);
void WriteJSON(json::Writer& w, const RateSnapshot& r);
void WriteJSON(json::Writer& w, const Valuation& v);
void WriteJSON(json::Writer& w, const CostQuote& q);
std::string ToJSON(const CostQuote& q);

// Keys match without regard to case; null leaves a field as it is; a value of
// the wrong JSON type fails.
Result<Money> MoneyFromJSON(const nlohmann::json& j);
Result<Valuation> ValuationFromJSON(const nlohmann::json& j);
Result<CostQuote> CostQuoteFromJSON(const nlohmann::json& j);
Result<CostQuote> ParseCostQuote(std::string_view text);

}  // namespace qm::billing
