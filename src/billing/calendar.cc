#include "billing/calendar.h"

#include <fmt/format.h>

namespace qm::billing {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;                                 // [0, 146096]
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                              // [0, 11]
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = yoe + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

CivilTime CivilIn(Time t, int64_t offset_seconds) {
  const int64_t ns = t.time_since_epoch().count();
  const int64_t secs = FloorDiv(ns, 1'000'000'000) + offset_seconds;
  CivilTime c;
  c.Nanos = ns - FloorDiv(ns, 1'000'000'000) * 1'000'000'000;
  const int64_t days = FloorDiv(secs, 86400);
  const int64_t sod = secs - days * 86400;
  c.Hour = static_cast<int>(sod / 3600);
  c.Minute = static_cast<int>(sod % 3600 / 60);
  c.Second = static_cast<int>(sod % 60);
  c.Weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  CivilFromDays(days, c.Year, c.Month, c.Day);
  return c;
}

std::string DateText(const CivilTime& c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day); }

std::string UTCDate(Time t) { return DateText(CivilIn(t, 0)); }

std::string RFC3339UTC(Time t) {
  const CivilTime c = CivilIn(t, 0);
  std::string s = fmt::format("{}T{:02d}:{:02d}:{:02d}", DateText(c), c.Hour, c.Minute, c.Second);
  if (c.Nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.Nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  return s + "Z";
}

}  // namespace qm::billing
