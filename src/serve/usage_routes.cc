// "GET /usage": recorded token usage and cost over the last days.
#include "base/ascii.h"
#include "config/well_known.h"
#include "platform/localzone.h"
#include "serve/reply.h"
#include "serve/server.h"
#include "stats/range.h"
#include "text/strconv.h"

namespace qm::serve {

namespace {

// 23:59:59 of today, local time, and the same time days-1 calendar days earlier.
std::pair<Time, Time> usageWindow(Time now, int64_t days) {
  const int64_t offset = platform::LocalZoneAt(now).offset_seconds;
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + offset;
  int64_t day = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t endLocal = day * 86400 + 86399;
  Time to{std::chrono::seconds(endLocal - offset)};
  Time from{std::chrono::seconds(endLocal - (days - 1) * 86400 - offset)};
  return {from, to};
}

}  // namespace

void Server::usage(ResponseWriter& w, const Request& r) {
  auto q = r.Query();
  std::string raw = q.Get("days");
  int64_t days = 30;
  if (!raw.empty()) {
    auto n = text::ParseInt(raw, 10, 64);
    if (!n || *n < 1 || *n > 365) {
      return refuse(w, 400, "request.bad_value", "days must be between 1 and 365",
                    {{"field", "days"}, {"allowed", "1-365"}});
    }
    days = *n;
  }
  auto [from, to] = usageWindow(clock_ ? clock_->Now() : DefaultClock().Now(), days);
  auto stats = stats::Query(stats::Writer(config::StatsDir()), q.Get("source"), from, to);
  if (!stats) return refuse(w, 500, "internal.failed", "could not read the usage records");
  writeJSON(w, stats::RangeStatsJSON(*stats));
}

}  // namespace qm::serve
