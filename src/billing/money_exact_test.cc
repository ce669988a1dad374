// The 64-bit paths of amount conversion: a double's nanos against
// arbitrary-precision arithmetic for every kind of double, and every
// amount's text in its long form, read back exactly, bounds included.
#include <gmpxx.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "billing/money.h"

namespace qm::billing {
namespace {

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

// round(f * 10^9), halves away from zero, saturated.
int64_t exactNanos(double f) {
  // NaN and infinities have no rational value, so they are answered before the conversion to
  // mpq_class.
  if (!std::isfinite(f)) return 0;
  // A finite double is a binary fraction, which mpq_class holds exactly, so the product carries no
  // rounding before the division below.
  const mpq_class scaled = mpq_class(f) * 1000000000;
  mpz_class num = scaled.get_num();
  const mpz_class den = scaled.get_den();
  // The reduced denominator is a power of two: either it is even and half is exact, or it is 1,
  // half is 0 and nothing needs rounding.
  const mpz_class half = den / 2;
  // The division below truncates toward zero, so half is added in the direction of the sign: 5/2
  // becomes (5+1)/2 = 3 and -5/2 becomes (-5-1)/2 = -3.
  num = sgn(num) >= 0 ? mpz_class(num + half) : mpz_class(num - half);
  mpz_class q;
  mpz_tdiv_q(q.get_mpz_t(), num.get_mpz_t(), den.get_mpz_t());
  // Clamping has to come before std::stoll, which throws on text outside the 64-bit range.
  if (q > mpz_class(std::to_string(kMaxNanos))) return kMaxNanos;
  if (q < mpz_class(std::to_string(kMinNanos))) return kMinNanos;
  return std::stoll(q.get_str());
}

TEST(AmountExactTest, FromFloatMatchesTheExactProductForEveryKindOfDouble) {
  std::vector<double> values = {0.0,
                                -0.0,
                                0.5e-9,
                                -0.5e-9,
                                1.5e-9,
                                2.5e-9,
                                -2.5e-9,
                                0.1,
                                1.255,
                                0.0021,
                                3.0,
                                9.2233720368547758e9,
                                9.3e9,
                                -9.3e9,
                                1e300,
                                -1e300,
                                5e-324,
                                -5e-324,
                                2.2250738585072014e-308,
                                4503599627370496.0,
                                0.000000000499999999999};
  // Around the largest amount and around halves of a nano.
  for (double base : {9223372036.854775807, 0.5e-9, 1e-9, 2.5e-9, 1e-6}) {
    // The walk takes 50 neighbouring doubles on each side of the base; near the largest amount
    // neighbours lie about 1900 nanos apart, so it crosses the saturation bound.
    double up = base, down = base;
    for (int i = 0; i < 50; ++i) {
      values.push_back(up = std::nextafter(up, INFINITY));
      values.push_back(down = std::nextafter(down, 0.0));
      values.push_back(-up);
    }
  }
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns cover every exponent; scaled integers cover costs.
    uint64_t bits = rng();
    double d;
    // Some random patterns are NaN or infinite, for which both sides give 0.
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
    // The shift leaves 53 bits, as many as a double holds exactly, so ldexp varies the exponent
    // without first losing digits.
    values.push_back(std::ldexp(static_cast<double>(rng() >> 11), -static_cast<int>(rng() % 110)));
    values.push_back(-static_cast<double>(rng() % 100000000) / 1e6);
  }
  for (double f : values) {
    // Hexfloat prints the exact binary value, which a short decimal could hide.
    ASSERT_EQ(NewAmountFromFloat(f).Nanos(), exactNanos(f)) << std::hexfloat << f;
  }
}

TEST(AmountExactTest, TextsOfAmountsReadBackAndMatchTheLongForm) {
  std::mt19937_64 rng(11);
  std::vector<int64_t> nanos = {0,           1,          -1,        999999999, 1000000000,
                                -1000000000, 1500000000, kMaxNanos, kMinNanos, kMinNanos + 1};
  for (int i = 0; i < 20000; ++i) {
    nanos.push_back(static_cast<int64_t>(rng()));
    // These stay between -50 units and just under 50, where short amounts are far more common than
    // in the full range.
    nanos.push_back(static_cast<int64_t>(rng() % 100000000000) - 50000000000);
  }
  // The magnitude is taken in unsigned arithmetic because kMinNanos has no positive int64
  // counterpart; it becomes 9223372036854775808.
  for (int64_t n : nanos) {
    const std::string s = Amount(n).String();
    // The long form: units, a dot and nine digits, trailing zeros dropped.
    const uint64_t mag = n < 0 ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    std::string want = std::to_string(mag / 1000000000);
    if (mag % 1000000000 != 0) {
      std::string frac = std::to_string(mag % 1000000000);
      // A remainder of 12300000 has eight digits, so one zero is put in front: "012300000", then
      // "0123" after trimming. The trimming loop stops in time because the remainder is not 0.
      frac.insert(0, 9 - frac.size(), '0');
      while (frac.back() == '0') frac.pop_back();
      want += "." + frac;
    }
    // The sign comes from n, since the units part of -1 nano is just "0".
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
  // The upper bound is one nano nearer to zero than the lower, so the same digits saturate without
  // a minus and are exact with it. "15e-10" is 1.5 nanos and rounds to 2.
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
