#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <optional>
#include <string>

#include "platform/localzone.h"

namespace qm::platform {

namespace {

// tzset rewrites the C library's zone state (the zone names localtime_r
// hands out among them) under a lock of its own. Called on every look-up it
// races with other threads' look-ups, so it runs once before any thread
// starts and again only when TZ itself changed; look-ups take turns here.
struct zoneState {
  std::mutex mu;
  bool read = false;
  std::optional<std::string> tz;  // TZ when the zone was last read; none: unset
};

zoneState& zone() {
  static zoneState z;
  return z;
}

void readZoneIfChangedLocked(zoneState& z) {
  const char* now = ::getenv("TZ");
  if (z.read && (now != nullptr) == z.tz.has_value() && (now == nullptr || *z.tz == now)) return;
  ::tzset();
  z.read = true;
  z.tz = now != nullptr ? std::optional<std::string>(now) : std::nullopt;
}

[[gnu::constructor]] void readZoneAtStart() {
  zoneState& z = zone();
  std::lock_guard lock(z.mu);
  readZoneIfChangedLocked(z);
}

}  // namespace

ZoneAt LocalZoneAt(Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  const time_t tt = static_cast<time_t>(secs);
  zoneState& z = zone();
  std::lock_guard lock(z.mu);
  readZoneIfChangedLocked(z);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return ZoneAt{0, "UTC"};
  return ZoneAt{tm.tm_gmtoff, tm.tm_zone != nullptr ? tm.tm_zone : ""};
}

}  // namespace qm::platform
