// The local time zone as the system reports it for an instant (TZ honoured).
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace qm::platform {

struct ZoneAt {
  int64_t offset_seconds = 0;  // east of UTC
  std::string abbreviation;    // "CET", "UTC", "+08" ...
};

// The local zone's offset and abbreviation at t; UTC when the system cannot tell.
ZoneAt LocalZoneAt(Time t);

}  // namespace qm::platform
