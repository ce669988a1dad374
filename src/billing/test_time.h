// Instants for tests, written as local wall-clock times of a fixed offset.
#pragma once

#include <chrono>

#include "base/clock.h"

namespace qm::billing {

// y-m-d h:mi:s in the zone offset_hours east of UTC.
inline Time At(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0, int offset_hours = 8) {
  using namespace std::chrono;
  const sys_days date{year{y} / month{m} / day{d}};
  return Time(duration_cast<nanoseconds>(date.time_since_epoch()) + hours(h - offset_hours) + minutes(mi) + seconds(s));
}

}  // namespace qm::billing
