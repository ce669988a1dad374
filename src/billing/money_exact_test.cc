// The 64-bit paths of amount texts: every amount's text has the long form
// and reads back exactly, bounds included.
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "billing/money.h"

namespace qm::billing {
namespace {

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

TEST(AmountExactTest, TextsOfAmountsReadBackAndMatchTheLongForm) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> nanos = {0,           1,          -1,        999999999, 1000000000,
                                -1000000000, 1500000000, kMaxNanos, kMinNanos, kMinNanos + 1};
  for (int i = 0; i < 20000; ++i) {
    nanos.push_back(static_cast<int64_t>(rng()));
    nanos.push_back(static_cast<int64_t>(rng() % 100000000000) - 50000000000);
  }
  for (int64_t n : nanos) {
    const std::string s = Amount(n).String();
    // The long form: units, a dot and nine digits, trailing zeros dropped.
    const uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string want = std::to_string(mag / 1000000000);
    if (mag % 1000000000 != 0) {
      std::string frac = std::to_string(mag % 1000000000);
      frac.insert(0, 9 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      want += "." + frac;
    }
    if (n < 0) want.insert(0, "-");
    ASSERT_EQ(s, want) << n;
    auto back = NewAmountFromString(s);
    ASSERT_TRUE(back) << s;
    ASSERT_EQ(back->Nanos(), n) << s;
  }
  struct Row {
    std::string text;
    int64_t want;
  };
  for (const Row& r : std::vector<Row>{{"999999999.999999999", 999999999999999999},
                                       {"1000000000", 1000000000000000000},
                                       {"-9223372036.854775808", kMinNanos},
                                       {"9223372036.854775808", kMaxNanos},
                                       {"0.0000000005", 1},
                                       {"-0.0000000005", -1},
                                       {"00012.5000", 12500000000},
                                       {"1.5e3", 1500000000000},
                                       {"15e-10", 2}}) {
    auto got = NewAmountFromString(r.text);
    ASSERT_TRUE(got) << r.text;
    EXPECT_EQ(got->Nanos(), r.want) << r.text;
  }
}

}  // namespace
}  // namespace qm::billing
