/*
 * Sums tokens, requests, turns and costs over a range of local days, in total and per day, model
 * and provider. Query takes the catalog's rollups when the catalog is ready for the days asked,
 * and otherwise reads the day files through queryJSONL. Both ways fill a rangeSums, hand it one
 * row for each day through finishDay, and call finish once at the end for sorting and percentages.
 * RangeStatsJSON then writes the result out.
 */
#include "stats/range.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/ascii.h"
#include "platform/localzone.h"
#include "stats/manager.h"

namespace qm::stats {

namespace {

// Amounts are kept apart by currency and never converted; a currency seen for the first time
// starts from a default Amount.
struct costSums {
  std::map<std::string, billing::Amount> by;
  void add(const std::string& currency, billing::Amount a) { by[currency] = by[currency].Add(a); }
};

std::vector<billing::Money> moneySorted(const costSums& sums) {
  std::vector<billing::Money> out;
  for (const auto& [cur, amount] : sums.by) out.push_back(billing::MoneyOf(amount, cur));
  return out;  // std::map keeps byte order of the codes
}

int64_t sum(const std::map<std::string, int64_t>& m) {
  int64_t n = 0;
  for (const auto& [k, v] : m) n += v;
  return n;
}

// An empty filter and "all" both let every source through; anything else must match exactly, case
// included.
bool matchesSource(std::string_view filter, std::string_view source) {
  return filter.empty() || filter == "all" || filter == source;
}

// Most tokens first, and equal counts by name, so the order, and with it the top model and
// provider, does not vary between runs.
template <class Row>
void sortByTokens(std::vector<Row>& rows, std::string Row::*key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const Row& a, const Row& b) {
    if (a.Tokens != b.Tokens) return a.Tokens > b.Tokens;
    return a.*key < b.*key;
  });
}

// The sums both ways share: per-range maps and costs, then the finish.
struct rangeSums {
  RangeStats out;
  std::map<std::string, int64_t> models, providers;
  costSums cost;

  rangeSums(Time from, Time to) {
    out.From = localDay(from);
    out.To = localDay(to);
  }

  // ByModel must be complete by now, because the row's total is taken from it. The row is moved
  // away, so the caller must not use it afterwards.
  void finishDay(DailyTokens& row, const costSums& dayCost, bool active) {
    row.Total = sum(row.ByModel);
    row.Cost = moneySorted(dayCost);
    if (active) ++out.ActiveDays;
    out.Daily.push_back(std::move(row));
  }

  // Call it once, last: it moves the result out. The top entries are the first of each list, so
  // they are read only after sorting.
  RangeStats finish() {
    out.Cost = moneySorted(cost);
    for (const auto& [model, tokens] : models) out.Models.push_back({model, providerOf(model), tokens, 0});
    for (const auto& [p, tokens] : providers) out.Providers.push_back({p, tokens, 0});
    sortByTokens(out.Models, &ModelUsage::Model);
    sortByTokens(out.Providers, &ProviderUsage::Provider);
    if (!out.Models.empty()) out.TopModel = out.Models.front().Model;
    if (!out.Providers.empty()) out.TopProvider = out.Providers.front().Provider;
    // With no tokens the percentages stay at the 0 they were built with, which avoids dividing by
    // zero. Otherwise 300 of 1200 tokens gives 25.
    if (out.Tokens > 0) {
      const auto total = static_cast<double>(out.Tokens);
      for (auto& m : out.Models) m.Percent = static_cast<double>(m.Tokens) / total * 100;
      for (auto& p : out.Providers) p.Percent = static_cast<double>(p.Tokens) / total * 100;
    }
    std::stable_sort(out.Daily.begin(), out.Daily.end(),
                     [](const DailyTokens& a, const DailyTokens& b) { return a.Day < b.Day; });
    return std::move(out);
  }
};

}  // namespace

std::string providerOf(std::string_view model) { return usagecatalog::providerOf(model); }

Result<RangeStats> queryJSONL(const Writer& writer, std::string_view source, Time from, Time to) {
  rangeSums s(from, to);
  // Without a folder the result carries just the From and To days, with no daily rows.
  if (writer.Dir().empty()) return s.out;
  const auto days = daysInRange(from, to);
  auto byDay = readDailyRange(writer.Dir(), days);
  if (!byDay) return std::unexpected(byDay.error());
  // Goes by the days asked for, not those found, so a day without records still gets a row of
  // zeros.
  for (const auto& day : days) {
    DailyTokens row;
    row.Day = day;
    costSums dayCost;
    bool active = false;
    auto it = byDay->find(day);
    if (it != byDay->end()) {
      for (const record& rec : it->second) {
        if (!matchesSource(source, rec.Source)) continue;
        // A turn record adds to the turn counts and nothing else: any tokens or costs on it are
        // passed over, and it does not make the day active.
        if (rec.Turn) {
          ++row.Turns;
          ++s.out.Turns;
          continue;
        }
        const int64_t total = rec.Total;
        int64_t requests = rec.Requests;
        s.out.Tokens += total;
        s.out.CacheHit += rec.CacheHit;
        s.out.CacheMiss += rec.CacheMiss;
        row.CacheHit += rec.CacheHit;
        row.CacheMiss += rec.CacheMiss;
        // Tokens imply at least one request, so a record with 500 tokens and no request count is
        // counted as one.
        if (total > 0 && requests < 1) requests = 1;
        if (requests > 0) {
          s.out.Requests += requests;
          row.Requests += requests;
        }
        if (total > 0) {
          const std::string model = rec.ModelRef.empty() ? std::string("(unknown)") : rec.ModelRef;
          row.ByModel[model] += total;
          s.models[model] += total;
          s.providers[providerOf(model)] += total;
        }
        const std::string currency = billing::NormalizeCurrency(rec.CostCurrency);
        if (!currency.empty() && !ascii::TrimSpace(rec.CostAmount).empty()) {
          // An amount that does not parse is left out and the record's tokens still count. The
          // estimated flag is raised only by a cost that was really added.
          if (auto a = billing::NewAmountFromString(rec.CostAmount)) {
            dayCost.add(currency, *a);
            s.cost.add(currency, *a);
            if (rec.CostEstimated) s.out.CostEstimated = true;
          }
        }
        if (total > 0 || requests > 0) active = true;
      }
    }
    // Derived once the day's models are complete; it adds up because several models may share a
    // provider.
    for (const auto& [model, tokens] : row.ByModel) row.ByProvider[providerOf(model)] += tokens;
    s.finishDay(row, dayCost, active);
  }
  return s.finish();
}

RangeStats rangeStatsFromRollups(Time from, Time to, const std::vector<std::string>& days,
                                 const std::vector<usagecatalog::Rollup>& rollups) {
  rangeSums s(from, to);
  // The catalog answers in day order; anything else is grouped first.
  std::vector<const usagecatalog::Rollup*> ordered;
  // The pointers lead into the caller's vector, so the rows are put in order without being copied.
  ordered.reserve(rollups.size());
  for (const auto& r : rollups) ordered.push_back(&r);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const usagecatalog::Rollup* a, const usagecatalog::Rollup* b) { return a->Day < b->Day; });
  auto next = ordered.begin();
  // A single pass over both lists, which needs days in ascending order. With days 15 and 16 and
  // rollups for 14 and 16, the 14 is skipped, 15 gets an empty row and 16 takes its rollup.
  for (const auto& day : days) {
    DailyTokens row;
    row.Day = day;
    costSums dayCost;
    bool active = false;
    while (next != ordered.end() && (*next)->Day < day) ++next;
    for (; next != ordered.end() && (*next)->Day == day; ++next) {
      const usagecatalog::Rollup* r = *next;
      s.out.Tokens += r->Total;
      s.out.Requests += r->Requests;
      s.out.Turns += r->Turns;
      s.out.CacheHit += r->CacheHit;
      s.out.CacheMiss += r->CacheMiss;
      row.Requests += r->Requests;
      row.Turns += r->Turns;
      row.CacheHit += r->CacheHit;
      row.CacheMiss += r->CacheMiss;
      if (r->Total > 0) {
        const std::string model = r->ModelRef.empty() ? std::string("(unknown)") : r->ModelRef;
        // The provider stored in the rollup wins; it is worked out from the model name only when
        // empty.
        const std::string provider = r->Provider.empty() ? providerOf(model) : r->Provider;
        row.ByModel[model] += r->Total;
        row.ByProvider[provider] += r->Total;
        s.models[model] += r->Total;
        s.providers[provider] += r->Total;
      }
      for (const auto& c : r->Costs) {
        const std::string currency = billing::NormalizeCurrency(c.Currency);
        // Zero amounts are skipped so that they do not put a currency into the cost list by
        // themselves.
        if (currency.empty() || c.Amount.Nanos() == 0) continue;
        dayCost.add(currency, c.Amount);
        s.cost.add(currency, c.Amount);
        if (c.Estimated) s.out.CostEstimated = true;
      }
      if (r->Total > 0 || r->Requests > 0) active = true;
    }
    s.finishDay(row, dayCost, active);
  }
  return s.finish();
}

namespace {

// The instant of local wall time secs (seconds of local civil time since the
// epoch): the offset is the one in force then, found by asking twice.
Time fromLocal(int64_t secs, int64_t guess_offset) {
  // Suppose the guess is 7200 but 3600 is in force at the instant it gives: the result is then
  // secs - 3600. This matters when the clocks changed between the day wanted and now.
  Time t{std::chrono::seconds(secs - guess_offset)};
  const int64_t offset = platform::LocalZoneAt(t).offset_seconds;
  return offset == guess_offset ? t : Time{std::chrono::seconds(secs - offset)};
}

}  // namespace

// Both ends are the last second of a local day, the first one days - 1 days before today: for 7
// that is six days back, and for 1 the two are equal.
std::pair<Time, Time> LastDays(Time now, int64_t days) {
  const int64_t offset = platform::LocalZoneAt(now).offset_seconds;
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + offset;
  // Division in C++ rounds toward zero, so times before the epoch are shifted to round down: -1
  // second gives day -1, not day 0.
  const int64_t today = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t endOfDay = 86399;
  return {fromLocal((today - (days - 1)) * 86400 + endOfDay, offset), fromLocal(today * 86400 + endOfDay, offset)};
}

Result<RangeStats> Query(const Writer& writer, std::string_view source, Time from, Time to) {
  // The writer's own manager comes first; the fallback merely looks one up and never starts an
  // opening. With no manager or no published catalog, the files answer.
  auto manager = writer.usage() ? writer.usage() : existingUsageManager(writer.Dir());
  if (auto cat = manager ? manager->catalog() : nullptr) {
    const Context ctx = Background();
    const auto days = daysInRange(from, to);
    if (cat->Ready(ctx, writer.Dir(), days)) {
      auto rollups = cat->Query(ctx, localDay(from), localDay(to), source);
      // A failed query is not returned as an error; it falls through to the files like a catalog
      // that is not ready.
      if (rollups) return rangeStatsFromRollups(from, to, days, *rollups);
    }
    // Stale or unreadable: the files answer, and the catalog catches up.
    cat->RequestReconcileDir(writer.Dir());
    cat->NoteFallback();
  }
  return queryJSONL(writer, source, from, to);
}

namespace {

nlohmann::ordered_json moneyJSON(const std::vector<billing::Money>& list) {
  auto a = nlohmann::ordered_json::array();
  for (const auto& m : list) a.push_back({{"amount", m.Amount}, {"currency", m.Currency}});
  return a;
}

nlohmann::ordered_json mapJSON(const std::map<std::string, int64_t>& m) {
  auto o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

}  // namespace

// Keys come out in the order they are set here, as ordered_json keeps it. The cost keys are left
// out when there is nothing to tell, so readers must accept their absence, while the other keys
// are written even when zero or empty.
nlohmann::ordered_json RangeStatsJSON(const RangeStats& r) {
  nlohmann::ordered_json o;
  o["from"] = r.From;
  o["to"] = r.To;
  o["tokens"] = r.Tokens;
  o["requests"] = r.Requests;
  o["turns"] = r.Turns;
  o["cache_hit"] = r.CacheHit;
  o["cache_miss"] = r.CacheMiss;
  if (!r.Cost.empty()) o["cost"] = moneyJSON(r.Cost);
  if (r.CostEstimated) o["costEstimated"] = true;
  o["active_days"] = r.ActiveDays;
  o["top_model"] = r.TopModel;
  o["top_provider"] = r.TopProvider;
  auto daily = nlohmann::ordered_json::array();
  for (const auto& d : r.Daily) {
    nlohmann::ordered_json row;
    row["day"] = d.Day;
    row["total"] = d.Total;
    row["byModel"] = mapJSON(d.ByModel);
    row["byProvider"] = mapJSON(d.ByProvider);
    row["requests"] = d.Requests;
    row["turns"] = d.Turns;
    row["cacheHit"] = d.CacheHit;
    row["cacheMiss"] = d.CacheMiss;
    if (!d.Cost.empty()) row["cost"] = moneyJSON(d.Cost);
    daily.push_back(std::move(row));
  }
  o["daily"] = std::move(daily);
  auto models = nlohmann::ordered_json::array();
  // Keeps the order finish gave the list, most tokens first.
  for (const auto& m : r.Models) {
    models.push_back({{"model", m.Model}, {"provider", m.Provider}, {"tokens", m.Tokens}, {"percent", m.Percent}});
  }
  o["models"] = std::move(models);
  auto providers = nlohmann::ordered_json::array();
  for (const auto& p : r.Providers) {
    providers.push_back({{"provider", p.Provider}, {"tokens", p.Tokens}, {"percent", p.Percent}});
  }
  o["providers"] = std::move(providers);
  return o;
}

}  // namespace qm::stats
