/*
 * Checks how quotes are built, normalized, selected for display and carried through JSON. Most
 * building tests start from WorkedInput and change a field or two, so their amounts can be
 * compared: 1.255 CNY at the off-peak rates and 2.51 CNY at the peak rates for the same tokens.
 * The time of day, the provider kind and the rate card together decide which rates are charged and
 * whether a USD valuation appears. The later tests fill CostQuote by hand to reach states that
 * older data may hold, then compare the JSON as exact text and read it back.
 */
#include "billing/quote.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "billing/internal.h"
#include "billing/test_time.h"

namespace qm::billing {
namespace {

// The hits and misses add up to the prompt: 200000 + 800000 = 1000000.
UsageTokens WorkedUsage() {
  UsageTokens u;
  u.PromptTokens = 1000000;
  u.CacheHitTokens = 200000;
  u.CacheMissTokens = 800000;
  u.CompletionTokens = 10000;
  return u;
}

// The base case has no provider kind and no display currency. Its time, 11:00 at UTC+8 or 03:00
// UTC, lies inside the peak window, which matters only once a test sets an official provider.
QuoteInput WorkedInput() {
  QuoteInput in;
  in.Usage = WorkedUsage();
  // Prices per million tokens for cache hits, uncached input and output. With WorkedUsage: 0.2 x
  // 0.05 + 0.8 x 1.5 + 0.01 x 4.5 = 0.01 + 1.2 + 0.045 = 1.255.
  in.Rates = RateCard{0.05, 1.5, 4.5, "CNY"};
  in.OccurredAt = At(2026, 9, 2, 11);
  in.ModelRef = "deepseek/deepseek-v4-flash";
  in.UsageSource = "executor";
  return in;
}

// Without a provider kind the card is charged as given, even at a peak hour, and the only
// valuation is the original amount under its own currency.
TEST(BuildQuoteTest, RateCardWithoutOfficialProvider) {
  CostQuote q = BuildQuote(WorkedInput());
  EXPECT_EQ(q.Original, (Money{"1.255", "CNY"}));
  ASSERT_EQ(q.Valuations.size(), 1u);
  const Valuation& v = q.Valuations.at("CNY");
  EXPECT_EQ(v.Basis, "identity");
  EXPECT_EQ(v.Source, "rate_card");
  EXPECT_EQ(v.AsOf, "2026-09-02");
  EXPECT_EQ(v.Money, q.Original);
  // The fingerprint covers the currency and the three rates charged, so the same value comes back
  // in the off-peak tests below.
  EXPECT_EQ(q.PricingFingerprint, "15c789f56c592f8d");
  EXPECT_EQ(q.DisplayStatus, "matched");
  EXPECT_EQ(q.AggregateMode, "single_currency");
  EXPECT_EQ(q.BillingMode, "payg");
  ASSERT_TRUE(q.Selected.has_value());
  EXPECT_EQ(*q.Selected, (Money{"1.255", "CNY"}));
  EXPECT_TRUE(q.Estimated && q.CostComplete && q.DisplayComplete && q.Complete);
  EXPECT_EQ(q.CatalogSource, "");

  QuoteInput in = WorkedInput();
  in.Display.Currency = "USD";
  q = BuildQuote(in);
  ASSERT_TRUE(q.Selected.has_value());
  // No USD valuation exists, so the selection falls back to the original amount. The cost stays
  // complete; only the display, and with it the whole quote, is incomplete.
  EXPECT_EQ(*q.Selected, (Money{"1.255", "CNY"}));
  EXPECT_TRUE(q.CostComplete);
  EXPECT_FALSE(q.DisplayComplete);
  EXPECT_FALSE(q.Complete);
  EXPECT_EQ(q.DisplayStatus, "fallback_original");
  EXPECT_EQ(q.IncompleteReason, "display_unavailable");

  // The older display field serves only when the request names no currency.
  in.Display.Currency = "";
  in.DisplayCurrency = "cny";
  EXPECT_EQ(BuildQuote(in).DisplayStatus, "matched");
}

// At 11:00 the official peak row replaces the card: 0.2 x 0.1 + 0.8 x 3 + 0.01 x 9 = 0.02 + 2.4 +
// 0.09 = 2.51, twice the off-peak cost.
TEST(BuildQuoteTest, PeakHoursRepriceAnOfficialOffPeakCard) {
  QuoteInput in = WorkedInput();
  // Padding and letter case in the provider kind must not prevent the catalog match.
  in.ProviderKind = " DeepSeek ";
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.Original, (Money{"2.51", "CNY"}));
  const Valuation& cny = q.Valuations.at("CNY");
  // The basis is no longer "identity", because the amount comes from the official row and not from
  // the card passed in.
  EXPECT_EQ(cny.Basis, "official_table");
  EXPECT_EQ(cny.Source, kDeepSeekPricingURL);
  EXPECT_EQ(cny.Money, q.Original);
  EXPECT_EQ(q.PricingFingerprint, "28db675dd408a9f6");
  const Valuation& usd = q.Valuations.at("USD");
  EXPECT_EQ(usd.Money, (Money{"0.368", "USD"}));
  EXPECT_EQ(usd.Basis, "official_table");
  EXPECT_EQ(usd.AsOf, "2026-09-02");
  EXPECT_EQ(q.CatalogSource, kDeepSeekPricingURL);

  in.Display = DisplayRequest{"usd", "explicit"};
  q = BuildQuote(in);
  ASSERT_TRUE(q.Selected.has_value());
  EXPECT_EQ(*q.Selected, (Money{"0.368", "USD"}));
  EXPECT_EQ(q.DisplayStatus, "matched");
  EXPECT_TRUE(q.Complete);
}

// At 13:00 the card already equals the official off-peak row, so it is kept and its basis stays
// "identity". The match still brings in the USD row, whose 0.184 is half the peak 0.368.
TEST(BuildQuoteTest, OffPeakKeepsTheCardAndValuesInTheOtherCurrency) {
  QuoteInput in = WorkedInput();
  in.ProviderKind = "deepseek";
  in.OccurredAt = At(2026, 9, 2, 13);
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.Original, (Money{"1.255", "CNY"}));
  EXPECT_EQ(q.Valuations.at("CNY").Basis, "identity");
  EXPECT_EQ(q.Valuations.at("USD").Money, (Money{"0.184", "USD"}));
  EXPECT_EQ(q.PricingFingerprint, "15c789f56c592f8d");
  EXPECT_EQ(q.CatalogSource, kDeepSeekPricingURL);
}

// The reverse of the peak test: a card holding the peak rates, used at 20:00, is charged at the
// off-peak row.
TEST(BuildQuoteTest, PeakCardIsChargedOffPeakOutsideTheWindow) {
  QuoteInput in = WorkedInput();
  in.ProviderKind = "deepseek";
  in.Rates = RateCard{0.1, 3, 9, "CNY"};
  in.OccurredAt = At(2026, 9, 2, 20);
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.Original, (Money{"1.255", "CNY"}));
  // Equal to the off-peak card's fingerprint, so it follows the rates charged and not the rates
  // passed in.
  EXPECT_EQ(q.PricingFingerprint, "15c789f56c592f8d");
  EXPECT_EQ(q.Valuations.at("CNY").Basis, "official_table");
}

TEST(BuildQuoteTest, CatalogMatchRetriedInTheQuoteCurrency) {
  // A card without a currency is taken as CNY, so the official CNY row matches
  // on the second try; the fingerprint stays over the empty currency.
  QuoteInput in = WorkedInput();
  in.Rates.Currency = "";
  in.ProviderKind = "deepseek";
  in.OccurredAt = At(2026, 9, 2, 13);
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.Original.Currency, "CNY");
  EXPECT_EQ(q.PricingFingerprint, PricingFingerprint("", 0.05, 1.5, 4.5));
  EXPECT_NE(q.PricingFingerprint, "15c789f56c592f8d");
  EXPECT_EQ(q.Valuations.at("USD").Money, (Money{"0.184", "USD"}));

  // With no provider kind the catalog gives no match in either currency, so the USD valuation
  // disappears.
  in.ProviderKind = "";
  q = BuildQuote(in);
  EXPECT_EQ(q.Valuations.count("USD"), 0u);
}

// Values the caller supplies are trimmed and then win over the ones BuildQuote would derive.
TEST(BuildQuoteTest, InputsTakenAsGiven) {
  QuoteInput in = WorkedInput();
  in.PricingFingerprint = " fp ";
  in.CatalogSource = " config ";
  in.BillingMode = " subscription_equivalent ";
  in.ModelRef = " mimo/mimo-v2.5 ";
  in.Rates = RateCard{0.02, 1, 2, "CNY"};
  in.ProviderKind = "mimo";
  CostQuote q = BuildQuote(in);
  EXPECT_EQ(q.PricingFingerprint, "fp");
  EXPECT_EQ(q.CatalogSource, "config");
  // The caller's catalog source also becomes the source of the CNY valuation, in place of
  // "rate_card".
  EXPECT_EQ(q.Valuations.at("CNY").Source, "config");
  EXPECT_EQ(q.BillingMode, "subscription_equivalent");
  EXPECT_EQ(q.ModelRef, "mimo/mimo-v2.5");
  EXPECT_EQ(q.Valuations.count("USD"), 0u);  // MiMo has no USD table

  // ModelID wins over the model reference.
  in.ModelID = "mimo-v2.5-pro";
  in.Rates = RateCard{0.025, 3, 6, "CNY"};
  EXPECT_EQ(BuildQuote(in).CatalogSource, "config");
  // Once the caller's source is cleared the catalog's own URL shows, which proves the match: the
  // card fits the model in ModelID while ModelRef still names mimo-v2.5.
  in.CatalogSource = "";
  EXPECT_EQ(BuildQuote(in).CatalogSource, kMiMoPaygPricingURL);
}

// A default-constructed time makes BuildQuote ask the default clock on each call, so moving the
// clock from 11:00 to 13:00 changes the price from 2.51 to 1.255.
TEST(BuildQuoteTest, ZeroTimeMeansTheProcessClock) {
  FakeClock clock(At(2026, 9, 2, 11));
  // Declared after the clock it was given, so it is destroyed before that clock.
  ScopedDefaultClock scoped(clock);
  QuoteInput in = WorkedInput();
  in.OccurredAt = Time{};
  in.ProviderKind = "deepseek";
  EXPECT_EQ(BuildQuote(in).Original.Amount, "2.51");
  clock.Set(At(2026, 9, 2, 13));
  EXPECT_EQ(BuildQuote(in).Original.Amount, "1.255");
}

// Zero tokens do not count as a free request: the valuations exist with amount "0", yet the cost
// is incomplete and nothing is selected.
TEST(BuildQuoteTest, EmptyUsageIsUnavailable) {
  QuoteInput in = WorkedInput();
  in.Usage = UsageTokens{};
  in.ProviderKind = "deepseek";
  CostQuote q = BuildQuote(in);
  EXPECT_FALSE(q.CostComplete);
  EXPECT_FALSE(q.DisplayComplete);
  EXPECT_FALSE(q.Complete);
  EXPECT_FALSE(q.Selected.has_value());
  EXPECT_EQ(q.DisplayStatus, "unavailable");
  EXPECT_EQ(q.IncompleteReason, "missing_price_or_usage");
  EXPECT_EQ(q.Valuations.at("CNY").Money.Amount, "0");
  EXPECT_EQ(q.Valuations.at("USD").Money.Amount, "0");

  in.Usage.CacheWriteBilledTokens = 5;  // a billed write count alone is usage
  EXPECT_TRUE(BuildQuote(in).CostComplete);
}

// The uncached count is the miss count if there is one, else the prompt less the hits. Cache
// writes are part of that count, and their billed number takes the place of the written one.
TEST(OriginalCostAmountTest, UncachedAndCacheWriteCounts) {
  const RateCard input_only{0, 1e6, 0, "CNY"};  // one unit per input token
  struct Case {
    UsageTokens u;
    int64_t want_units;
    const char* what;
  };
  auto usage = [](int64_t prompt, int64_t hits, int64_t misses, int64_t writes = 0, double billed = 0) {
    UsageTokens u;
    u.PromptTokens = prompt;
    u.CacheHitTokens = hits;
    u.CacheMissTokens = misses;
    u.CacheWriteTokens = writes;
    u.CacheWriteBilledTokens = billed;
    return u;
  };
  // Worked rows: 1200 - 200 = 1000 with no miss count; 1000 - 300 + 375 = 1075 with billed writes;
  // 5000 writes are capped to 1000, giving 1000 - 1000 + 1000 = 1000. With -5 writes the billed
  // 375 is ignored.
  const std::vector<Case> cases = {
      {usage(1200, 0, 0), 1200, "no cache counts: all prompt tokens"},
      {usage(1200, 200, 0), 1000, "hits without a miss count"},
      {usage(1200, 200, 900), 900, "misses win"},
      {usage(1200, 1200, 0), 0, "all hits"},
      {usage(1000, 0, 1000, 300, 375), 1075, "cache writes billed at 375"},
      {usage(1000, 0, 1000, 300, 0), 1000, "writes billed as written"},
      {usage(1000, 0, 1000, 5000, 0), 1000, "writes capped at the uncached count"},
      {usage(1000, 0, 1000, -5, 375), 1000, "negative writes are none"},
  };
  for (const auto& c : cases) {
    // Compared in whole nanos, so no decimal text or floating-point rounding enters the check.
    EXPECT_EQ(OriginalCostAmount(input_only, c.u).Nanos(), c.want_units * Amount::kNanosPerUnit) << c.what;
  }
  UsageTokens u = usage(0, 100, 0);
  u.CompletionTokens = 50;
  // Hits and output are priced apart: 100 x 2 + 50 x 3 = 350 units.
  EXPECT_EQ(OriginalCostAmount(RateCard{2e6, 0, 3e6, ""}, u).Nanos(), 350 * Amount::kNanosPerUnit);
}

// Quotes with missing flags or unknown words are brought to the current form. Each case sets only
// the fields that drive one derivation.
TEST(NormalizeQuoteTest, OlderForms) {
  CostQuote only_complete;
  // Complete alone is enough to set both partial flags.
  only_complete.Complete = true;
  only_complete.Original = Money{"1", "CNY"};
  CostQuote q = NormalizeQuote(only_complete);
  EXPECT_TRUE(q.CostComplete && q.DisplayComplete && q.Complete);
  EXPECT_EQ(q.DisplayStatus, "matched");

  CostQuote no_flags;
  no_flags.Original = Money{"1", "CNY"};
  q = NormalizeQuote(no_flags);
  EXPECT_EQ(q.DisplayStatus, "fallback_original");
  EXPECT_FALSE(q.Complete);
  EXPECT_EQ(q.AggregateMode, "");

  CostQuote no_price;
  no_price.Original = Money{"1", "CNY"};
  no_price.IncompleteReason = "no_price";
  // Unknown words are replaced by derived ones. The "no_price" reason leads to "unavailable"
  // although an amount and a selection are present.
  no_price.DisplayStatus = "weird";
  no_price.AggregateMode = "weird";
  no_price.Selected = Money{"1", "CNY"};
  q = NormalizeQuote(no_price);
  EXPECT_EQ(q.DisplayStatus, "unavailable");
  EXPECT_EQ(q.AggregateMode, "single_currency");

  CostQuote buckets;
  // Totals in two currencies cannot form a single sum, so the mode becomes "currency_buckets".
  buckets.OriginalTotals = {{"1", "CNY"}, {"1", "USD"}};
  buckets.DisplayComplete = true;
  q = NormalizeQuote(buckets);
  EXPECT_EQ(q.AggregateMode, "currency_buckets");
  EXPECT_EQ(q.DisplayStatus, "unavailable");  // Complete was false when derived
  EXPECT_TRUE(q.Complete);                    // then made equal to DisplayComplete
}

// The steps build on one quote, so their order matters: each one overrules the result of the step
// before it.
TEST(CompleteCostFactTest, Rules) {
  CostQuote q;
  q.Original = Money{"1", "CNY"};
  EXPECT_FALSE(quoteHasCompleteCostFact(q));
  // "rmb" counts as CNY, so this valuation matches the original's currency.
  q.Valuations["CNY"] = Valuation{Money{"1", "rmb"}, "identity", "rate_card", "2026-09-02", std::nullopt, false};
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
  // The currency inside the money decides, not the map key, which is still "CNY".
  q.Valuations["CNY"].Money.Currency = "USD";
  EXPECT_FALSE(quoteHasCompleteCostFact(q));
  q.Complete = true;
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
  // This reason outweighs Complete, but the explicit CostComplete set below outweighs the reason.
  q.IncompleteReason = "legacy_wiped_or_zero";
  EXPECT_FALSE(quoteHasCompleteCostFact(q));
  q.CostComplete = true;
  EXPECT_TRUE(quoteHasCompleteCostFact(q));
}

// A currency is looked up among the valuations; an empty request gives the original amount, and
// "rmb" is read as CNY.
TEST(SelectForDisplayTest, ValuationsThenOriginal) {
  QuoteInput in = WorkedInput();
  CostQuote q = BuildQuote(in);
  EXPECT_FALSE(q.SelectForDisplay("EUR").has_value());
  EXPECT_EQ(q.SelectForDisplay(""), q.Original);
  EXPECT_EQ(q.SelectForDisplay("rmb"), q.Original);

  // Unlike BuildQuote, WithSelected does not fall back: a currency without a valuation leaves the
  // selection empty and the quote incomplete.
  CostQuote usd = q.WithSelected("USD");
  EXPECT_FALSE(usd.Selected.has_value());
  EXPECT_FALSE(usd.Complete);
  EXPECT_EQ(usd.IncompleteReason, "display_unavailable");

  in.Display.Currency = "USD";
  CostQuote fallback = BuildQuote(in);
  // Selecting a currency that is present clears the reason and restores Complete.
  CostQuote cny = fallback.WithSelected("CNY");
  EXPECT_TRUE(cny.Complete);
  EXPECT_EQ(cny.IncompleteReason, "");
  EXPECT_FALSE(cny.DisplayComplete);                            // left as it was
  EXPECT_EQ(fallback.IncompleteReason, "display_unavailable");  // the original is unchanged
}

// The accessors read the selection when there is one and the original otherwise, and they fold the
// currency's case.
TEST(LegacyAccessorsTest, SelectedFirst) {
  CostQuote q;
  q.Original = Money{"1.5", "CNY"};
  EXPECT_DOUBLE_EQ(q.LegacyCostFloat(), 1.5);
  EXPECT_EQ(q.LegacyCurrencySymbol(), "\u00a5");
  EXPECT_EQ(q.LegacyCurrencyCode(), "CNY");
  q.Selected = Money{"0.25", "usd"};
  EXPECT_DOUBLE_EQ(q.LegacyCostFloat(), 0.25);
  EXPECT_EQ(q.LegacyCurrencySymbol(), "$");
  EXPECT_EQ(q.LegacyCurrencyCode(), "USD");
  q.Selected = Money{"0.25", ""};
  EXPECT_EQ(q.LegacyCurrencyCode(), "CNY");
}

TEST(FirstNonEmptyTest, TrimsAndSkipsBlanks) {
  EXPECT_EQ(firstNonEmpty({"  ", " a ", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({"", " "}), "");
}

TEST(CostQuoteJSONTest, WireForm) {
  QuoteInput in = WorkedInput();
  in.ProviderKind = "deepseek";
  in.Display.Currency = "USD";
  const CostQuote q = BuildQuote(in);
  const std::string url(kDeepSeekPricingURL);
  // The text is compared whole, so key order counts, and so does the absence of empty fields such
  // as rateSnapshot, stale and incompleteReason.
  EXPECT_EQ(
      ToJSON(q),
      R"({"original":{"amount":"2.51","currency":"CNY"},"valuations":{"CNY":{"money":{"amount":"2.51","currency":"CNY"},)"
      R"("basis":"official_table","source":")" +
          url +
          R"(","asOf":"2026-09-02"},)"
          R"("USD":{"money":{"amount":"0.368","currency":"USD"},"basis":"official_table","source":")" +
          url +
          R"(","asOf":"2026-09-02"}},)"
          R"("selected":{"amount":"0.368","currency":"USD"},"billingMode":"payg","estimated":true,)"
          R"("costComplete":true,"displayComplete":true,"complete":true,"displayStatus":"matched",)"
          R"("aggregateMode":"single_currency","modelRef":"deepseek/deepseek-v4-flash","usageSource":"executor",)"
          R"("pricingFingerprint":"28db675dd408a9f6","catalogSource":")" +
          url + R"("})");

  // What is left of a default quote is the original with two empty strings and the four flags; an
  // unset selection has no key.
  CostQuote empty;
  EXPECT_EQ(ToJSON(empty), R"({"original":{"amount":"","currency":""},"estimated":false,"costComplete":false,)"
                           R"("displayComplete":false,"complete":false})");
}

TEST(CostQuoteJSONTest, ReadsBackAndKeepsOldFields) {
  CostQuote q = BuildQuote(WorkedInput());
  // The quote in the wire-form test has none of these older fields, so they are filled by hand to
  // take them through writing and reading.
  q.OriginalTotals = {{"1", "CNY"}, {"2", "USD"}};
  q.RateDate = "2025-01-01";
  q.LegacyEstimate = true;
  q.Valuations["USD"] = Valuation{Money{"0.2", "USD"},
                                  "fx",
                                  "old",
                                  "2025-01-01",
                                  RateSnapshot{"CNY", "USD", 0.14, "bank", "2025-01-01", true},
                                  true};
  auto back = ParseCostQuote(ToJSON(q));
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(*back, q);
}

TEST(CostQuoteJSONTest, KeysFoldCaseAndTypesAreChecked) {
  // Keys match in any letter case, a null leaves the selection unset, and the unknown key "x" is
  // skipped.
  auto q = ParseCostQuote(R"({"Original":{"AMOUNT":"1","currency":"CNY"},"COMPLETE":true,"selected":null,"x":1})");
  ASSERT_TRUE(q.has_value()) << q.error().Message();
  EXPECT_EQ(q->Original, (Money{"1", "CNY"}));
  EXPECT_TRUE(q->Complete);
  EXPECT_FALSE(q->Selected.has_value());

  auto bad = ParseCostQuote(R"({"original":{"amount":1}})");
  ASSERT_FALSE(bad.has_value());
  // The text gives the innermost record's type first, then the path of keys from the root.
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into Go struct field Money.original.amount of type string");
  bad = ParseCostQuote(R"([1])");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal array into Go value of type billing.CostQuote");
  // The type check reaches through the map into each valuation's own fields.
  EXPECT_FALSE(ParseCostQuote(R"({"valuations":{"CNY":{"stale":"yes"}}})").has_value());
  EXPECT_FALSE(ParseCostQuote("{").has_value());
}

}  // namespace
}  // namespace qm::billing
