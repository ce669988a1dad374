/*
 * Converts between instants and RFC 3339 text. Printing splits the nanosecond count into whole
 * seconds and a fraction, shifts by the offset and turns the day number into a date. Parsing reads
 * left to right with one shared position, checks the ranges, then subtracts the offset to reach
 * UTC. The zero time stands for year 1 and is handled apart in both directions, because 64-bit
 * nanoseconds around 1970 cannot reach that far.
 */
#include "text/rfc3339.h"

#include <fmt/format.h>

#include <limits>

#include "text/quote.h"

namespace qm::text {
namespace {

// Rounds toward minus infinity where C++ division truncates toward zero: -1 / 86400 is 0 in C++,
// but the second before 1970 belongs to day -1. The remainder left for the caller is then never
// negative when b is positive.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

// Expects nanos from 0 to 999999999, counted forward from unix_seconds even before 1970.
std::string Format(int64_t unix_seconds, int64_t nanos, int64_t offset_seconds) {
  const int64_t local = unix_seconds + offset_seconds;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t sod = local - days * 86400;
  int64_t y = 0;
  int m = 0;
  int d = 0;
  CivilFromDays(days, y, m, d);
  std::string s =
      fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", y, m, d, sod / 3600, sod % 3600 / 60, sod % 60);
  if (nanos != 0) {
    // Nine digits with the trailing zeros cut, so 500000000 prints as .5. The test for nonzero
    // nanos ensures that the loop stops at a digit.
    std::string frac = fmt::format("{:09d}", nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (offset_seconds == 0) return s + "Z";
  const int64_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return s + fmt::format("{}{:02d}:{:02d}", offset_seconds < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
}

}  // namespace

// H. Hinnant's algorithms.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and each
  // 400-year era has 146097 days. Day 0 becomes 719468: era 4, day 135080 of it, year 369, day 306
  // of that year, which is 1 January 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Inverse of CivilFromDays, so January and February count with the year before. For 1970-01-01
  // that gives year 1969 and day 306, and the sum comes back to 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string RFC3339UTC(Time t) { return RFC3339WithOffset(t, 0); }

std::string RFC3339WithOffset(Time t, int64_t offset_seconds) {
  // Must come before the count is read, since the zero time stands for a date its count cannot
  // express.
  if (IsZeroTime(t)) return Format(kZeroUnixSeconds, 0, offset_seconds);
  const int64_t ns = t.time_since_epoch().count();
  // Flooring keeps the fraction positive: -1 ns becomes second -1 plus 999999999 ns.
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  return Format(secs, ns - secs * 1'000'000'000, offset_seconds);
}

Result<Time> ParseRFC3339(std::string_view s) {
  QM_ASSIGN_OR_RETURN(ParsedTime p, ParseRFC3339WithOffset(s));
  return p.instant;
}

Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s) {
  constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  auto bad = [&](std::string_view elem, std::string_view value) -> Result<ParsedTime> {
    return Failf("parsing time {} as {}: cannot parse {} as {}", Quote(s), Quote(kLayout), Quote(value), Quote(elem));
  };
  size_t pos = 0;
  // Moves pos only when all n digits match, so an error quotes the text from the start of the
  // failed field: "2024-1-05" reports "1-05" for the month.
  auto digits = [&](size_t n, int64_t& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(4, year)) return bad("2006", s.substr(pos));
  if (!lit('-')) return bad("-", s.substr(pos));
  if (!digits(2, month)) return bad("01", s.substr(pos));
  if (!lit('-')) return bad("-", s.substr(pos));
  if (!digits(2, day)) return bad("02", s.substr(pos));
  if (!lit('T')) return bad("T", s.substr(pos));
  if (!digits(2, hour)) return bad("15", s.substr(pos));
  if (!lit(':')) return bad(":", s.substr(pos));
  if (!digits(2, minute)) return bad("04", s.substr(pos));
  if (!lit(':')) return bad(":", s.substr(pos));
  if (!digits(2, second)) return bad("05", s.substr(pos));
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are read but dropped, without rounding. Shorter fractions are scaled
      // up below, so .5 becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return bad("Z07:00", s.substr(pos - 1));
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  // Nothing more to do here: lit has consumed the Z and the offset stays 0.
  if (lit('Z')) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool neg = s[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) return bad("Z07:00", s.substr(pos - 1));
    if (oh > 24 || om > 59) return Failf("parsing time {}: time zone offset out of range", Quote(s));
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return bad("Z07:00", s.substr(pos));
  }
  if (pos != s.size()) return Failf("parsing time {}: extra text: {}", Quote(s), Quote(s.substr(pos)));
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The month has to be checked before it indexes kDays. February is listed with 29 days, and the
  // leap test cuts it to 28 in common years.
  if (month < 1 || month > 12) return Failf("parsing time {}: month out of range", Quote(s));
  if (day < 1 || day > kDays[month - 1] || (month == 2 && !leap && day > 28))
    return Failf("parsing time {}: day out of range", Quote(s));
  if (hour > 23) return Failf("parsing time {}: hour out of range", Quote(s));
  if (minute > 59) return Failf("parsing time {}: minute out of range", Quote(s));
  // Second 60 is refused, so leap seconds do not parse.
  if (second > 59) return Failf("parsing time {}: second out of range", Quote(s));
  // The written clock is ahead of UTC by the offset: 12:00+05:30 is 06:30 UTC.
  const int64_t unix = DaysFromCivil(year, static_cast<int>(month), static_cast<int>(day)) * 86400 + hour * 3600 +
                       minute * 60 + second - offset;
  // Has to precede the range check, which would reject year 1.
  if (unix == kZeroUnixSeconds && nanos == 0) return ParsedTime{kZeroTime, offset};
  // One second short of the limit, so that adding up to 999999999 ns after the multiplication
  // cannot overflow.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (unix > kMaxSecs || unix < -kMaxSecs) return Failf("parsing time {}: out of range", Quote(s));
  return ParsedTime{Time(std::chrono::nanoseconds(unix * 1'000'000'000 + nanos)), offset};
}

}  // namespace qm::text
