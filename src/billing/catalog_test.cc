/*
 * Pins the fingerprints, calendar dates, peak window and catalog lookups to worked values. The
 * short form of At takes local time in UTC+8, so At(2026, 9, 2, 11) is 03:00 UTC; calls that pass
 * seconds and a final 0 give UTC. Several tests pick catalog rows by index or count, so adding,
 * removing or moving a row can mean updating them as well.
 */
#include "billing/catalog.h"

#include <thread>

#include <gtest/gtest.h>

#include "billing/calendar.h"
#include "billing/test_time.h"

namespace qm::billing {
namespace {

TEST(PricingFingerprintTest, WorkedExamples) {
  EXPECT_EQ(PricingFingerprint("CNY", 0.05, 1.5, 4.5), "15c789f56c592f8d");
  EXPECT_EQ(PricingFingerprint(" rmb", 0.05, 1.5, 4.5), "15c789f56c592f8d");  // currency normalised
  EXPECT_EQ(PricingFingerprint("CNY", 0.1, 3, 9), "28db675dd408a9f6");
  // An empty currency must not be taken for CNY.
  EXPECT_NE(PricingFingerprint("", 0.05, 1.5, 4.5), "15c789f56c592f8d");
}

// Answers are remembered per thread: asking in any order, more cards than are
// remembered, from several threads, must give what each card gives alone.
TEST(PricingFingerprintTest, RepeatedAndInterleavedCardsKeepTheirOwnAnswers) {
  struct Card {
    std::string currency;
    double hit, input, output;
  };
  // Eight cards compete for four remembered slots, so answers get replaced. Some differ only in
  // the spelling of the currency, in one price or in the sign of zero.
  const std::vector<Card> cards = {{"CNY", 0.05, 1.5, 4.5}, {"CNY", 0.1, 3, 9},      {"USD", 0.05, 1.5, 4.5},
                                   {"usd", 0.05, 1.5, 4.5}, {"CNY", 0.05, 1.5, 4.6}, {"CNY", 0.0, 1.5, 4.5},
                                   {"CNY", -0.0, 1.5, 4.5}, {"EUR", 1, 2, 3}};
  std::vector<std::string> first;
  for (const Card& c : cards) first.push_back(PricingFingerprint(c.currency, c.hit, c.input, c.output));
  EXPECT_EQ(first[0], "15c789f56c592f8d");
  EXPECT_EQ(first[1], "28db675dd408a9f6");
  EXPECT_EQ(first[2], first[3]);  // one currency however written
  EXPECT_NE(first[0], first[2]);
  EXPECT_NE(first[0], first[4]);
  auto check = [&] {
    for (int round = 0; round < 3; ++round) {
      for (size_t i = 0; i < cards.size(); ++i) {
        // Round 1 goes backwards; the others step by three and visit 0, 3, 6, 1, 4, 7, 2, 5. That
        // reaches each card because 3 does not divide 8; with nine cards some would be skipped.
        const size_t k = round == 1 ? cards.size() - 1 - i : (i * 3) % cards.size();
        const Card& c = cards[k];
        EXPECT_EQ(PricingFingerprint(c.currency, c.hit, c.input, c.output), first[k]) << k;
      }
    }
  };
  check();
  // A new thread starts with nothing remembered, and its answers must equal those the first thread
  // computed.
  std::thread other(check);
  other.join();
}

TEST(CalendarTest, UTCDateFollowsTheDayAcrossRepeatedCalls) {
  // The second pass begins while 1970-01-01 is remembered, so the text must change when time jumps
  // forward; within a pass it also goes back, from 2026 to 1969.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(UTCDate(At(2026, 9, 1, 23, 59, 59, 0) + std::chrono::milliseconds(999)), "2026-09-01");
    EXPECT_EQ(UTCDate(At(2026, 9, 2, 0, 0, 0, 0)), "2026-09-02");
    EXPECT_EQ(UTCDate(At(2026, 9, 2, 23, 0, 0, 0)), "2026-09-02");
    // One second before the epoch falls on day -1; truncating division would give day 0 and
    // 1970-01-01.
    EXPECT_EQ(UTCDate(At(1969, 12, 31, 23, 59, 59, 0)), "1969-12-31");
    EXPECT_EQ(UTCDate(At(1970, 1, 1, 0, 0, 0, 0)), "1970-01-01");
  }
}

TEST(CalendarTest, CivilDatesInFixedZones) {
  const CivilTime c = CivilIn(At(2026, 9, 2, 11), 28800);
  EXPECT_EQ(DateText(c), "2026-09-02");
  EXPECT_EQ(c.Hour, 11);
  EXPECT_EQ(c.Weekday, 3);  // Wednesday
  // 23:30 UTC on the 1st is already the 2nd in UTC+8.
  EXPECT_EQ(DateText(CivilIn(At(2026, 9, 1, 23, 30, 0, 0), 28800)), "2026-09-02");
  EXPECT_EQ(UTCDate(At(2026, 9, 2, 7)), "2026-09-01");
  EXPECT_EQ(UTCDate(At(2024, 2, 29, 12, 0, 0, 0)), "2024-02-29");
  EXPECT_EQ(UTCDate(At(1969, 12, 31, 23, 59, 59, 0)), "1969-12-31");
  EXPECT_EQ(CivilIn(At(1969, 12, 31, 23, 59, 59, 0), 0).Weekday, 3);
  EXPECT_EQ(RFC3339UTC(At(2026, 9, 2, 11)), "2026-09-02T03:00:00Z");
  EXPECT_EQ(RFC3339UTC(At(2026, 9, 2, 11) + std::chrono::milliseconds(500)), "2026-09-02T03:00:00.5Z");
}

TEST(PeakWindowTest, OfficialWindow) {
  const PeakWindow& w = OfficialPeakWindow();
  struct Case {
    Time t;
    bool peak;
    const char* what;
  };
  // Wednesday covers both edges of each span: a start hour counts as peak, an end hour does not.
  // The weekend cases stand around 2026-08-23, the first date of the rule.
  const std::vector<Case> cases = {
      {At(2026, 9, 2, 11), true, "Wed 11:00"},
      {At(2026, 9, 2, 14), true, "Wed 14:00"},
      {At(2026, 9, 2, 17, 59), true, "Wed 17:59"},
      {At(2026, 9, 2, 9), true, "Wed 09:00"},
      {At(2026, 9, 2, 8, 59), false, "Wed 08:59"},
      {At(2026, 9, 2, 12), false, "Wed 12:00"},
      {At(2026, 9, 2, 13, 59), false, "Wed 13:59"},
      {At(2026, 9, 2, 18), false, "Wed 18:00"},
      {At(2026, 9, 2, 3, 0, 0, 0), true, "03:00 UTC is 11:00 local"},
      {At(2026, 8, 22, 10), true, "Sat before the weekend rule"},
      {At(2026, 8, 23, 10), false, "Sun on the first day of the rule"},
      {At(2026, 8, 29, 10), false, "Sat after the rule"},
      {At(2026, 8, 24, 10), true, "Mon after the rule"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.IsPeak(c.t), c.peak) << c.what;

  PeakWindow no_hours{28800, {}, ""};
  EXPECT_FALSE(no_hours.IsPeak(At(2026, 9, 2, 11)));
  // With no start date the weekend rule is off, so a Saturday at 10:00 is peak.
  PeakWindow weekends_too{28800, {{9, 12}}, ""};
  EXPECT_TRUE(weekends_too.IsPeak(At(2026, 8, 29, 10)));
}

TEST(CatalogTest, RowsAreFreshCopiesWithFingerprints) {
  std::vector<CatalogEntry> rows = OfficialCatalog();
  ASSERT_EQ(rows.size(), 13u);
  EXPECT_EQ(rows[0].Fingerprint, "15c789f56c592f8d");
  for (const CatalogEntry& e : rows) {
    EXPECT_EQ(e.Fingerprint, PricingFingerprint(e.Currency, e.CacheHit, e.Input, e.Output)) << e.Model;
    EXPECT_EQ(e.CheckedOn, "2026-08-22");
    EXPECT_FALSE(e.DocURL.empty());
    EXPECT_EQ(e.Peak.has_value(), e.Provider == "deepseek") << e.Model;
    if (e.Peak) {
      // Exact equality holds, since doubling a double loses no digits.
      EXPECT_EQ(e.Peak->Input, 2 * e.Input);
      EXPECT_EQ(*e.Window, OfficialPeakWindow());
    }
  }
  // Changing the copy must leave the shared table at 1.5.
  rows[0].Input = 99;
  EXPECT_EQ(OfficialCatalog()[0].Input, 1.5);
}

TEST(CatalogTest, RatesAt) {
  const CatalogEntry pro = OfficialCatalog()[1];
  EXPECT_EQ(pro.RatesAt(At(2026, 9, 2, 10)), (RateCard{0.3, 9, 27, "CNY"}));
  EXPECT_EQ(pro.RatesAt(At(2026, 9, 2, 13)), (RateCard{0.15, 4.5, 13.5, "CNY"}));
  // A row without peak prices costs the same at 10:00, a peak hour for the row above.
  const CatalogEntry longcat = OfficialCatalog()[6];
  EXPECT_EQ(longcat.RatesAt(At(2026, 9, 2, 10)), (RateCard{0.04, 2, 8, "CNY"}));
}

TEST(CatalogTest, MatchesCatalog) {
  auto row = MatchesCatalog("deepseek", "deepseek-v4-pro", RateCard{0.044, 1.32, 3.96, "USD"});
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Currency, "USD");
  EXPECT_EQ(row->Input, 0.66);  // row 4, found by its peak prices

  EXPECT_TRUE(MatchesCatalog("DeepSeek ", "deepseek-v4-pro", RateCard{0.044, 1.32, 3.96, "us$"}).has_value());
  // Provider case is ignored, model case is not.
  EXPECT_FALSE(MatchesCatalog("deepseek", "DeepSeek-V4-Pro", RateCard{0.044, 1.32, 3.96, "USD"}).has_value());
  EXPECT_FALSE(MatchesCatalog("deepseek", "deepseek-v4-pro", RateCard{0.044, 1.32, 3.96, "CNY"}).has_value());
  EXPECT_FALSE(MatchesCatalog("deepseek", "deepseek-v4-pro", RateCard{0.044, 1.32, 3.97, "USD"}).has_value());

  // The payg and subscription rows have equal prices, so the order of the table decides.
  auto mimo = MatchesCatalog("mimo", "mimo-v2.5-pro", RateCard{0.025, 3, 6, "CNY"});
  ASSERT_TRUE(mimo.has_value());
  EXPECT_EQ(mimo->BillingMode, "payg");  // row 9, never row 12
}

TEST(CatalogTest, LookupCatalog) {
  auto row = LookupCatalog("mimo", "mimo-v2.5", "CNY", "subscription_equivalent");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Notes, "payg_equivalent_not_plan_bill");
  // An empty mode defaults to payg, spaces are trimmed, and an unknown mode falls back to the payg
  // row.
  for (const char* mode : {"", "payg", "other", " payg "}) {
    row = LookupCatalog("mimo", "mimo-v2.5", "cny", mode);
    ASSERT_TRUE(row.has_value()) << mode;
    EXPECT_EQ(row->BillingMode, "payg") << mode;
  }
  // The mimo rows are in CNY only, and no price is converted.
  EXPECT_FALSE(LookupCatalog("mimo", "mimo-v2.5", "USD", "").has_value());
  row = LookupCatalog(" DeepSeek", " deepseek-v4-flash ", "$", "");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->Input, 0.22);
}

TEST(CatalogTest, OfficialProviderForEndpoint) {
  // The host decides, whatever its case, port or surrounding spaces. Text without a scheme or with
  // an unclosed bracket yields no vendor, just like an unknown host.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://API.DEEPSEEK.COM:443/v1/chat", "deepseek"},
      {"  https://api.deepseek.com  ", "deepseek"},
      {"api.deepseek.com", ""},
      {"https://example.com/v1", ""},
      {"", ""},
      {"https://api.longcat.chat/openai", "longcat"},
      {"https://api.xiaomimimo.com/v1", "mimo"},
      {"https://token-plan-sgp.xiaomimimo.com/v1", "mimo"},
      {"http://[::1", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OfficialProviderForEndpoint(in), want) << in;
}

}  // namespace
}  // namespace qm::billing
