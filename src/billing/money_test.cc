/*
 * Pins the rules for amounts and currencies with small tables of inputs and expected results. Text
 * and floats are turned into amounts and compared as integer nano counts, so a miss by a single
 * nano fails. The money tests build on that: they sum decimal texts and check both the resulting
 * text and the currency code. The currency tests fix which spellings share a code and which sign
 * is printed for each.
 */
#include "billing/money.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/writer.h"

namespace qm::billing {
namespace {

// In units the bounds are 9223372036.854775807 and -9223372036.854775808, so the negative side
// reaches one nano further.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The sign must survive when the units part is 0, as in "-0.000000001", and kMin must print
// although its magnitude does not fit in int64.
TEST(AmountTest, StringTrimsZerosAndKeepsTheSign) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "0"},
      {1, "0.000000001"},
      {-1, "-0.000000001"},
      {1500000000, "1.5"},
      {2000000000, "2"},
      {12300000, "0.0123"},
      {-3500000000, "-3.5"},
      {kMax, "9223372036.854775807"},
      {kMin, "-9223372036.854775808"},
  };
  for (const auto& [nanos, want] : cases) EXPECT_EQ(Amount(nanos).String(), want) << nanos;
}

// Rounding looks at all the digits given: 1.4999 nanos gives 1, while 1.5 gives 2. Long runs of
// zeros and exponents too large for any integer type must still parse, saturating or falling to 0
// by their sign; a zero mantissa stays 0 whatever the exponent.
TEST(AmountTest, FromStringIsExact) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"  1.5 ", 1500000000},
      {"", 0},
      {"   ", 0},
      {"12", 12000000000},
      {"-0.25", -250000000},
      {"+2", 2000000000},
      {"1.5e-3", 1500000},
      {"1.5E3", 1500000000000},
      {".5", 500000000},
      {"5.", 5000000000},
      {"1/3", 333333333},
      {"2/3", 666666667},
      {"-2/3", -666666667},
      {"0.0000000015", 2},  // half away from zero
      {"-0.0000000015", -2},
      {"0.0000000014999", 1},
      {"0.00000000049", 0},
      {"1e-20", 0},
      {"000000000000000000000000001.000000000000000000000000", 1000000000},
      {"1e30", kMax},
      {"-1e30", kMin},
      {"9223372036.854775807", kMax},
      {"9223372036.854775808", kMax},  // one past saturates
      {"-9223372036.854775808", kMin},
      {"1e999999999999999999999", kMax},  // a huge exponent is not evaluated
      {"-1e999999999999999999999", kMin},
      {"1e-999999999999999999999", 0},
      {"0e999999999999", 0},
      {"0.1", 100000000},
  };
  for (const auto& [text, want] : cases) {
    auto got = NewAmountFromString(text);
    // The message is evaluated only when the assertion fails, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(got->Nanos(), want) << text;
  }
}

// A fraction takes plain integers with a positive denominator, so "1/-3" and "1.5/3" fail. A lone
// sign, dot or exponent has no digits to read, and separators, spaces inside the number, hex and
// currency signs are not accepted.
TEST(AmountTest, FromStringRejectsOtherText) {
  for (std::string text : {"abc", "1/0", "1/-3", "1.5/3", "-", ".", "e5", "1e", "1e+", "1,5", "1 5", "0x10", "$1", "1/",
                           "/2", "--1", "1..2", "inf", "NaN"}) {
    auto got = NewAmountFromString(text);
    EXPECT_FALSE(got.has_value()) << text;
  }
  // The error quotes the text with its outer spaces trimmed.
  auto bad = NewAmountFromString("  abc ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "billing: invalid amount \"abc\"");
}

TEST(AmountTest, StringReadsBack) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{-1}, int64_t{999999999}, int64_t{1000000001},
                    int64_t{-123456789012}, kMax, kMin}) {
    auto back = NewAmountFromString(Amount(n).String());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Nanos(), n);
  }
}

// Values beyond the range saturate, but an infinity gives 0 like NaN, so it must not be treated as
// a very large number.
TEST(AmountTest, FromFloatUsesTheExactBinaryValue) {
  EXPECT_EQ(NewAmountFromFloat(0.1).Nanos(), 100000000);
  EXPECT_EQ(NewAmountFromFloat(1.255).Nanos(), 1255000000);  // 1.25499999999999989... rounds up
  EXPECT_EQ(NewAmountFromFloat(-0.5e-9).Nanos(), -1);
  EXPECT_EQ(NewAmountFromFloat(0.4e-9).Nanos(), 0);
  EXPECT_EQ(NewAmountFromFloat(1e300).Nanos(), kMax);
  EXPECT_EQ(NewAmountFromFloat(-1e300).Nanos(), kMin);
  EXPECT_EQ(NewAmountFromFloat(std::nan("")).Nanos(), 0);
  EXPECT_EQ(NewAmountFromFloat(std::numeric_limits<double>::infinity()).Nanos(), 0);
  EXPECT_EQ(NewAmountFromFloat(-std::numeric_limits<double>::infinity()).Nanos(), 0);
}

// Halves round away from zero on both sides: 3 nanos at 0.5 are 1.5 and give 2, and -3 give -2.
// Negating kMin yields one more than kMax, so it saturates.
TEST(AmountTest, MulRateRoundsTheExactProduct) {
  struct Case {
    int64_t nanos;
    double rate;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {1000000000, 0.5, 500000000},
      {3, 0.5, 2},
      {-3, 0.5, -2},
      {10, 0.1, 1},  // 0.1 is slightly above a tenth: 1.0000000000000000555
      {0, 2.0, 0},
      {5, 0.0, 0},
      {5, std::nan(""), 0},
      {5, std::numeric_limits<double>::infinity(), 0},
      {kMax, 2.0, kMax},
      {kMax, -2.0, kMin},
      {kMin, -1.0, kMax},
  };
  for (const auto& c : cases) EXPECT_EQ(Amount(c.nanos).MulRate(c.rate).Nanos(), c.want) << c.nanos << "*" << c.rate;
}

// Opposite bounds add without saturating: kMax + kMin is exactly -1.
TEST(AmountTest, AddSaturates) {
  EXPECT_EQ(Amount(kMax).Add(Amount(1)).Nanos(), kMax);
  EXPECT_EQ(Amount(kMin).Add(Amount(-1)).Nanos(), kMin);
  EXPECT_EQ(Amount(kMax).Add(Amount(kMin)).Nanos(), -1);
  EXPECT_EQ(Amount(2).Add(Amount(-5)).Nanos(), -3);
  EXPECT_DOUBLE_EQ(Amount(1500000000).Float64(), 1.5);
}

// An amount that does not parse is indistinguishable from zero here, so a caller that must tell
// them apart has to parse the text itself. One nano already counts as non-zero.
TEST(MoneyTest, UnparsableAmountsCountAsZero) {
  Money m{"oops", "CNY"};
  EXPECT_EQ(m.AmountValue().Nanos(), 0);
  EXPECT_TRUE(m.IsZero());
  EXPECT_TRUE((Money{"", "CNY"}.IsZero()));
  EXPECT_FALSE((Money{"0.000000001", "CNY"}.IsZero()));
  EXPECT_DOUBLE_EQ((Money{"2.5", "USD"}.Float64()), 2.5);
  // MoneyOf normalises the currency, so " rmb " is stored as "CNY".
  EXPECT_EQ(MoneyOf(Amount(12500000000), " rmb "), (Money{"12.5", "CNY"}));
}

TEST(MoneyTest, AddMoney) {
  auto sum = AddMoney({"1.5", "cny"}, {"2", "RMB"});
  ASSERT_TRUE(sum.has_value());
  // The sum carries the normalised code, not the spelling of either side.
  EXPECT_EQ(*sum, (Money{"3.5", "CNY"}));

  sum = AddMoney({"1", ""}, {"2", "USD"});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, (Money{"3", "USD"}));

  sum = AddMoney({"1", "usd"}, {"2", ""});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, (Money{"3", "USD"}));

  // Two sides without a currency give "0" without a currency, amounts unseen.
  sum = AddMoney({"1", ""}, {"2", ""});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, (Money{"0", ""}));

  // The unreadable side counts as 0 and the sum still succeeds, giving the other side's 2.
  sum = AddMoney({"garbage", "CNY"}, {"2", "CNY"});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(*sum, (Money{"2", "CNY"}));

  // The true sum, 9223372037, lies above the largest amount, so the result is the bound and not an
  // error.
  sum = AddMoney({"9223372036", "CNY"}, {"1", "CNY"});
  ASSERT_TRUE(sum.has_value());
  EXPECT_EQ(sum->Amount, "9223372036.854775807");

  auto bad = AddMoney({"1", "CNY"}, {"1", "USD"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "billing: cannot add CNY and USD");
}

// Aliases win over the rule for three letters: "cnh" becomes "CNY", not "CNH". "a1b" has a digit
// and "usdt" has four letters, so both keep their case.
TEST(CurrencyTest, Normalize) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" us$ ", "USD"},  {"yuan", "CNY"},     {"\u00a5", "CNY"},      {"\uffe5", "CNY"},  {"yen", "JPY"},
      {"aud", "AUD"},    {"a1b", "a1b"},      {"Bitcoin", "Bitcoin"}, {"A$", "A$"},       {"", ""},
      {"  ", ""},        {"cnh", "CNY"},      {"Renminbi", "CNY"},    {"dollars", "USD"}, {"$", "USD"},
      {"\u00a3", "GBP"}, {"sterling", "GBP"}, {"\u20ac", "EUR"},      {"Euros", "EUR"},   {"jpy", "JPY"},
      {"usdt", "usdt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeCurrency(in), want) << in;
}

// The yen and the yuan share one sign, so the sign alone does not identify the currency. Text that
// is not a code comes back untrimmed, as " A$ " shows, unlike in NormalizeCurrency, while "a1b"
// still gets the trailing space.
TEST(CurrencyTest, Symbol) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "\u00a5"},    {"usd", "$"},       {"aud", "AUD "},     {"Bitcoin", "Bitcoin"}, {"cny", "\u00a5"},
      {"yen", "\u00a5"}, {"euro", "\u20ac"}, {"pound", "\u00a3"}, {" A$ ", " A$ "},       {"a1b", "a1b "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CurrencySymbol(in), want) << in;
}

// Two missing currencies do not count as the same, so a match also tells the caller that a
// currency is present.
TEST(CurrencyTest, SameCurrency) {
  EXPECT_FALSE(SameCurrency("", ""));
  EXPECT_TRUE(SameCurrency("RMB", "cny"));
  EXPECT_FALSE(SameCurrency("USD", "CNY"));
  EXPECT_FALSE(SameCurrency("", "CNY"));
}

TEST(MoneyTest, JSONWritesBothKeys) {
  json::Writer w;
  WriteJSON(w, Money{"0", ""});
  // Finish is called on the writer as an rvalue, so w is not used after this.
  EXPECT_EQ(*std::move(w).Finish(), R"({"amount":"0","currency":""})");
}

}  // namespace
}  // namespace qm::billing
