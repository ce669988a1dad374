/*
 * Turns text into integers, floats and booleans, and floats back into text, with Go's grammar and
 * error texts. Integers go through ParseUintCore, which works on unsigned magnitudes and returns a
 * bare cause; ParseIntAs adds the sign, and the cause is then wrapped with the function name and
 * the quoted input. Floats are first checked and stripped down by ReadFloat, then rounded by
 * std::from_chars. Formatting deals with NaN and infinities first, so the templates see finite
 * values.
 */
#include "text/strconv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "text/quote.h"

namespace qm::text {

const Error ErrSyntax = Error::Sentinel("invalid syntax");
const Error ErrRange = Error::Sentinel("value out of range");

namespace {

// Keeps err as the cause, so Is(result, ErrSyntax) still matches after wrapping. Callers pass the
// whole input as num, sign included, because it is quoted in the message.
Error NumError(std::string_view func, std::string_view num, const Error& err) {
  return Error::WithCause(fmt::format("strconv.{}: parsing {}: {}", func, Quote(num), err.Message()), err);
}

// Sets bit 0x20. Other characters change too ('[' becomes '{'), but the result is a letter only if
// c was one, so compare it with lower-case letters only.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// '_' may only sit between digits (or after a base prefix) of a number with a
// base prefix.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which is what lets "0x_1F" pass.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && Lower(s[i]) >= 'a' && Lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      // Refuses a leading '_' and a doubled one: at the second '_' of "1__0" saw is already '_'.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Refuses '_' before a point or an exponent letter, as in "1_e5".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

struct UintParse {
  // With ErrRange this is the largest value the bit size allows; with other errors it is 0.
  uint64_t value = 0;
  Error err;  // ErrSyntax, ErrRange or a base/bit size error
};

UintParse ParseUintCore(std::string_view s, int base, int bitSize) {
  if (s.empty()) return {0, ErrSyntax};
  const bool base0 = base == 0;
  // UnderscoreOK needs the prefix that is stripped from s below.
  const std::string_view s0 = s;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix needs at least one character after it. "0x" alone falls through to octal, where
      // 'x' counts as digit 33 and is refused.
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        base = 8;
        // For "0" this leaves s empty, so the loop below does not run and the result is 0.
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return {0, Error::New(fmt::format("invalid base {}", base))};
  }
  if (bitSize == 0) {
    bitSize = 64;
  } else if (bitSize < 0 || bitSize > 64) {
    return {0, Error::New(fmt::format("invalid bit size {}", bitSize))};
  }
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The smallest n for which n * base no longer fits 64 bits. For base 10 it is
  // 1844674407370955162, since ten times that is 18446744073709551620.
  const uint64_t cutoff = kMax / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so that size is handled apart. For bitSize 8 the
  // limit is 255.
  const uint64_t max_val = bitSize == 64 ? kMax : (uint64_t{1} << bitSize) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return {0, ErrSyntax};
    }
    if (d >= base) return {0, ErrSyntax};
    // Returns at once, so characters after the overflow are not looked at: "99999999999999999999x"
    // is a range error, not a syntax error.
    if (n >= cutoff) return {max_val, ErrRange};
    n *= static_cast<uint64_t>(base);
    const uint64_t n1 = n + static_cast<uint64_t>(d);
    // The first test catches the addition wrapping around, the second a narrower size: "256" with
    // bitSize 8 reaches 25, then 250 + 6 exceeds 255.
    if (n1 < n || n1 > max_val) return {max_val, ErrRange};
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return {0, ErrSyntax};
  return {n, Error()};
}

Result<int64_t> ParseIntAs(std::string_view func, std::string_view s, int base, int bitSize) {
  if (s.empty()) return Fail(NumError(func, s, ErrSyntax));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  const UintParse u = ParseUintCore(s, base, bitSize);
  // A range error is held back. u.value is then the unsigned limit, 255 for bitSize 8, and the
  // comparisons with cutoff, 128, report it.
  if (u.err && !Is(u.err, ErrRange)) return Fail(NumError(func, s0, u.err));
  // ParseUintCore changed only its own copy of bitSize. Without this line the shift count below
  // would be -1 for size 0.
  if (bitSize == 0) bitSize = 64;
  // There is one more negative value than positive: for bitSize 8 cutoff is 128, so "128" fails
  // but "-128" passes.
  const uint64_t cutoff = uint64_t{1} << (bitSize - 1);
  if (!neg && u.value >= cutoff) return Fail(NumError(func, s0, ErrRange));
  if (neg && u.value > cutoff) return Fail(NumError(func, s0, ErrRange));
  // Negating in unsigned arithmetic cannot overflow, and it also covers the smallest int64_t,
  // whose magnitude 2^63 has no positive int64_t form.
  return neg ? static_cast<int64_t>(0 - u.value) : static_cast<int64_t>(u.value);
}

// Only s is folded, so prefix must be given in lower case.
size_t CommonPrefixFold(std::string_view s, std::string_view prefix) {
  size_t n = 0;
  while (n < s.size() && n < prefix.size() && Lower(s[n]) == prefix[n]) ++n;
  return n;
}

// "inf", "infinity" (with an optional sign) or "nan", in any case, as all of s.
bool Special(std::string_view s, double& out) {
  if (s.empty()) return false;
  double sign = 1;
  size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    if (s[0] == '-') sign = -1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (Lower(s[0]) == 'n') {
    // Reached only without a sign: "+nan" goes on to the infinity test and fails there.
    if (s.size() == 3 && CommonPrefixFold(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  size_t n = CommonPrefixFold(rest, "infinity");
  // A partial match counts as "inf" alone. "infin" then has n = 3 against a length of 5 and is
  // refused.
  if (n > 3 && n < 8) n = 3;
  if ((n == 3 || n == 8) && nsign + n == s.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks Go's float grammar, and gives the text from_chars reads (no sign, no
// prefix, no '_') and the sign of the value's decimal or binary magnitude.
struct FloatText {
  // Kept apart from digits and applied last by ParseFloat, so "-0" gives negative zero.
  bool neg = false;
  bool hex = false;
  std::string digits;
  long magnitude = 0;  // > 0: at least 1; <= 0: below 1 (or zero)
  bool zero = true;
};

bool ReadFloat(std::string_view s, FloatText& ft) {
  size_t i = 0;
  bool underscores = false;
  if (i >= s.size()) return false;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    ft.neg = true;
    ++i;
  }
  int base = 10;
  char exp_char = 'e';
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    base = 16;
    i += 2;
    exp_char = 'p';
    ft.hex = true;
  }
  bool saw_dot = false, saw_digits = false;
  // nd counts the mantissa digits, dp those before the point, and first_nonzero is the index of
  // the first digit other than 0.
  long nd = 0, dp = 0, first_nonzero = -1;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      // A second point ends the mantissa; i then stops short of the end and "1.2.3" is refused
      // below.
      if (saw_dot) break;
      saw_dot = true;
      dp = nd;
      ft.digits += c;
      continue;
    }
    const bool digit = (c >= '0' && c <= '9') || (base == 16 && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    saw_digits = true;
    if (c != '0' && first_nonzero < 0) first_nonzero = nd;
    ++nd;
    ft.digits += c;
  }
  if (!saw_digits) return false;
  if (!saw_dot) dp = nd;
  long exp = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    ft.digits += exp_char;
    ++i;
    if (i >= s.size()) return false;
    long esign = 1;
    if (s[i] == '+') {
      ++i;
    } else if (s[i] == '-') {
      ++i;
      esign = -1;
      ft.digits += '-';
    }
    // Needed because from_chars would read "1e" as 1 and ignore the rest, and ParseFloat looks
    // only at its error code.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      ft.digits += s[i];
      // Growth stops at six digits, so a long exponent cannot overflow exp. The full exponent
      // still goes into digits, and ParseFloat uses only the sign of magnitude.
      if (exp < 100000) exp = exp * 10 + (s[i] - '0');
    }
    exp *= esign;
  } else if (base == 16) {
    return false;  // a hexadecimal mantissa needs its 'p' exponent
  }
  if (i != s.size()) return false;
  if (underscores && !UnderscoreOK(s)) return false;
  ft.zero = first_nonzero < 0;
  if (!ft.zero) {
    const long scale = base == 16 ? 4 : 1;
    // Places the leading nonzero digit. "0.05e3" has dp 1 and first_nonzero 2, giving -1 + 3 = 2,
    // and the value 50 is indeed at least 1. A hexadecimal digit counts for four binary places.
    ft.magnitude = (dp - first_nonzero) * scale + exp;
  }
  return true;
}

template <class F>
std::string ShortestScientific(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  return std::string(buf, r.ptr);
}

// The shortest digits of v ("15" for 1.5) and its decimal exponent (0 for 1.5).
template <class F>
void ShortestDigits(F v, std::string& digits, int& exp) {
  const std::string sci = ShortestScientific(v);
  const size_t e = sci.find('e');
  digits.clear();
  for (size_t i = 0; i < e; ++i) {
    if (sci[i] >= '0' && sci[i] <= '9') digits += sci[i];
  }
  exp = std::stoi(sci.substr(e + 1));
}

// Go's %f of the shortest digits: zeros, not the exact binary value, after them.
template <class F>
std::string ShortestFixed(F v) {
  std::string digits;
  int exp;
  ShortestDigits(v, digits, exp);
  const int nd = static_cast<int>(digits.size());
  // The number of digits before the point. For 0.000125 the digits are "125" and exp is -4, so dp
  // is -3 and prec is 6: three zeros, then the three digits.
  const int dp = exp + 1;
  // signbit is used because -0.0 < 0 is false, and negative zero must print as "-0".
  std::string out = std::signbit(v) ? "-" : "";
  if (dp > 0) {
    const int m = std::min(nd, dp);
    out.append(digits, 0, static_cast<size_t>(m));
    out.append(static_cast<size_t>(dp - m), '0');
  } else {
    out += '0';
  }
  const int prec = std::max(nd - dp, 0);
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dp + i - 1;
      out += (j >= 0 && j < nd) ? digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

template <class F>
std::string Fixed(F v, int prec) {
  if (prec < 0) return ShortestFixed(v);
  char buf[1024];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, prec);
  // to_chars fails when the text does not fit buf, which takes a precision of several hundred
  // digits; fmt sizes its own output.
  if (r.ec != std::errc()) return fmt::format("{:.{}f}", static_cast<double>(v), prec);
  return std::string(buf, r.ptr);
}

template <class F>
std::string Precise(F v, std::chars_format f, int prec) {
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof(buf), v, f, prec);
  return std::string(buf, r.ptr);
}

// Shortest 'g': the exponent form when the exponent is below -4 or at least 6
// (Go decides with precision 6 when the digits are the shortest ones).
template <class F>
std::string ShortestGeneral(F v, bool upper) {
  std::string sci = ShortestScientific(v);  // "d.ddde±XX"
  const size_t e = sci.find('e');
  const int exp = std::stoi(sci.substr(e + 1));
  // 100000 has exponent 5 and stays "100000", while 1000000 has exponent 6 and becomes "1e+06".
  if (exp < -4 || exp >= 6) {
    if (upper) sci[e] = 'E';
    return sci;
  }
  return Fixed(v, -1);
}

template <class F>
std::string FormatFinite(F v, char fmt, int prec) {
  switch (fmt) {
    case 'e':
    case 'E': {
      std::string s = prec < 0 ? ShortestScientific(v) : Precise(v, std::chars_format::scientific, prec);
      if (fmt == 'E') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      return s;
    }
    case 'f':
    case 'F': return Fixed(v, prec);
    case 'g':
    case 'G': {
      if (prec < 0) return ShortestGeneral(v, fmt == 'G');
      std::string s = Precise(v, std::chars_format::general, prec == 0 ? 1 : prec);
      if (fmt == 'G') {
        for (char& c : s) {
          if (c == 'e') c = 'E';
        }
      }
      return s;
    }
  }
  // An unknown format letter is echoed, 'x' giving "%x". The parameter fmt does not hide the
  // namespace here, since lookup before :: skips variables.
  return fmt::format("%{}", fmt);
}

}  // namespace

Result<int64_t> ParseInt(std::string_view s, int base, int bitSize) { return ParseIntAs("ParseInt", s, base, bitSize); }

Result<uint64_t> ParseUint(std::string_view s, int base, int bitSize) {
  const UintParse u = ParseUintCore(s, base, bitSize);
  if (u.err) return Fail(NumError("ParseUint", s, u.err));
  return u.value;
}

Result<int64_t> Atoi(std::string_view s) { return ParseIntAs("Atoi", s, 10, 64); }

Result<double> ParseFloat(std::string_view s, int bitSize) {
  double special;
  if (Special(s, special)) return bitSize == 32 ? static_cast<double>(static_cast<float>(special)) : special;
  FloatText ft;
  if (!ReadFloat(s, ft)) return Fail(NumError("ParseFloat", s, ErrSyntax));
  const char* first = ft.digits.data();
  const char* last = first + ft.digits.size();
  const auto format = ft.hex ? std::chars_format::hex : std::chars_format::general;
  double value = 0;
  std::errc ec;
  // Reading straight into a float rounds once; going through double could round twice and give a
  // neighbouring float.
  if (bitSize == 32) {
    float f = 0;
    ec = std::from_chars(first, last, f, format).ec;
    value = f;
  } else {
    ec = std::from_chars(first, last, value, format).ec;
  }
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code, so magnitude decides: it is
    // 401 for "1e400" and -399 for "1e-400".
    if (ft.magnitude > 0) {
      value = std::numeric_limits<double>::infinity();
      return Fail(NumError("ParseFloat", s, ErrRange));
    }
    value = 0;  // underflow rounds to zero, as Go does
  } else if (ec != std::errc()) {
    return Fail(NumError("ParseFloat", s, ErrSyntax));
  }
  return ft.neg ? -value : value;
}

Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return Fail(NumError("ParseBool", s, ErrSyntax));
}

std::string FormatFloat(double f, char fmt, int prec, int bitSize) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // The cast must come before formatting, so that the shortest digits are those of the float: 0.1f
  // prints "0.1" and not "0.10000000149011612".
  if (bitSize == 32) return FormatFinite(static_cast<float>(f), fmt, prec);
  return FormatFinite(f, fmt, prec);
}

}  // namespace qm::text
