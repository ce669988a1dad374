/*
 * Does money arithmetic on a signed 64-bit count of nanos, billionths of a currency unit, and
 * turns currency names into codes. Text and doubles are read into that count with halves rounded
 * away from zero, and results outside the range stop at its bound instead of wrapping. Usual
 * amounts take plain 64-bit paths; longer ones, fractions and rates go through GMP and come back
 * by RoundQuotient and Clamp. Money holds text, so its sums parse, add and print again.
 */
#include "billing/money.h"

#include <gmpxx.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "json/writer.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::billing {
namespace {

// The range is about 9.22 billion units on either side of zero.
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();

// GMP's long is 32 bits on Windows, so 64-bit values go through mpz_import/export.
mpz_class FromUint64(uint64_t v) {
  mpz_class z;
  mpz_import(z.get_mpz_t(), 1, 1, sizeof v, 0, 0, &v);
  return z;
}

mpz_class FromInt64(int64_t v) {
  // Negated as unsigned, because the magnitude of the lowest int64, 2^63, has no int64 form.
  const uint64_t mag = v < 0 ? uint64_t{0} - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  mpz_class z = FromUint64(mag);
  if (v < 0) z = -z;
  return z;
}

const mpz_class& MaxZ() {
  static const mpz_class z = FromInt64(kMaxNanos);
  return z;
}
const mpz_class& NanoZ() {
  static const mpz_class z(1000000000);
  return z;
}
const mpz_class& MinZ() {
  static const mpz_class z = FromInt64(kMinNanos);
  return z;
}

// n within [kMinNanos, kMaxNanos] as int64; outside it, the bound on n's side.
int64_t Clamp(const mpz_class& n) {
  // The bounds come first: after them the magnitude is at most 2^63 and fits the single word given
  // to mpz_export.
  if (n > MaxZ()) return kMaxNanos;
  if (n < MinZ()) return kMinNanos;
  mpz_class mag = abs(n);
  uint64_t u = 0;
  size_t count = 0;
  mpz_export(&u, &count, 1, sizeof u, 0, 0, mag.get_mpz_t());
  if (count == 0) u = 0;
  return sgn(n) < 0 ? static_cast<int64_t>(uint64_t{0} - u) : static_cast<int64_t>(u);
}

// n/d (d > 0) to the nearest integer, halves away from zero, then clamped.
int64_t RoundQuotient(mpz_class n, const mpz_class& d) {
  // Half of d is added away from zero and the division then truncates: 5/2 becomes 6/2 = 3, and
  // -5/2 becomes -6/2 = -3. An odd d has no exact halves, so rounding its half down changes
  // nothing.
  mpz_class half;
  mpz_fdiv_q_2exp(half.get_mpz_t(), d.get_mpz_t(), 1);
  if (sgn(n) >= 0) {
    n += half;
  } else {
    n -= half;
  }
  mpz_class q;
  mpz_tdiv_q(q.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  return Clamp(q);
}

mpz_class Pow10(uint64_t e) {
  mpz_class z;
  mpz_ui_pow_ui(z.get_mpz_t(), 10, static_cast<unsigned long>(e));
  return z;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only; false when empty or anything else is there.
bool ParseDigits(std::string_view s, mpz_class& out) {
  if (s.empty()) return false;
  // Checked by hand because set_str itself would let a minus sign and blanks through.
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return out.set_str(std::string(s), 10) == 0;
}

// "a/b" with an optional sign on a.
std::optional<int64_t> ParseFraction(std::string_view s, size_t slash) {
  std::string_view a = s.substr(0, slash);
  std::string_view b = s.substr(slash + 1);
  bool negative = false;
  if (!a.empty() && (a[0] == '+' || a[0] == '-')) {
    negative = a[0] == '-';
    a.remove_prefix(1);
  }
  mpz_class num, den;
  if (!ParseDigits(a, num) || !ParseDigits(b, den) || sgn(den) == 0) return std::nullopt;
  if (negative) num = -num;
  // Scaling before dividing keeps the precision: 2/3 is 2000000000/3 and rounds to 666666667
  // nanos.
  return RoundQuotient(num * NanoZ(), den);
}

// [sign] digits [. digits] [(e|E) [sign] digits]; at least one mantissa digit.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  std::string digits;
  int64_t frac_digits = 0;
  while (i < s.size() && IsDigit(s[i])) digits += s[i++];
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) {
      digits += s[i++];
      ++frac_digits;
    }
  }
  if (digits.empty()) return std::nullopt;
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      exp_negative = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !IsDigit(s[i])) return std::nullopt;
    // Far beyond any exponent that matters; the result saturates or rounds to 0 long before.
    constexpr int64_t kExpCap = int64_t{1} << 40;
    while (i < s.size() && IsDigit(s[i])) {
      // Further digits are still consumed but no longer counted, so exponent cannot overflow.
      if (exponent < kExpCap) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  // Leading zeros do not count. 0.0021 was gathered as 00021 with 4 fraction digits: two digits
  // remain, k is 0 - 4 + 9 = 5, and 21 * 10^5 is 2100000 nanos.
  const auto significant = static_cast<int64_t>(digits.size() - first);
  // nanos = mantissa * 10^k
  const int64_t k = exponent - frac_digits + 9;
  // The usual amount ("0.0021") is exact in 64 bits: below 10^18 nanos.
  if (k >= 0 && significant + k <= 18) {
    uint64_t v = 0;
    for (size_t j = first; j < digits.size(); ++j) v = v * 10 + static_cast<uint64_t>(digits[j] - '0');
    for (int64_t j = 0; j < k; ++j) v *= 10;
    return negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  mpz_class mantissa(digits.substr(first), 10);
  if (negative) mantissa = -mantissa;

  if (k >= 0) {
    // significant + k is the number of digits in the result, and above 20 it is out of range for
    // certain. Returning here also keeps a huge exponent from reaching Pow10.
    if (significant + k > 20) return negative ? kMinNanos : kMaxNanos;
    return Clamp(mantissa * Pow10(static_cast<uint64_t>(k)));
  }
  const int64_t m = -k;
  if (m > significant + 1) return 0;  // below a tenth of a nano-unit
  // m is bounded by the digit count here, so the power stays in proportion to the input.
  // 1.0000000005 is 10000000005 / 10 and rounds up to 1000000001 nanos.
  return RoundQuotient(mantissa, Pow10(static_cast<uint64_t>(m)));
}

bool AllASCIILetters(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// Currency texts are nearly always ASCII: upper-case those without the
// rune tables, which give the same answer for them.
std::string UpperCurrencyText(std::string_view t) {
  std::string up(t);
  for (char& c : up) {
    if (static_cast<unsigned char>(c) >= 0x80) return text::ToUpper(t);
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return up;
}

}  // namespace

std::string Amount::String() const {
  const uint64_t mag = nanos_ < 0 ? uint64_t{0} - static_cast<uint64_t>(nanos_) : static_cast<uint64_t>(nanos_);
  const uint64_t unit = static_cast<uint64_t>(kNanosPerUnit);
  // "<units>.<nanos>" without trailing zeros, by hand: asked for every quote.
  char buf[32];
  char* p = buf;
  if (nanos_ < 0) *p++ = '-';
  p = std::to_chars(p, buf + sizeof buf, mag / unit).ptr;
  uint64_t rest = mag % unit;
  if (rest != 0) {
    *p++ = '.';
    char digits[9];
    // Filled from the right so that leading zeros stay: 2100000 nanos gives 002100000, cut to
    // 0021. As rest was not zero, the trimming loop meets a digit to stop at.
    for (int i = 8; i >= 0; --i, rest /= 10) digits[i] = static_cast<char>('0' + rest % 10);
    int len = 9;
    while (digits[len - 1] == '0') --len;
    p = std::copy(digits, digits + len, p);
  }
  std::string s(buf, p);
  if (s == "-0") s = "0";
  return s;
}

double Amount::Float64() const { return static_cast<double>(nanos_) / 1e9; }

Amount Amount::Add(Amount other) const {
  int64_t sum = 0;
  // Only two numbers of the same sign can overflow, so the sign of either tells which bound to
  // take.
  if (__builtin_add_overflow(nanos_, other.nanos_, &sum)) {
    return Amount(other.nanos_ > 0 ? kMaxNanos : kMinNanos);
  }
  return Amount(sum);
}

Amount Amount::MulRate(double rate) const {
  if (nanos_ == 0 || rate == 0 || !std::isfinite(rate)) return Amount();
  // The rate's exact binary value is used and the product is rounded once. The denominator is
  // positive, as RoundQuotient needs.
  const mpq_class r(rate);  // exact
  return Amount(RoundQuotient(FromInt64(nanos_) * r.get_num(), r.get_den()));
}

Result<Amount> NewAmountFromString(std::string_view text) {
  const std::string_view s = text::TrimSpace(text);
  // Empty text is a zero amount, not an error.
  if (s.empty()) return Amount();
  std::optional<int64_t> nanos;
  if (const size_t slash = s.find('/'); slash != std::string_view::npos) {
    nanos = ParseFraction(s, slash);
  } else {
    nanos = ParseDecimal(s);
  }
  if (!nanos) return Fail(Error::New(text::Sprintf("billing: invalid amount %q", s)));
  return Amount(*nanos);
}

Amount NewAmountFromFloat(double f) {
  if (!std::isfinite(f) || f == 0) return Amount();
  // Exactly f * 10^9 to the nearest integer, halves away from zero, in
  // 64-bit halves: |f| = m * 2^e with m < 2^53, and 10^9 = 1953125 * 2^9,
  // so the nanos are P / 2^s with P = m * 1953125 < 2^74.
  int e = 0;
  // m is the whole 53-bit mantissa. For 0.5, e is 0, m is 2^52 and s is 44, and 2^52 * 1953125 /
  // 2^44 is 500000000 nanos.
  const auto m = static_cast<uint64_t>(std::ldexp(std::frexp(std::fabs(f), &e), 53));
  const int s = -(e - 53) - 9;
  const int64_t bound = f < 0 ? kMinNanos : kMaxNanos;
  if (s <= 0) return Amount(bound);  // |f| * 10^9 >= 2^52 * 1953125 > 2^63
  if (s > 75) return Amount();       // below half a nano
  constexpr uint64_t c = 1953125;
  const uint64_t low = (m & 0xffffffffu) * c;  // < 2^53
  const uint64_t high = (m >> 32) * c;         // < 2^42
  uint64_t lo = low + (high << 32);
  // A sum smaller than low has wrapped, which is the carry into hi.
  uint64_t hi = (high >> 32) + (lo < low ? 1 : 0);
  // + 2^(s-1): rounds to nearest, halves up.
  if (s - 1 < 64) {
    const uint64_t before = lo;
    lo += uint64_t{1} << (s - 1);
    hi += lo < before ? 1 : 0;
  } else {
    hi += uint64_t{1} << (s - 1 - 64);
  }
  uint64_t q = 0;
  if (s >= 64) {
    q = hi >> (s - 64);
  } else {
    if ((hi >> s) != 0) return Amount(bound);
    q = (lo >> s) | (hi << (64 - s));
  }
  if (q >= (uint64_t{1} << 63)) return Amount(bound);
  return Amount(f < 0 ? -static_cast<int64_t>(q) : static_cast<int64_t>(q));
}

// Text that does not parse counts as zero here; NewAmountFromString tells the two apart. The type
// is written with its namespace because the member Amount hides it.
billing::Amount Money::AmountValue() const {
  auto a = NewAmountFromString(Amount);
  return a ? *a : billing::Amount();
}

bool Money::IsZero() const { return AmountValue().Nanos() == 0; }

double Money::Float64() const { return AmountValue().Float64(); }

Money MoneyOf(Amount amount, std::string_view currency) { return Money{amount.String(), NormalizeCurrency(currency)}; }

Result<Money> AddMoney(const Money& a, const Money& b) {
  // An empty currency takes on the other's, so an amount without one can be added to CNY; two
  // different codes are refused.
  const std::string first = NormalizeCurrency(a.Currency);
  const std::string second = NormalizeCurrency(b.Currency);
  const std::string left = first.empty() ? second : first;
  const std::string right = second.empty() ? left : second;
  if (left.empty() && right.empty()) return Money{"0", ""};
  if (left != right) return Fail(Errorf("billing: cannot add {} and {}", left, right));
  return MoneyOf(a.AmountValue().Add(b.AmountValue()), left);
}

bool SameCurrency(std::string_view a, std::string_view b) {
  const std::string x = NormalizeCurrency(a);
  // Two empty currencies do not count as the same.
  return !x.empty() && x == NormalizeCurrency(b);
}

std::string NormalizeCurrency(std::string_view text) {
  const std::string_view t = text::TrimSpace(text);
  if (t.empty()) return "";
  const std::string up = UpperCurrencyText(t);
  // Aliases come before the three-letter rule, which would otherwise pass RMB or YEN as codes of
  // their own.
  if (up == "CNY" || up == "CNH" || up == "RMB" || up == "YUAN" || up == "RENMINBI") return "CNY";
  if (up == "USD" || up == "US$" || up == "DOLLAR" || up == "DOLLARS") return "USD";
  if (up == "EUR" || up == "EURO" || up == "EUROS") return "EUR";
  if (up == "GBP" || up == "POUND" || up == "POUNDS" || up == "STERLING") return "GBP";
  if (up == "JPY" || up == "YEN") return "JPY";
  if (t == "$") return "USD";
  if (t == "\u00a3") return "GBP";
  if (t == "\u00a5" || t == "\uffe5") return "CNY";  // the sign means yuan here; the word YEN is JPY
  if (t == "\u20ac") return "EUR";
  // Other three-letter codes are just upper-cased, chf to CHF. Anything else keeps its case, so
  // Credits and credits stay apart.
  if (t.size() == 3 && AllASCIILetters(t)) return text::ToUpper(t);
  return std::string(t);
}

std::string CurrencySymbol(std::string_view text) {
  const std::string code = NormalizeCurrency(text);
  // CNY and JPY share a sign that normalises to CNY, so a symbol cannot be turned back into its
  // code.
  if (code.empty() || code == "CNY" || code == "JPY") return "\u00a5";
  if (code == "GBP") return "\u00a3";
  if (code == "EUR") return "\u20ac";
  if (code == "USD") return "$";
  if (code.size() == 3) return code + " ";
  return std::string(text);
}

}  // namespace qm::billing
