/*
 * Checks which events get a quote, what it contains and how the context's settings shape it. Most
 * tests send an event through a Fixture, whose context clock is fixed so that prices which depend
 * on the hour are repeatable, and read the result from the recorder. Others call EnsureCostQuote
 * or the context directly to cover a missing context, the display setters and functions that write
 * back to the context.
 */
#include "event/cost_quote_sink.h"

#include <gtest/gtest.h>

#include <chrono>

#include "billing/catalog.h"
#include "billing/ledger.h"
#include "event/recording_sink_test.h"

namespace qm::event {
namespace {

// 11:00 on Wednesday 2026-09-02 in UTC+8: peak hours of the official window.
const Time kPeak =
    Time(std::chrono::sys_days{std::chrono::year{2026} / 9 / 2}.time_since_epoch() + std::chrono::hours(3));
// 13:00 in UTC+8, outside the peak hours, where the official price is half as high.
const Time kOffPeak = kPeak + std::chrono::hours(2);

// Cache hits and misses add up to the prompt tokens. With rates per million tokens, the card gives
// 0.2 * 0.05 + 0.8 * 1.5 + 0.01 * 4.5 = 1.255, the amount the tests below build on.
Event UsageEvent(bool priced = true) {
  Event e;
  e.Kind = Kind::kUsage;
  e.ModelRef = "deepseek/deepseek-v4-flash";
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = 1000000;
  u->CacheHitTokens = 200000;
  u->CacheMissTokens = 800000;
  u->CompletionTokens = 10000;
  e.Usage = u;
  if (priced) e.Pricing = std::make_shared<provider::Pricing>(provider::Pricing{0.05, 1.5, 4.5, "rmb"});
  return e;
}

struct Fixture {
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  std::shared_ptr<QuoteContext> ctx = std::make_shared<QuoteContext>();
  SinkPtr sink = NewCostQuoteSink(rec, ctx);

  Fixture() {
    ctx->SetNow([] { return kPeak; });
  }
  // The quote sink calls the recorder before Emit returns, so the last recorded event is the one
  // just sent.
  Event Pass(Event e) {
    sink->Emit(std::move(e));
    return rec->Events().back();
  }
};

TEST(CostQuoteSinkTest, AbsentInnerGivesNopSink) { EXPECT_EQ(NewCostQuoteSink(nullptr, nullptr), NopSink()); }

TEST(CostQuoteSinkTest, OtherEventsPassUnchanged) {
  Fixture f;
  Event notice;
  notice.Kind = Kind::kNotice;
  notice.Text = "hi";
  notice.Usage = UsageEvent().Usage;  // a usage payload on another kind is not priced
  Event out = f.Pass(notice);
  EXPECT_FALSE(out.CostQuote);
  EXPECT_EQ(out.Text, "hi");

  Event bare;
  // The right kind but no Usage: there is nothing to price, so not even the "no_price" quote is
  // made.
  bare.Kind = Kind::kUsage;
  EXPECT_FALSE(f.Pass(bare).CostQuote);
  EXPECT_EQ(EnsureCostQuote(nullptr, bare), nullptr);
}

TEST(CostQuoteSinkTest, ExistingQuoteIsKept) {
  Fixture f;
  Event e = UsageEvent();
  auto mine = std::make_shared<const billing::CostQuote>();
  e.CostQuote = mine;
  // Compares pointers, so an equal but rebuilt quote would fail too.
  EXPECT_EQ(f.Pass(e).CostQuote, mine);
}

TEST(CostQuoteSinkTest, PricedUsageGetsItsQuote) {
  Fixture f;
  // The blanks around the name are there to be trimmed by CatalogProviderFor. The provider
  // matters: without one, the same usage at the same hour costs 1.255 instead of 2.51.
  f.ctx->SetCatalogProviderForModel(
      [](std::string_view ref) { return ref.starts_with("deepseek/") ? std::string(" deepseek ") : std::string(); });
  f.ctx->SetDisplay("usd");
  Event out = f.Pass(UsageEvent());
  ASSERT_TRUE(out.CostQuote);
  const billing::CostQuote& q = *out.CostQuote;
  EXPECT_EQ(q.Original, (billing::Money{"2.51", "CNY"}));  // peak repricing of the official card
  ASSERT_TRUE(q.Selected.has_value());
  EXPECT_EQ(*q.Selected, (billing::Money{"0.368", "USD"}));
  EXPECT_EQ(q.DisplayStatus, "matched");
  EXPECT_EQ(q.BillingMode, "payg");
  EXPECT_EQ(q.UsageSource, "executor");
  EXPECT_EQ(q.ModelRef, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(q.CatalogSource, billing::kDeepSeekPricingURL);

  // The context's clock is read anew for each quote, so the next event is already priced at the
  // off-peak hour.
  f.ctx->SetNow([] { return kOffPeak; });
  EXPECT_EQ(f.Pass(UsageEvent()).CostQuote->Original.Amount, "1.255");
}

TEST(CostQuoteSinkTest, UnpricedUsageStillCountsInTheLedger) {
  Fixture f;
  Event e = UsageEvent(false);
  e.UsageSource = " planner ";
  Event out = f.Pass(e);
  ASSERT_TRUE(out.CostQuote);
  const billing::CostQuote& q = *out.CostQuote;
  EXPECT_EQ(q.Original, billing::Money{});
  EXPECT_TRUE(q.Valuations.empty());
  EXPECT_TRUE(q.Estimated);
  EXPECT_FALSE(q.CostComplete || q.DisplayComplete || q.Complete);
  EXPECT_EQ(q.DisplayStatus, "unavailable");
  EXPECT_EQ(q.IncompleteReason, "no_price");
  EXPECT_EQ(q.UsageSource, " planner ");  // unchanged, no fall-back

  billing::Ledger ledger;
  // The quote holds no money, yet the ledger must still count the 1000000 prompt tokens and keep
  // the reason why the cost is missing.
  ledger.Add(billing::UsageTokens{out.Usage->PromptTokens, out.Usage->CompletionTokens, 0, 0, 0, 0, false}, q, kPeak);
  EXPECT_EQ(ledger.Entries.begin()->second.PromptTokens, 1000000);
  EXPECT_EQ(ledger.Total("").IncompleteReason, "no_price");
}

TEST(CostQuoteSinkTest, UsageSourceFallsBack) {
  Fixture f;
  Event e = UsageEvent();
  e.Source = " reviewer ";
  EXPECT_EQ(f.Pass(e).CostQuote->UsageSource, "reviewer");
  // Source is still set, so this also shows that UsageSource goes first.
  e.UsageSource = " goal ";
  EXPECT_EQ(f.Pass(e).CostQuote->UsageSource, "goal");
  Event unpriced = UsageEvent(false);
  // Unpriced usage returns before the fall-backs, so the source stays empty instead of becoming
  // "executor".
  EXPECT_EQ(f.Pass(unpriced).CostQuote->UsageSource, "");
}

TEST(CostQuoteSinkTest, BillingModeFromContextThenTokenPlanRule) {
  Fixture f;
  Event e = UsageEvent();
  e.ModelRef = "MiMo-TOKEN-PLAN/mimo-v2.5";
  EXPECT_EQ(f.Pass(e).CostQuote->BillingMode, "subscription_equivalent");
  e.ModelRef = "mimo/mimo-v2.5";
  // The model no longer mentions a token plan, so the match has to come from Source.
  e.Source = "Token-Plan worker";
  EXPECT_EQ(f.Pass(e).CostQuote->BillingMode, "subscription_equivalent");
  // A non-empty answer from the context overrules the token-plan rule, although Source still
  // matches it.
  f.ctx->SetBillingModeForModel([](std::string_view) { return std::string(" payg "); });
  EXPECT_EQ(f.Pass(e).CostQuote->BillingMode, "payg");
}

TEST(CostQuoteSinkTest, NoContextValuesNowWithoutDisplay) {
  FakeClock clock(kPeak);
  // Puts the fake clock behind DefaultClock(), which EnsureCostQuote reads when there is no
  // context. It is declared after clock and so destroyed before it.
  ScopedDefaultClock scoped(clock);
  auto q = EnsureCostQuote(nullptr, UsageEvent());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Original.Amount, "1.255");  // no catalog provider: the card as given
  EXPECT_EQ(q->Valuations.at("CNY").AsOf, "2026-09-02");
  ASSERT_TRUE(q->Selected.has_value());
  // No display currency was asked for, so the card's own currency is selected.
  EXPECT_EQ(q->Selected->Currency, "CNY");
  EXPECT_EQ(q->DisplayStatus, "matched");
}

TEST(QuoteContextTest, DisplaySettersAndSnapshot) {
  QuoteContext ctx;
  EXPECT_EQ(ctx.Snap().Source, "auto");
  // An empty source is stored as "auto", while SetDisplay below marks its choice "explicit".
  ctx.SetDisplayRequest(billing::DisplayRequest{"usd", ""});
  EXPECT_EQ(ctx.Snap().Currency, "USD");
  EXPECT_EQ(ctx.Snap().Source, "auto");
  EXPECT_EQ(ctx.DisplayCurrency(), "USD");
  ctx.SetDisplay(" rmb");
  EXPECT_EQ(ctx.Snap().Currency, "CNY");
  EXPECT_EQ(ctx.Snap().Source, "explicit");
  EXPECT_EQ(ctx.DisplayRequest(), (billing::DisplayRequest{"CNY", "explicit"}));
}

TEST(QuoteContextTest, LookupsRunWithoutTheLock) {
  // A lookup that writes the context would deadlock if a lock were held.
  auto ctx = std::make_shared<QuoteContext>();
  // Captured by reference, since a copied shared_ptr stored inside the context would keep the
  // context alive for good.
  ctx->SetCatalogProviderForModel([&ctx](std::string_view) {
    ctx->SetDisplay("usd");
    return std::string("deepseek");
  });
  // Runs first, inside Snap(). It clears the billing lookup, so the mode then comes from the
  // token-plan rule.
  ctx->SetNow([&ctx] {
    ctx->SetBillingModeForModel(nullptr);
    return kPeak;
  });
  auto q = EnsureCostQuote(ctx.get(), UsageEvent());
  ASSERT_TRUE(q);
  EXPECT_EQ(q->Original.Amount, "2.51");
  // The lookup's write did take effect, but after the snapshot, so the quote above was made
  // without a display currency.
  EXPECT_EQ(ctx->DisplayCurrency(), "USD");
}

TEST(CostQuoteSinkTest, AuditsReachTheInnerSink) {
  Fixture f;
  // Audits bypass Emit and reach the recorder through AuditForwarder, in the order they were made.
  RecordTurnCompletion(f.sink);
  RecordRunBudget(f.sink, RunBudgetSample{});
  EXPECT_EQ(f.rec->Log(), (std::vector<std::string>{"turn_completion", "run_budget"}));
}

}  // namespace
}  // namespace qm::event
