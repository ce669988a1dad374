#include <time.h>

#include "platform/localzone.h"

namespace qm::platform {

ZoneAt LocalZoneAt(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const time_t tt = static_cast<time_t>(secs);
  tzset();
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return ZoneAt{0, "UTC"};
  return ZoneAt{tm.tm_gmtoff, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

}  // namespace qm::platform
