// RFC 3339 times as Go writes and reads them in JSON (time.RFC3339Nano):
// up to nine fractional digits with trailing zeros dropped. Time counts
// nanoseconds since 1970, so it cannot hold year 1: Go's zero time is the
// sentinel kZeroTime, written "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::text {

inline constexpr Time kZeroTime = Time::min();
inline bool IsZeroTime(Time t) { return t == kZeroTime; }

// Days since 1970-01-01 to a proleptic Gregorian date and back.
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day);
int64_t DaysFromCivil(int64_t year, int month, int day);

// "2026-09-02T03:00:00Z", "2026-09-02T03:00:00.5Z".
std::string RFC3339UTC(Time t);
// The same with a numeric offset east of UTC in seconds: "+08:00", "Z" for 0.
std::string RFC3339WithOffset(Time t, int64_t offset_seconds);

// Any RFC 3339 time ("Z" or a numeric offset, any number of fractional
// digits, of which nine count). Errors follow Go: `parsing time "x" as
// "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`; the zero time
// reads as kZeroTime; other instants Time cannot hold fail as out of range.
Result<Time> ParseRFC3339(std::string_view s);

// The same, also answering the text's offset east of UTC in seconds (0 for "Z").
struct ParsedTime {
  Time instant;
  int64_t offset_seconds = 0;
};
Result<ParsedTime> ParseRFC3339WithOffset(std::string_view s);

}  // namespace qm::text
