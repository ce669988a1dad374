/*
 * Turns an instant, held as nanoseconds since 1970, into calendar fields and date text by floored
 * integer arithmetic. Flooring keeps instants before 1970 on the right day. The UTC date text is
 * remembered per thread.
 */
#include "billing/calendar.h"

#include <climits>

#include <fmt/format.h>

#include "text/rfc3339.h"

namespace qm::billing {
namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division truncates toward zero: -1 / 86400 gives 0, and this step makes it -1, the day
  // before the epoch.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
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
  // The remainder may be -6..6, so 7 is added first: day -1 gives 10 % 7 = 3, Wednesday.
  c.Weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  text::CivilFromDays(days, c.Year, c.Month, c.Day);
  return c;
}

std::string DateText(const CivilTime& c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.Year, c.Month, c.Day); }

std::string UTCDate(Time t) {
  // Asked for every quote; the text changes once a day.
  thread_local int64_t lastDay = INT64_MIN;
  thread_local std::string lastText;
  const int64_t day = FloorDiv(t.time_since_epoch().count(), int64_t{86400} * 1'000'000'000);
  if (day != lastDay || lastText.empty()) {
    lastText = DateText(CivilIn(t, 0));
    lastDay = day;
  }
  return lastText;
}

// The RFC 3339 texts live in src/text.
std::string RFC3339UTC(Time t) { return text::RFC3339UTC(t); }

}  // namespace qm::billing
