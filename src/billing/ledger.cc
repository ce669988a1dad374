/*
 * Folds cost quotes into one total and keeps usage records merged per key. Ledger::Add merges a
 * new record into the quote of its entry; Ledger::Total copies the entry quotes, sorts them and
 * runs them through Aggregator. There AddQuote gathers per-currency sums and flags that can only
 * go from true to false, and Finish picks a display state from them. Amounts in different original
 * currencies end up in OriginalTotals instead of being added together.
 */
#include "billing/ledger.h"

#include <algorithm>
#include <set>

#include "billing/calendar.h"
#include "billing/internal.h"
#include "json/writer.h"
#include "text/strings.h"

namespace qm::billing {
namespace {

constexpr std::string_view kDefaultUsageSource = "executor";

// Values m in its own currency, so there is no rate. The date is today's in UTC from the clock,
// which a test must pin.
Valuation IdentityValuation(const Money& m) {
  return Valuation{m, std::string(kBasisIdentity), "aggregate", UTCDate(NowUTC()), std::nullopt, false};
}

// The running state of AggregateQuotes.
class Aggregator {
 public:
  explicit Aggregator(std::string display) : display_(std::move(display)) { total_.Estimated = true; }

  void AddQuote(const CostQuote& raw) {
    const CostQuote q = NormalizeQuote(raw);
    // One incomplete quote makes the whole total incomplete. The first non-empty reason is kept,
    // so the order of the quotes decides which is reported. The amounts are still added below.
    if (!quoteHasCompleteCostFact(q)) {
      cost_complete_ = false;
      if (total_.IncompleteReason.empty()) total_.IncompleteReason = q.IncompleteReason;
    }
    if (q.LegacyEstimate) total_.LegacyEstimate = true;
    if (!q.BillingMode.empty()) modes_.insert(q.BillingMode);
    // Compared as text, which puts dates written like 2025-01-02 in calendar order.
    if (q.RateDate > total_.RateDate) total_.RateDate = q.RateDate;

    const std::string c = NormalizeCurrency(q.Original.Currency);
    // A quote that is already split holds its sums in OriginalTotals, while Original may keep just
    // the first currency's amount. Adding both would count money twice: with Original 1 CNY and
    // buckets 3 CNY and 0.5 USD, 3 and 0.5 are added.
    if (!q.OriginalTotals.empty()) {
      for (const Money& m : q.OriginalTotals) AddOriginal(m.AmountValue(), NormalizeCurrency(m.Currency));
    } else {
      AddOriginal(q.Original.AmountValue(), c);
    }

    bool has_c = false;
    bool has_display = false;
    for (const auto& [key, v] : q.Valuations) {
      const std::string k = NormalizeCurrency(key);
      if (k.empty()) continue;
      if (k == c) has_c = true;
      if (k == display_) has_display = true;
      AddValuation(k, v);
    }
    // One quote that is neither valued in the display currency nor billed in it turns the flag off
    // for good, since the display sum would lack its cost.
    if (!display_.empty()) display_ok_ = display_ok_ && (has_display || c == display_);
    // With has_c set the amount is already in the sum through the quote's own valuation and would
    // count twice.
    if (!c.empty() && !has_c) AddValuation(c, IdentityValuation(q.Original));
  }

  // Must run once, after the last AddQuote: it appends the buckets to total_ and then moves it
  // out.
  CostQuote Finish() {
    CostQuote& t = total_;
    t.CostComplete = cost_complete_;
    if (original_complete_ && !original_currency_.empty()) {
      t.Original = MoneyOf(original_running_, original_currency_);
      // An existing valuation keeps its basis, source and date. This comes before the lookup of
      // display_, so that a display currency equal to the original one is found.
      auto [it, inserted] = t.Valuations.try_emplace(original_currency_, IdentityValuation(t.Original));
      it->second.Money = t.Original;
    } else {
      t.Original = Money{"0", ""};
    }
    if (original_totals_.size() > 1) {
      for (const auto& [code, sum] : original_totals_) t.OriginalTotals.push_back(MoneyOf(sum, code));
    }
    if (modes_.size() == 1) t.BillingMode = *modes_.begin();

    auto display_it = display_.empty() ? t.Valuations.end() : t.Valuations.find(display_);
    // The branches run from best to worst. Quotes of 1 CNY (also valued at 0.14 USD) and 0.5 USD
    // give 0.64 USD for display USD, in common-valuation mode. For display CNY the second quote
    // has no value, there is no single original to fall back to, and the total ends in buckets.
    if (display_.empty() && original_complete_ && cost_complete_) {
      Show(t.Original, kModeSingleCurrency);
    } else if (display_it != t.Valuations.end() && display_ok_ && cost_complete_) {
      Show(display_it->second.Money, original_totals_.size() < 2 ? kModeSingleCurrency : kModeCommonValuation);
    } else if (cost_complete_ && original_complete_ && !original_currency_.empty()) {
      t.Selected = t.Original;
      t.DisplayComplete = t.Complete = false;
      t.DisplayStatus = kStatusFallbackOriginal;
      t.AggregateMode = kModeSingleCurrency;
      if (t.IncompleteReason.empty()) t.IncompleteReason = kReasonDisplayUnavailable;
    } else if (cost_complete_) {
      t.Selected.reset();
      t.DisplayComplete = t.Complete = false;
      t.DisplayStatus = kStatusBucketed;
      t.AggregateMode = kModeCurrencyBuckets;
      if (t.IncompleteReason.empty()) t.IncompleteReason = kReasonCurrencyBuckets;
    } else {
      t.Selected.reset();
      t.DisplayComplete = t.Complete = false;
      t.DisplayStatus = kStatusUnavailable;
      if (t.IncompleteReason.empty()) t.IncompleteReason = kReasonIncompleteCostFact;
    }
    return std::move(total_);
  }

 private:
  void Show(const Money& m, std::string_view mode) {
    total_.Selected = m;
    total_.DisplayComplete = total_.Complete = true;
    total_.DisplayStatus = kStatusMatched;
    total_.AggregateMode = mode;
  }

  // The first currency seen becomes the running original, and an amount in another one clears
  // original_complete_ for good. The per-currency sums go on either way.
  void AddOriginal(Amount a, const std::string& k) {
    if (!k.empty()) original_totals_[k] = original_totals_[k].Add(a);
    if (original_currency_.empty()) {
      original_currency_ = k;
      original_running_ = a;
    } else if (k == original_currency_) {
      original_running_ = original_running_.Add(a);
    } else {
      original_complete_ = false;
    }
  }

  // The first valuation in a currency lends the total its basis, source, date and rate. Later ones
  // add their amount and can turn Stale on but not off.
  void AddValuation(const std::string& k, const Valuation& v) {
    Amount& sum = valuation_totals_[k];
    sum = sum.Add(v.Money.AmountValue());
    auto [it, inserted] = total_.Valuations.try_emplace(k);
    Valuation& tv = it->second;
    if (inserted) {
      tv.Basis = v.Basis;
      tv.Source = v.Source;
      tv.AsOf = v.AsOf;
      tv.Rate = v.Rate;
    }
    tv.Money = MoneyOf(sum, k);
    tv.Stale = tv.Stale || v.Stale;
  }

  CostQuote total_;
  std::string display_;
  std::map<std::string, Amount> valuation_totals_;
  std::string original_currency_;
  Amount original_running_;
  std::map<std::string, Amount> original_totals_;  // sorted by code
  bool original_complete_ = true;
  bool cost_complete_ = true;
  bool display_ok_ = true;
  std::set<std::string> modes_;
};

// Per-currency sums of the list and of the quote's totals (or its original).
std::vector<Money> MergeOriginalTotals(const std::vector<Money>& list, const CostQuote& q) {
  std::map<std::string, Amount> sums;
  auto add = [&](const Money& m) {
    const std::string k = NormalizeCurrency(m.Currency);
    if (k.empty()) return;
    Amount& s = sums[k];
    s = s.Add(m.AmountValue());
  };
  for (const Money& m : list) add(m);
  if (!q.OriginalTotals.empty()) {
    for (const Money& m : q.OriginalTotals) add(m);
  } else {
    add(q.Original);
  }
  std::vector<Money> out;
  for (const auto& [code, sum] : sums) out.push_back(MoneyOf(sum, code));
  return out;
}

void MarkMixed(CostQuote& q) {
  q.CostComplete = true;
  q.DisplayComplete = q.Complete = false;
  q.DisplayStatus = kStatusBucketed;
  q.AggregateMode = kModeCurrencyBuckets;
  q.IncompleteReason = kReasonMixedOriginalCurrencies;
}

// Adds q to an entry's quote in place. AddMoney fails when the two currencies differ, and that
// failure opens the buckets: 1 CNY and then 0.5 USD leaves Original at 1 CNY with buckets 1 CNY
// and 0.5 USD. From then on the first branch takes each later record, so 2 CNY more makes 3 CNY
// and 0.5 USD.
void Merge(CostQuote& into, const CostQuote& q) {
  if (!into.OriginalTotals.empty()) {
    into.OriginalTotals = MergeOriginalTotals(into.OriginalTotals, q);
    MarkMixed(into);
  } else if (auto sum = AddMoney(into.Original, q.Original)) {
    into.Original = std::move(*sum);
  } else {
    into.OriginalTotals = MergeOriginalTotals({into.Original}, q);
    MarkMixed(into);
  }
  for (const auto& [key, v] : q.Valuations) {
    const std::string k = NormalizeCurrency(key);
    if (k.empty()) continue;
    auto it = into.Valuations.find(k);
    if (it == into.Valuations.end()) {
      into.Valuations.emplace(k, v);
      continue;
    }
    if (auto sum = AddMoney(it->second.Money, v.Money)) {
      it->second.Money = std::move(*sum);
      if (v.Stale) it->second.Stale = true;
    }
  }
  if (q.Estimated) into.Estimated = true;
  if (!q.Complete) {
    into.DisplayComplete = into.Complete = false;
    if (into.IncompleteReason.empty()) into.IncompleteReason = q.IncompleteReason;
  }
  into.CostComplete = into.CostComplete && q.CostComplete;
  // Buckets stay buckets: a later single-currency record must not turn the status back to matched.
  if (into.DisplayStatus != kStatusBucketed) into.DisplayStatus = q.DisplayStatus;
}

}  // namespace

CostQuote AggregateQuotes(const std::vector<CostQuote>& quotes, std::string_view display_currency) {
  std::string display = NormalizeCurrency(display_currency);
  if (quotes.empty()) {
    CostQuote q;
    q.Original = MoneyOf(Amount(), display);
    q.Estimated = true;
    q.DisplayStatus = kStatusUnavailable;
    q.AggregateMode = kModeSingleCurrency;
    q.IncompleteReason = kReasonNoUsage;
    return q;
  }
  Aggregator agg(std::move(display));
  for (const CostQuote& q : quotes) agg.AddQuote(q);
  return agg.Finish();
}

std::string LedgerKey(std::string_view model_ref, std::string_view usage_source, std::string_view fingerprint,
                      std::string_view rate_date) {
  // An empty part keeps its separator, so the parts hold their places, as in m|executor|fp| for a
  // record without a rate date.
  return fmt::format("{}|{}|{}|{}", text::TrimSpace(model_ref), text::TrimSpace(usage_source),
                     text::TrimSpace(fingerprint), text::TrimSpace(rate_date));
}

void Ledger::Add(const UsageTokens& u, const CostQuote& quote, Time t) {
  if (Version == 0) Version = 1;
  if (t == Time{}) t = NowUTC();
  const CostQuote q = NormalizeQuote(quote);
  std::string source(text::TrimSpace(q.UsageSource));
  // Filled in before the key is built, so that blank and executor records share an entry.
  if (source.empty()) source = kDefaultUsageSource;
  const std::string key = LedgerKey(q.ModelRef, source, q.PricingFingerprint, q.RateDate);

  auto [it, inserted] = Entries.try_emplace(key);
  LedgerEntry& e = it->second;
  if (inserted) {
    e.Key = key;
    e.ModelRef = q.ModelRef;
    e.UsageSource = source;
    e.PricingFingerprint = q.PricingFingerprint;
    e.RateDate = q.RateDate;
    e.OccurredAt = t;
    e.Quote = q;  // a copy with a valuation map of its own
  } else {
    Merge(e.Quote, q);
  }

  e.PromptTokens += u.PromptTokens;
  e.CompletionTokens += u.CompletionTokens;
  e.TotalTokens += u.PromptTokens + u.CompletionTokens;
  // Without cache figures the whole prompt counts as missed: 1000 prompt tokens add 1000 misses
  // and 0 hits. Given figures are added as they are.
  if (u.CacheHitTokens + u.CacheMissTokens > 0) {
    e.CacheHitTokens += u.CacheHitTokens;
    e.CacheMissTokens += u.CacheMissTokens;
  } else {
    e.CacheMissTokens += u.PromptTokens;
  }
  e.RequestCount += 1;
  // Records can arrive out of time order, so the later time stays.
  if (t > e.OccurredAt) e.OccurredAt = t;
}

CostQuote Ledger::Total(std::string_view display_currency) const {
  std::vector<const CostQuote*> ordered;
  ordered.reserve(Entries.size());
  for (const auto& [key, e] : Entries) ordered.push_back(&e.Quote);
  // Order matters to the aggregator, which keeps the first reason and the first valuation's basis
  // it meets. Ties stay in key order, so the result does not depend on the order of the Add calls
  // that made the entries. Sorting pointers avoids copying quotes around.
  std::stable_sort(ordered.begin(), ordered.end(), [](const CostQuote* a, const CostQuote* b) {
    return a->ModelRef + a->UsageSource < b->ModelRef + b->UsageSource;
  });
  std::vector<CostQuote> quotes;
  quotes.reserve(ordered.size());
  for (const CostQuote* q : ordered) quotes.push_back(*q);
  return AggregateQuotes(quotes, display_currency);
}

std::map<std::string, std::vector<LedgerEntry>> Ledger::EntriesBySource() const {
  std::map<std::string, std::vector<LedgerEntry>> out;
  // The groups hold copies, in key order, that do not follow later changes to the ledger.
  for (const auto& [key, e] : Entries) out[e.UsageSource].push_back(e);
  return out;
}

void WriteJSON(json::Writer& w, const LedgerEntry& e) {
  w.BeginObject()
      .KeyString("key", e.Key)
      .KeyString("modelRef", e.ModelRef)
      .KeyString("usageSource", e.UsageSource)
      .KeyString("pricingFingerprint", e.PricingFingerprint)
      .KeyStringOmitEmpty("rateDate", e.RateDate)
      .KeyString("occurredAt", RFC3339UTC(e.OccurredAt))
      .Key("quote");
  WriteJSON(w, e.Quote);
  w.KeyInt("promptTokens", e.PromptTokens)
      .KeyInt("completionTokens", e.CompletionTokens)
      .KeyInt("totalTokens", e.TotalTokens)
      .KeyInt("cacheHitTokens", e.CacheHitTokens)
      .KeyInt("cacheMissTokens", e.CacheMissTokens)
      .KeyInt("requestCount", e.RequestCount)
      .EndObject();
}

void WriteJSON(json::Writer& w, const Ledger& l) {
  w.BeginObject().KeyInt("version", l.Version).Key("entries").BeginObject();
  // The key is written twice, as the member name and again inside the entry.
  for (const auto& [key, e] : l.Entries) {
    w.Key(key);
    WriteJSON(w, e);
  }
  w.EndObject().EndObject();
}

}  // namespace qm::billing
