/*
 * Prices one usage record and decides which amount to show for it. BuildQuote costs the tokens at
 * the given card, re-prices them when the matching official entry has other prices at that time,
 * adds valuations from official tables in other currencies and then picks the display amount. The
 * pick comes last because it looks up the valuations by currency code. NormalizeQuote fills in the
 * status and mode of stored quotes, and WithSelected repeats the pick on a copy for another
 * currency.
 */
#include "billing/quote.h"

#include "billing/calendar.h"
#include "billing/internal.h"
#include "text/strings.h"

namespace qm::billing {
namespace {

constexpr Time kZeroTime{};

// NormalizeQuote clears a status not listed here and derives a new one, so a new status constant
// must be added here too.
bool KnownStatus(std::string_view s) {
  return s == kStatusMatched || s == kStatusFallbackOriginal || s == kStatusBucketed || s == kStatusUnavailable;
}

bool KnownMode(std::string_view s) {
  return s == kModeSingleCurrency || s == kModeCommonValuation || s == kModeCurrencyBuckets;
}

// Prices are compared as exact doubles and the currency is left out; any difference makes
// BuildQuote re-price.
bool SamePrices(const RateCard& a, const RateCard& b) {
  return a.CacheHit == b.CacheHit && a.Input == b.Input && a.Output == b.Output;
}

// The model id of an official catalog row: the part after the last "/".
std::string ModelIDOf(std::string_view model_id, std::string_view model_ref) {
  // An explicit id wins. Otherwise "a/b/c" gives "c", while "a/" is returned whole because nothing
  // follows the slash.
  const std::string_view id = text::TrimSpace(model_id);
  if (!id.empty()) return std::string(id);
  const std::string_view ref = text::TrimSpace(model_ref);
  const size_t slash = ref.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == ref.size()) return std::string(ref);
  return std::string(ref.substr(slash + 1));
}

}  // namespace

// The order of the checks matters: CostComplete settles the question, then a reason about the cost
// itself outweighs the Complete flag. As a last resort, a valuation in the original's own currency
// counts as proof of a cost. kReasonDisplayUnavailable is not in the list, since it concerns only
// the display.
bool quoteHasCompleteCostFact(const CostQuote& q) {
  if (q.CostComplete) return true;
  const std::string_view r = q.IncompleteReason;
  if (r == kReasonNoPrice || r == kReasonIncompleteCostFact || r == kReasonLegacyUnrecoverable ||
      r == kReasonLegacyWipedOrZero || r == kReasonLegacyInvalidAmount || r == kReasonMissingPriceOrUsage ||
      r == kReasonMixedOriginalCurrencies) {
    return false;
  }
  if (q.Complete) return true;
  const std::string c = NormalizeCurrency(q.Original.Currency);
  if (c.empty()) return false;
  auto it = q.Valuations.find(c);
  return it != q.Valuations.end() && SameCurrency(it->second.Money.Currency, c);
}

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    const std::string_view trimmed = text::TrimSpace(t);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// Splits the prompt into cached and uncached tokens and prices cache writes as part of the
// uncached ones. With a prompt of 1000, 400 hits, no misses, 100 written and 125 billed for them,
// 600 are uncached and (500 + 125) tokens are charged at the input price.
Amount OriginalCostAmount(const RateCard& card, const UsageTokens& usage) {
  const int64_t hits = usage.CacheHitTokens;
  const int64_t misses = usage.CacheMissTokens;
  const int64_t prompt = usage.PromptTokens;
  int64_t uncached = misses;
  // Without any cache counts the whole prompt is uncached. Reported misses are taken as they are,
  // and hits alone leave the rest of the prompt; hits that reach the prompt size leave 0.
  if (hits + misses == 0 && prompt > 0) {
    uncached = prompt;
  } else if (misses != 0) {
    uncached = misses;
  } else if (hits > 0 && hits < prompt) {
    uncached = prompt - hits;
  }
  int64_t written = usage.CacheWriteTokens;
  if (written < 0) written = 0;
  // Written tokens are a part of the uncached ones, so the limit keeps the subtraction below from
  // going negative and charging less than nothing.
  if (written > uncached) written = uncached;
  double billed = 0;
  if (written > 0) billed = usage.CacheWriteBilledTokens > 0 ? usage.CacheWriteBilledTokens : double(written);
  const double cost =
      ((static_cast<double>(uncached - written) + billed) * card.Input + static_cast<double>(hits) * card.CacheHit +
       static_cast<double>(usage.CompletionTokens) * card.Output) /
      1e6;
  return NewAmountFromFloat(cost);
}

CostQuote BuildQuote(const QuoteInput& in) {
  std::string currency = NormalizeCurrency(in.Rates.Currency);
  if (currency.empty()) currency = "CNY";  // a card without a currency is taken as CNY
  std::string mode(text::TrimSpace(in.BillingMode));
  if (mode.empty()) mode = "payg";
  // The time is fixed once, so the valuation date and the peak or off-peak prices refer to the
  // same moment.
  const Time t = in.OccurredAt == kZeroTime ? NowUTC() : in.OccurredAt;
  const std::string as_of = UTCDate(t);

  std::string fingerprint(text::TrimSpace(in.PricingFingerprint));
  if (fingerprint.empty()) {
    fingerprint = PricingFingerprint(in.Rates.Currency, in.Rates.CacheHit, in.Rates.Input, in.Rates.Output);
  }

  CostQuote q;
  q.Original = MoneyOf(OriginalCostAmount(in.Rates, in.Usage), currency);
  // The original is also entered under its own code, so a display request for that currency finds
  // it like any other valuation.
  q.Valuations[currency] = Valuation{
      q.Original, std::string(kBasisIdentity), firstNonEmpty({in.CatalogSource, "rate_card"}), as_of, std::nullopt,
      false};
  q.BillingMode = mode;
  q.Estimated = true;
  q.CostComplete = q.DisplayComplete = q.Complete = true;
  q.DisplayStatus = kStatusMatched;
  q.AggregateMode = kModeSingleCurrency;
  q.ModelRef = text::TrimSpace(in.ModelRef);
  q.UsageSource = text::TrimSpace(in.UsageSource);
  q.CatalogSource = text::TrimSpace(in.CatalogSource);
  q.PricingFingerprint = fingerprint;

  const UsageTokens& u = in.Usage;
  // The negated comparison also counts a NaN as no tokens. The function goes on after this, so the
  // catalog source and valuations are still filled in.
  if (u.PromptTokens <= 0 && u.CompletionTokens <= 0 && u.CacheHitTokens <= 0 && u.CacheMissTokens <= 0 &&
      u.CacheWriteTokens <= 0 && !(u.CacheWriteBilledTokens > 0)) {
    q.CostComplete = q.DisplayComplete = q.Complete = false;
    q.DisplayStatus = kStatusUnavailable;
    q.IncompleteReason = kReasonMissingPriceOrUsage;
  }

  const std::string provider = text::ToLower(text::TrimSpace(in.ProviderKind));
  const std::string model = ModelIDOf(in.ModelID, in.ModelRef);
  std::optional<CatalogEntry> official = MatchesCatalog(provider, model, in.Rates);
  // The first try uses the card's currency as written; this one uses the normalised code, which
  // helps a card that says "rmb" or has no currency.
  if (!official && !provider.empty() && !model.empty()) {
    RateCard card = in.Rates;
    card.Currency = currency;
    official = MatchesCatalog(provider, model, card);
  }
  if (official && q.CatalogSource.empty()) q.CatalogSource = official->DocURL;

  // A card holding an official model's off-peak prices is charged at peak
  // prices during peak hours, and the reverse.
  if (official && official->Peak) {
    const RateCard now = official->RatesAt(t);
    if (!SamePrices(now, in.Rates)) {
      q.Original = MoneyOf(OriginalCostAmount(now, u), currency);
      // The fingerprint must describe the prices actually charged, so it replaces even one passed
      // in by the caller.
      q.PricingFingerprint = PricingFingerprint(official->Currency, now.CacheHit, now.Input, now.Output);
      q.Valuations[currency] =
          Valuation{q.Original, std::string(kBasisOfficialTable), official->DocURL, as_of, std::nullopt, false};
    }
  }

  // A card in a third currency can gain both valuations here. Each is computed from the token
  // counts at that table's own prices for the same time, not converted from the original.
  for (std::string_view code : {std::string_view("CNY"), std::string_view("USD")}) {
    if (code == currency || !official) continue;
    auto other = LookupCatalog(official->Provider, official->Model, code, official->BillingMode);
    if (!other) continue;
    q.Valuations[std::string(code)] = Valuation{MoneyOf(OriginalCostAmount(other->RatesAt(t), u), code),
                                                std::string(kBasisOfficialTable),
                                                other->DocURL,
                                                as_of,
                                                std::nullopt,
                                                false};
  }

  // Returning here leaves Selected unset, so a record without usage does not show a cost of 0 as
  // if it were known.
  if (!q.CostComplete) {
    q.Selected.reset();
    q.DisplayComplete = q.Complete = false;
    q.DisplayStatus = kStatusUnavailable;
    return q;
  }
  std::string display = in.Display.NormalizedCurrency();
  if (display.empty()) display = NormalizeCurrency(in.DisplayCurrency);
  if (display.empty()) {
    q.Selected = q.Original;
  } else if (auto it = q.Valuations.find(display); it != q.Valuations.end()) {
    q.Selected = it->second.Money;
  } else {
    // A CNY quote asked for in EUR shows the CNY amount. CostComplete stays true, because only the
    // display falls short.
    q.Selected = q.Original;
    q.DisplayComplete = q.Complete = false;
    q.DisplayStatus = kStatusFallbackOriginal;
    q.IncompleteReason = kReasonDisplayUnavailable;
  }
  return q;
}

CostQuote NormalizeQuote(CostQuote q) {
  // A record that has only the Complete flag set passes it on to the two finer flags. This must
  // come before the end, where Complete is overwritten from DisplayComplete and would be lost.
  if (!q.CostComplete && !q.DisplayComplete && q.Complete) q.CostComplete = q.DisplayComplete = true;
  if (!KnownStatus(q.DisplayStatus)) q.DisplayStatus.clear();
  if (!KnownMode(q.AggregateMode)) q.AggregateMode.clear();
  if (q.DisplayStatus.empty()) {
    if (q.Complete) {
      q.DisplayStatus = kStatusMatched;
    } else if (q.Original.Currency.empty() || q.Original.Amount.empty() || q.IncompleteReason == kReasonNoPrice) {
      q.DisplayStatus = kStatusUnavailable;
    } else {
      q.DisplayStatus = kStatusFallbackOriginal;
    }
  }
  if (q.AggregateMode.empty()) {
    // Several totals mean buckets even when an amount is selected; with neither, the mode stays
    // empty.
    if (q.OriginalTotals.size() > 1) {
      q.AggregateMode = kModeCurrencyBuckets;
    } else if (q.Selected) {
      q.AggregateMode = kModeSingleCurrency;
    }
  }
  q.Complete = q.DisplayComplete;
  return q;
}

std::optional<Money> CostQuote::SelectForDisplay(std::string_view currency) const {
  const std::string c = NormalizeCurrency(currency);
  if (!c.empty()) {
    if (auto it = Valuations.find(c); it != Valuations.end()) return it->second.Money;
    // A quote can lack a valuation in its own currency; the original then serves, and any other
    // currency is not found.
    if (NormalizeCurrency(Original.Currency) != c) return std::nullopt;
  }
  return Original;
}

CostQuote CostQuote::WithSelected(std::string_view currency) const {
  CostQuote q = *this;
  if (auto m = SelectForDisplay(currency)) {
    q.Selected = std::move(*m);
    // The check reads IncompleteReason, so it has to run before the reason is cleared. If the cost
    // is not established, the amount is still selected but the flag and reason stay as they were.
    if (quoteHasCompleteCostFact(q)) {
      q.Complete = true;
      q.IncompleteReason.clear();
    }
  } else {
    q.Selected.reset();
    q.Complete = false;
    // An earlier reason is kept, as it may say more than the missing display currency.
    if (q.IncompleteReason.empty()) q.IncompleteReason = kReasonDisplayUnavailable;
  }
  return q;
}

double CostQuote::LegacyCostFloat() const { return Selected ? Selected->Float64() : Original.Float64(); }

// A selected amount without a currency yields to the original's. If that is empty too, the sign is
// still "¥", while LegacyCurrencyCode gives empty text.
std::string CostQuote::LegacyCurrencySymbol() const {
  return CurrencySymbol(Selected && !Selected->Currency.empty() ? Selected->Currency : Original.Currency);
}

std::string CostQuote::LegacyCurrencyCode() const {
  return NormalizeCurrency(Selected && !Selected->Currency.empty() ? Selected->Currency : Original.Currency);
}

}  // namespace qm::billing
