// "GET /usage": recorded token usage and cost over the last days.
#include "base/ascii.h"
#include "config/well_known.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "stats/range.h"
#include "text/strconv.h"

namespace qm::serve {

// Checks the requested number of days, turns it into a time range ending at the current clock and
// answers with the matching statistics as JSON.
void Server::usage(ResponseWriter& w, const Request& r) {
  auto q = r.Query();
  std::string raw = q.Get("days");
  int64_t days = 30;
  if (!raw.empty()) {
    // Absent or empty keeps 30; 0, 366 and unparsable text get a 400 instead of falling back to
    // the default.
    auto n = text::ParseInt(raw, 10, 64);
    if (!n || *n < 1 || *n > 365) {
      return refuse(w, 400, "request.bad_value", "days must be between 1 and 365",
                    {{"field", "days"}, {"allowed", "1-365"}});
    }
    days = *n;
  }
  // A clock set on the server takes precedence over the default one.
  auto [from, to] = stats::LastDays(clock_ ? clock_->Now() : DefaultClock().Now(), days);
  auto stats = stats::Query(stats::Writer(config::StatsDir()), q.Get("source"), from, to);
  if (!stats) return refuse(w, 500, "internal.failed", "could not read the usage records");
  writeJSON(w, stats::RangeStatsJSON(*stats));
}

}  // namespace qm::serve
