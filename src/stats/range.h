// Usage over a range of calendar days, summed from the daily usage records:
// totals, one row per day, and each model's and provider's share.
//
//   auto r = stats::Query(stats::Writer(dir), "", from, to);
//   if (r) send(stats::RangeStatsJSON(*r));
#pragma once

#include <map>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "billing/money.h"
#include "stats/stats.h"

namespace qm::stats {

struct DailyTokens {
  std::string Day;
  int64_t Total = 0;
  std::map<std::string, int64_t> ByModel;
  std::map<std::string, int64_t> ByProvider;
  int64_t Requests = 0, Turns = 0, CacheHit = 0, CacheMiss = 0;
  std::vector<billing::Money> Cost;
};

struct ModelUsage {
  std::string Model, Provider;
  int64_t Tokens = 0;
  double Percent = 0;
};

struct ProviderUsage {
  std::string Provider;
  int64_t Tokens = 0;
  double Percent = 0;
};

struct RangeStats {
  std::string From, To;
  int64_t Tokens = 0, Requests = 0, Turns = 0, CacheHit = 0, CacheMiss = 0;
  std::vector<billing::Money> Cost;
  bool CostEstimated = false;
  int64_t ActiveDays = 0;
  std::string TopModel, TopProvider;
  std::vector<DailyTokens> Daily;
  std::vector<ModelUsage> Models;
  std::vector<ProviderUsage> Providers;
};

// The records of every local calendar day from the day of from to the day of
// to, inclusive; source "" or "all" matches every record. Answered from the
// usage catalog when it covers every day file of the range unchanged, else
// from the files (and the catalog is asked to catch up). A day file that
// cannot be read (other than missing) is an error.
Result<RangeStats> Query(const Writer& writer, std::string_view source, Time from, Time to);

// The range of the usage route: 23:59:59 of today on the local clock, and the
// same time days-1 calendar days earlier (civil days, so a clock change in
// between neither adds nor loses a day).
std::pair<Time, Time> LastDays(Time now, int64_t days);

// The two ways, exposed for tests.
Result<RangeStats> queryJSONL(const Writer& writer, std::string_view source, Time from, Time to);
RangeStats rangeStatsFromRollups(Time from, Time to, const std::vector<std::string>& days,
                                 const std::vector<usagecatalog::Rollup>& rollups);

// The text before the first "/" when that is not the first character, else "default".
std::string providerOf(std::string_view model);

nlohmann::ordered_json RangeStatsJSON(const RangeStats& r);

}  // namespace qm::stats
