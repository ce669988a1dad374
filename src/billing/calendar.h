// Calendar dates of instants in fixed-offset zones, computed here because the
// standard library of our compiler has no time-zone database.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace qm::billing {

struct CivilTime {
  int64_t Year = 1970;
  int Month = 1;  // 1..12
  int Day = 1;    // 1..31
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  int64_t Nanos = 0;  // within the second
  int Weekday = 4;    // 0 Sunday .. 6 Saturday
};

// t as seen in the zone offset_seconds east of UTC.
CivilTime CivilIn(Time t, int64_t offset_seconds);
// "YYYY-MM-DD" of a civil time.
std::string DateText(const CivilTime& c);
// "YYYY-MM-DD" of t in UTC.
std::string UTCDate(Time t);
// RFC 3339 in UTC with the fraction trimmed of trailing zeros, as Go writes
// a time in JSON: "2026-09-02T03:00:00Z", "2026-09-02T03:00:00.5Z".
std::string RFC3339UTC(Time t);

}  // namespace qm::billing
