/*
 * Checks the totals and the ledger against small quotes whose sums can be worked out by hand.
 * Helpers build a priced quote, add a further valuation or make a quote without a price; the tests
 * pass these to AggregateQuotes or Ledger::Add and compare status, mode, reason and amounts.
 * Expected states are written as literal text, so a changed constant shows up as a failure.
 */
#include "billing/ledger.h"

#include <gtest/gtest.h>

#include "billing/test_time.h"
#include "json/writer.h"

namespace qm::billing {
namespace {

// A priced single-currency quote as BuildQuote makes it.
CostQuote Priced(std::string amount, std::string currency, std::string model = "p/m", std::string source = "executor") {
  // The quote brings an identity valuation in its own currency, so the aggregator adds none.
  // RateDate stays empty, which is why the ledger keys below end in a bare separator.
  CostQuote q;
  q.Original = Money{amount, currency};
  q.Valuations[currency] = Valuation{q.Original, "identity", "rate_card", "2026-09-02", std::nullopt, false};
  q.Selected = q.Original;
  q.BillingMode = "payg";
  q.Estimated = q.CostComplete = q.DisplayComplete = q.Complete = true;
  q.DisplayStatus = "matched";
  q.AggregateMode = "single_currency";
  q.ModelRef = std::move(model);
  q.UsageSource = std::move(source);
  q.PricingFingerprint = "fp";
  return q;
}

CostQuote WithValuation(CostQuote q, std::string amount, std::string currency) {
  q.Valuations[currency] =
      Valuation{Money{amount, currency}, "official_table", "page", "2026-09-02", std::nullopt, false};
  return q;
}

CostQuote Unpriced() {
  // Original and UsageSource stay unset; in a ledger the source then becomes executor.
  CostQuote q;
  q.Estimated = true;
  q.DisplayStatus = "unavailable";
  q.IncompleteReason = "no_price";
  q.ModelRef = "p/free";
  return q;
}

// Pins the clock, since valuations made by the aggregator carry today's date. scoped_ is declared
// after clock_, so it is built from a finished clock and goes away before it.
class AggregateTest : public ::testing::Test {
 protected:
  FakeClock clock_{At(2026, 9, 3, 12)};
  ScopedDefaultClock scoped_{clock_};
};

TEST_F(AggregateTest, NoQuotes) {
  CostQuote t = AggregateQuotes({}, "usd");
  // The display currency is normalised even when there is nothing to add: usd comes back as USD.
  EXPECT_EQ(t.Original, (Money{"0", "USD"}));
  EXPECT_TRUE(t.Valuations.empty());
  EXPECT_TRUE(t.Estimated);
  EXPECT_FALSE(t.CostComplete || t.DisplayComplete || t.Complete);
  EXPECT_FALSE(t.Selected.has_value());
  EXPECT_EQ(t.DisplayStatus, "unavailable");
  EXPECT_EQ(t.AggregateMode, "single_currency");
  EXPECT_EQ(t.IncompleteReason, "no_usage");
}

TEST_F(AggregateTest, SingleCurrency) {
  CostQuote t = AggregateQuotes({Priced("1.255", "CNY"), Priced("2.51", "CNY")}, "");
  // The sum is exact, as amounts are added in whole nanos and not as doubles.
  EXPECT_EQ(t.Original, (Money{"3.765", "CNY"}));
  ASSERT_TRUE(t.Selected.has_value());
  EXPECT_EQ(*t.Selected, (Money{"3.765", "CNY"}));
  EXPECT_EQ(t.DisplayStatus, "matched");
  EXPECT_EQ(t.AggregateMode, "single_currency");
  EXPECT_EQ(t.Valuations.at("CNY").Money, (Money{"3.765", "CNY"}));
  EXPECT_EQ(t.Valuations.at("CNY").Basis, "identity");
  EXPECT_EQ(t.BillingMode, "payg");
  EXPECT_TRUE(t.Complete);
  // A total can span models and price tables, so it names none, even where the members agree.
  EXPECT_EQ(t.ModelRef, "");
  EXPECT_EQ(t.PricingFingerprint, "");
  EXPECT_TRUE(t.OriginalTotals.empty());
}

TEST_F(AggregateTest, DisplayCurrencyMissingOnOneMemberFallsBack) {
  // The first quote has no USD value, so USD cannot stand for the total and the CNY sum is
  // selected. The USD sum is still kept, though 0.368 covers just the second quote.
  CostQuote t = AggregateQuotes({Priced("1.255", "CNY"), WithValuation(Priced("2.51", "CNY"), "0.368", "USD")}, "USD");
  ASSERT_TRUE(t.Selected.has_value());
  EXPECT_EQ(*t.Selected, (Money{"3.765", "CNY"}));
  EXPECT_EQ(t.DisplayStatus, "fallback_original");
  EXPECT_EQ(t.IncompleteReason, "display_unavailable");
  EXPECT_FALSE(t.DisplayComplete);
  EXPECT_EQ(t.Valuations.at("USD").Money, (Money{"0.368", "USD"}));
}

TEST_F(AggregateTest, TwoCurrenciesBecomeBuckets) {
  // With no display currency asked for, a second original currency leaves no amount to select. The
  // cost is known all the same, so CostComplete holds.
  CostQuote t = AggregateQuotes({Priced("1", "CNY"), Priced("0.5", "USD")}, "");
  EXPECT_EQ(t.Original, (Money{"0", ""}));
  EXPECT_EQ(t.OriginalTotals, (std::vector<Money>{{"1", "CNY"}, {"0.5", "USD"}}));
  EXPECT_EQ(t.DisplayStatus, "bucketed");
  EXPECT_EQ(t.AggregateMode, "currency_buckets");
  EXPECT_EQ(t.IncompleteReason, "currency_buckets");
  EXPECT_FALSE(t.Selected.has_value());
  EXPECT_TRUE(t.CostComplete);

  // The same order reversed lists the buckets by code all the same.
  t = AggregateQuotes({Priced("0.5", "USD"), Priced("1", "CNY")}, "");
  EXPECT_EQ(t.OriginalTotals, (std::vector<Money>{{"1", "CNY"}, {"0.5", "USD"}}));
}

TEST_F(AggregateTest, CommonValuationAcrossCurrencies) {
  // The first quote counts with its 0.14 USD and the second with its own 0.5, giving 0.64. The
  // mode is common_valuation because the originals are in two currencies.
  CostQuote t = AggregateQuotes({WithValuation(Priced("1", "CNY"), "0.14", "USD"), Priced("0.5", "USD")}, "usd");
  ASSERT_TRUE(t.Selected.has_value());
  EXPECT_EQ(*t.Selected, (Money{"0.64", "USD"}));
  EXPECT_EQ(t.DisplayStatus, "matched");
  EXPECT_EQ(t.AggregateMode, "common_valuation");
  EXPECT_TRUE(t.Complete);
  EXPECT_EQ(t.OriginalTotals.size(), 2u);

  // Valued in CNY too only when every member has a CNY amount.
  t = AggregateQuotes({WithValuation(Priced("1", "CNY"), "0.14", "USD"), Priced("0.5", "USD")}, "CNY");
  // The USD quote has no CNY value, and two original currencies rule out the fallback.
  EXPECT_EQ(t.DisplayStatus, "bucketed");
}

TEST_F(AggregateTest, IncompleteMemberMakesTheTotalUnavailable) {
  CostQuote t = AggregateQuotes({Priced("1", "CNY"), Unpriced()}, "");
  EXPECT_EQ(t.DisplayStatus, "unavailable");
  EXPECT_EQ(t.IncompleteReason, "no_price");
  // The branch for an incomplete cost sets no mode, so it stays empty.
  EXPECT_EQ(t.AggregateMode, "");
  EXPECT_FALSE(t.Selected.has_value());
  EXPECT_FALSE(t.CostComplete);

  CostQuote vague = Priced("1", "CNY");
  // Takes away the flags and valuations but gives no reason, so Finish has to fill in its general
  // one.
  vague.CostComplete = false;
  vague.Complete = false;
  vague.DisplayComplete = false;
  vague.Valuations.clear();
  t = AggregateQuotes({vague}, "");
  EXPECT_EQ(t.IncompleteReason, "incomplete_cost_fact");
}

TEST_F(AggregateTest, IdentityValuationAddedForMembersWithoutOne) {
  CostQuote bare = Priced("2", "CNY");
  bare.Valuations.clear();
  bare.Complete = true;  // an older record with only the flag
  CostQuote t = AggregateQuotes({bare}, "");
  const Valuation& v = t.Valuations.at("CNY");
  EXPECT_EQ(v.Money, (Money{"2", "CNY"}));
  EXPECT_EQ(v.Basis, "identity");
  // Source and date show that the aggregator made this valuation: Priced writes rate_card and
  // 2026-09-02.
  EXPECT_EQ(v.Source, "aggregate");
  EXPECT_EQ(v.AsOf, "2026-09-03");
}

TEST_F(AggregateTest, MixedModesStaleAndRateDates) {
  CostQuote a = Priced("1", "CNY");
  a.Valuations["CNY"].Stale = true;
  a.RateDate = "2025-01-02";
  CostQuote b = Priced("1", "CNY");
  b.BillingMode = "subscription_equivalent";
  b.RateDate = "2025-01-01";
  b.LegacyEstimate = true;
  // One stale member marks the sum, the later rate date wins though it comes first, and two
  // billing modes leave the field empty.
  CostQuote t = AggregateQuotes({a, b}, "");
  EXPECT_EQ(t.BillingMode, "");
  EXPECT_TRUE(t.Valuations.at("CNY").Stale);
  EXPECT_EQ(t.RateDate, "2025-01-02");
  EXPECT_TRUE(t.LegacyEstimate);
}

TEST(LedgerKeyTest, TrimsAndJoins) { EXPECT_EQ(LedgerKey("  m ", "executor", "fp", ""), "m|executor|fp|"); }

TEST(LedgerTest, SameKeyMergesRecordsAndCountsTokens) {
  Ledger l;
  UsageTokens u;
  u.PromptTokens = 100;
  u.CompletionTokens = 10;
  u.CacheHitTokens = 40;
  u.CacheMissTokens = 60;
  l.Add(u, Priced("1.5", "CNY"), At(2026, 9, 2, 11));
  // Earlier than the first record, so OccurredAt must not simply take the last one added.
  l.Add(u, Priced("2", "CNY"), At(2026, 9, 2, 10));
  ASSERT_EQ(l.Entries.size(), 1u);
  const LedgerEntry& e = l.Entries.begin()->second;
  EXPECT_EQ(e.Key, "p/m|executor|fp|");
  EXPECT_EQ(e.RequestCount, 2);
  EXPECT_EQ(e.Quote.Original, (Money{"3.5", "CNY"}));
  EXPECT_EQ(e.Quote.Valuations.at("CNY").Money, (Money{"3.5", "CNY"}));
  EXPECT_EQ(e.PromptTokens, 200);
  EXPECT_EQ(e.CompletionTokens, 20);
  EXPECT_EQ(e.TotalTokens, 220);
  EXPECT_EQ(e.CacheHitTokens, 80);
  EXPECT_EQ(e.CacheMissTokens, 120);
  EXPECT_EQ(e.OccurredAt, At(2026, 9, 2, 11));  // the later of the two
  EXPECT_EQ(l.Total("").Original, (Money{"3.5", "CNY"}));
}

TEST(LedgerTest, EmptySourceIsExecutorAndPromptCountsAsMisses) {
  Ledger l;
  l.Version = 0;
  UsageTokens u;
  u.PromptTokens = 1000;
  l.Add(u, Priced("1", "CNY", "p/m", ""), At(2026, 9, 2, 11));
  EXPECT_EQ(l.Version, 1);
  ASSERT_EQ(l.Entries.count("p/m|executor|fp|"), 1u);
  const LedgerEntry& e = l.Entries.at("p/m|executor|fp|");
  EXPECT_EQ(e.UsageSource, "executor");
  // No cache figures were given, so the whole prompt of 1000 is taken as missed.
  EXPECT_EQ(e.CacheMissTokens, 1000);
  EXPECT_EQ(e.CacheHitTokens, 0);
}

TEST(LedgerTest, SecondCurrencyUnderOneKeyBecomesBuckets) {
  Ledger l;
  l.Add({}, Priced("1", "CNY"), At(2026, 9, 2, 11));
  l.Add({}, Priced("0.5", "USD"), At(2026, 9, 2, 11));
  const CostQuote& q = l.Entries.begin()->second.Quote;
  EXPECT_EQ(q.DisplayStatus, "bucketed");
  EXPECT_EQ(q.AggregateMode, "currency_buckets");
  // Merge has its own reason, unlike the currency_buckets that AggregateQuotes gives for separate
  // quotes.
  EXPECT_EQ(q.IncompleteReason, "mixed_original_currencies");
  EXPECT_EQ(q.OriginalTotals, (std::vector<Money>{{"1", "CNY"}, {"0.5", "USD"}}));
  EXPECT_EQ(q.Original, (Money{"1", "CNY"}));  // kept
  EXPECT_TRUE(q.CostComplete);
  EXPECT_FALSE(q.Complete);

  // Later records go on into the buckets.
  l.Add({}, Priced("2", "CNY"), At(2026, 9, 2, 11));
  EXPECT_EQ(l.Entries.begin()->second.Quote.OriginalTotals, (std::vector<Money>{{"3", "CNY"}, {"0.5", "USD"}}));
  // The aggregator reads the entry's buckets and not its Original, so both currencies still reach
  // the total.
  EXPECT_EQ(l.Total("").DisplayStatus, "bucketed");
}

TEST(LedgerTest, UnpricedRecordsStillCountTokens) {
  Ledger l;
  UsageTokens u;
  u.PromptTokens = 7;
  l.Add(u, Unpriced(), At(2026, 9, 2, 11));
  l.Add(u, Unpriced(), At(2026, 9, 2, 11));
  // Fingerprint and date are empty, hence the two separators at the end.
  const LedgerEntry& e = l.Entries.at("p/free|executor||");
  EXPECT_EQ(e.PromptTokens, 14);
  EXPECT_EQ(e.RequestCount, 2);
  EXPECT_EQ(l.Total("").DisplayStatus, "unavailable");
}

TEST(LedgerTest, TotalsAndGroupsAcrossEntries) {
  Ledger l;
  l.Add({}, Priced("1", "CNY", "b/m", "executor"), At(2026, 9, 2, 11));
  l.Add({}, Priced("2", "CNY", "a/m", "planner"), At(2026, 9, 2, 11));
  l.Add({}, Priced("4", "CNY", "a/m", "executor"), At(2026, 9, 2, 11));
  // The three keys differ, so 1 + 2 + 4 is summed by Total and not by Merge.
  EXPECT_EQ(l.Total("").Original, (Money{"7", "CNY"}));
  EXPECT_EQ(l.SelectDisplay("usd").DisplayStatus, "fallback_original");
  auto groups = l.EntriesBySource();
  EXPECT_EQ(groups["executor"].size(), 2u);
  EXPECT_EQ(groups["planner"].size(), 1u);
  EXPECT_EQ(Ledger{}.Total("").IncompleteReason, "no_usage");
}

TEST(LedgerTest, MergingDoesNotTouchTheCallersQuote) {
  Ledger l;
  CostQuote first = Priced("1", "CNY");
  l.Add({}, first, At(2026, 9, 2, 11));
  // The USD valuation must land in the entry's copy and leave first with its single one.
  l.Add({}, WithValuation(Priced("1", "CNY"), "0.1", "USD"), At(2026, 9, 2, 11));
  EXPECT_EQ(first.Valuations.size(), 1u);
  EXPECT_EQ(l.Entries.begin()->second.Quote.Valuations.size(), 2u);
}

TEST(LedgerTest, JSON) {
  Ledger l;
  UsageTokens u;
  u.PromptTokens = 3;
  u.CompletionTokens = 2;
  l.Add(u, Priced("1", "CNY"), At(2026, 9, 2, 11));
  json::Writer w;
  WriteJSON(w, l);
  const std::string text = *std::move(w).Finish();
  // rfind with position 0 tests for a prefix. rateDate is empty and left out, so occurredAt
  // follows the fingerprint.
  EXPECT_EQ(text.rfind(R"({"version":1,"entries":{"p/m|executor|fp|":{"key":"p/m|executor|fp|","modelRef":"p/m",)"
                       R"("usageSource":"executor","pricingFingerprint":"fp","occurredAt")",
                       0),
            0u)
      << text;
  // The hour 11 given above comes out as 03:00 in UTC, so At works eight hours ahead of it.
  EXPECT_NE(text.find(R"("occurredAt":"2026-09-02T03:00:00Z","quote":{"original":{"amount":"1")"), std::string::npos);
  // The total is 3 + 2, the misses equal the prompt, and the closing braces end the entry, the
  // entries and the ledger.
  EXPECT_NE(text.find(R"("promptTokens":3,"completionTokens":2,"totalTokens":5,"cacheHitTokens":0,)"
                      R"("cacheMissTokens":3,"requestCount":1}}})"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::billing
