#include "stats/range.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/ascii.h"
#include "platform/localzone.h"
#include "text/printf.h"
#include "text/rfc3339.h"

namespace qm::stats {

namespace {

constexpr size_t kMaxLine = 1 << 20;

int64_t localDayNumber(Time t) {
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  secs += platform::LocalZoneAt(t).offset_seconds;
  return secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
}

std::string dayName(int64_t days) {
  int64_t y = 0;
  int m = 0, d = 0;
  text::CivilFromDays(days, y, m, d);
  return text::Sprintf("%04d-%02d-%02d", y, m, d);
}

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

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// The day's records in file order; a missing file has none. Half-written
// or undecodable lines are skipped.
Result<std::vector<nlohmann::json>> readDay(const std::string& dir, const std::string& day) {
  std::vector<nlohmann::json> out;
  std::filesystem::path path = std::filesystem::path(dir) / (day + ".jsonl");
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(Error::New(text::Sprintf("stat %s: %s", path.string(), ec.message())));
    }
    return out;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Error::New(text::Sprintf("open %s: cannot read", path.string())));
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) {
      return std::unexpected(Error::New(text::Sprintf("read %s: a line is longer than 1 MiB", path.string())));
    }
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

template <class Row>
void sortByTokens(std::vector<Row>& rows, std::string Row::*key) {
  std::stable_sort(rows.begin(), rows.end(), [key](const Row& a, const Row& b) {
    if (a.Tokens != b.Tokens) return a.Tokens > b.Tokens;
    return a.*key < b.*key;
  });
}

}  // namespace

std::string providerOf(std::string_view model) {
  size_t slash = model.find('/');
  if (slash == std::string_view::npos || slash == 0) return "default";
  return std::string(model.substr(0, slash));
}

Result<RangeStats> Query(const Writer& writer, std::string_view source, Time from, Time to) {
  RangeStats out;
  const int64_t first = localDayNumber(from), last = localDayNumber(to);
  out.From = dayName(first);
  out.To = dayName(last);
  if (writer.Dir().empty()) return out;
  const bool all = source.empty() || source == "all";
  std::map<std::string, int64_t> models;
  costSums rangeCost;
  for (int64_t day = first; day <= last; ++day) {
    DailyTokens row;
    row.Day = dayName(day);
    auto records = readDay(writer.Dir(), row.Day);
    if (!records) return std::unexpected(records.error());
    costSums dayCost;
    bool active = false;
    for (const auto& rec : *records) {
      if (!all && str(rec, "source") != source) continue;
      if (flag(rec, "turn")) {
        ++row.Turns;
        ++out.Turns;
        continue;
      }
      const int64_t total = num(rec, "total");
      int64_t requests = num(rec, "requests");
      out.Tokens += total;
      out.CacheHit += num(rec, "cache_hit");
      out.CacheMiss += num(rec, "cache_miss");
      row.CacheHit += num(rec, "cache_hit");
      row.CacheMiss += num(rec, "cache_miss");
      if (total > 0 && requests < 1) requests = 1;
      if (requests > 0) {
        out.Requests += requests;
        row.Requests += requests;
      }
      if (total > 0) {
        std::string model = str(rec, "model");
        if (model.empty()) model = "(unknown)";
        row.ByModel[model] += total;
        models[model] += total;
      }
      std::string currency = billing::NormalizeCurrency(str(rec, "cost_currency"));
      std::string amount = str(rec, "cost_amount");
      if (!currency.empty() && !ascii::TrimSpace(amount).empty()) {
        if (auto a = billing::NewAmountFromString(amount)) {
          dayCost.add(currency, *a);
          rangeCost.add(currency, *a);
          if (flag(rec, "cost_estimated")) out.CostEstimated = true;
        }
      }
      if (total > 0 || requests > 0) active = true;
    }
    for (const auto& [model, tokens] : row.ByModel) row.ByProvider[providerOf(model)] += tokens;
    row.Total = sum(row.ByModel);
    row.Cost = moneySorted(dayCost);
    if (active) ++out.ActiveDays;
    out.Daily.push_back(std::move(row));
  }
  out.Cost = moneySorted(rangeCost);
  std::map<std::string, int64_t> providers;
  for (const auto& [model, tokens] : models) {
    out.Models.push_back({model, providerOf(model), tokens, 0});
    providers[providerOf(model)] += tokens;
  }
  for (const auto& [p, tokens] : providers) out.Providers.push_back({p, tokens, 0});
  sortByTokens(out.Models, &ModelUsage::Model);
  sortByTokens(out.Providers, &ProviderUsage::Provider);
  if (!out.Models.empty()) out.TopModel = out.Models.front().Model;
  if (!out.Providers.empty()) out.TopProvider = out.Providers.front().Provider;
  if (out.Tokens > 0) {
    for (auto& m : out.Models) m.Percent = static_cast<double>(m.Tokens) / static_cast<double>(out.Tokens) * 100;
    for (auto& p : out.Providers) p.Percent = static_cast<double>(p.Tokens) / static_cast<double>(out.Tokens) * 100;
  }
  return out;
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
