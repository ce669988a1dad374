/*
 * Decides from recorded startup times whether a server should move to background startup. A
 * recommendation checks its arguments, loads the statistics kept for that name under the cache
 * root, and compares the newest samples with the budget. The current file path is tried first, the
 * older one only when the current file yields no data. A file that cannot be read or parsed counts
 * as one without statistics.
 */
#include "plugin/startup_stats.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "log/log.h"
#include "text/printf.h"

namespace qm::plugin {

namespace {

// Windows reserves these names even with an extension, so con.stats.json would not be an ordinary
// file. They are lower case because slug compares them after folding.
constexpr std::string_view kDeviceNames[] = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                             "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                             "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

uint32_t fnv1a32(std::string_view s) {
  uint32_t h = 2166136261u;
  // Unsigned, so that a byte of 0x80 or above is not sign-extended into the upper bits, which
  // would change the file name.
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

StartupStats loadStats(const std::string& path) {
  StartupStats st;
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    if (!fileutil::osfile::IsNotExist(text.error())) {
      log::Warn("plugin: read startup stats failed", {{"path", path}, {"err", text.error()}});
    }
    return st;
  }
  try {
    auto j = nlohmann::json::parse(*text);
    if (j.contains("version")) st.Version = j.at("version").get<int64_t>();
    if (j.contains("samples_ms")) st.SamplesMs = j.at("samples_ms").get<std::vector<int64_t>>();
    if (j.contains("name")) st.Name = j.at("name").get<std::string>();
  } catch (const std::exception& e) {
    log::Warn("plugin: parse startup stats failed", {{"path", path}, {"err", Error::New(e.what())}});
    // Drops fields already filled: a valid version followed by a malformed samples_ms gives an
    // empty record, not half of one.
    return {};
  }
  return st;
}

StartupStats loadStatsForOwner(std::string_view root, std::string_view name) {
  StartupStats st = loadStats(statsPath(root, name));
  if (!st.empty()) {
    // A filled file that names another server ends the search; the older file is not tried. A file
    // without a name is accepted here.
    if (!st.Name.empty() && st.Name != name) return {};
    return st;
  }
  StartupStats legacy = loadStats(legacyStatsPath(root, name));
  // The older path has no hash of its own for unchanged names, so the stored name must match
  // exactly.
  return legacy.Name == name ? legacy : StartupStats{};
}

}  // namespace

std::string slug(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char raw : name) {
    char c = (raw >= 'A' && raw <= 'Z') ? static_cast<char>(raw - 'A' + 'a') : raw;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
      // A pending dash is written only before the next kept character: "My  Files!" gives
      // "my-files" before the hash is added, with nothing for the "!".
      if (dash) out.push_back('-');
      dash = false;
      out.push_back(c);
    } else {
      dash = true;
    }
  }
  while (!out.empty() && out.front() == '-') out.erase(out.begin());
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.empty()) out = "_";
  bool device = false;
  for (auto d : kDeviceNames) device |= out == d;
  if (out != name || device) out += "-" + hash::Sha256Hex(name).substr(0, 12);
  return out;
}

std::string statsPath(std::string_view cache_root, std::string_view name) {
  std::string part = slug(name);
  // 235 + 1 + 8 + 11 bytes make 255, a common limit for file names. The hash covers the uncut
  // name, so long names with the same start still differ.
  if (part.size() > 235) part.resize(235);
  return (std::filesystem::path(cache_root) / "mcp" / (part + text::Sprintf("-%08x", fnv1a32(name)) + ".stats.json"))
      .string();
}

std::string legacyStatsPath(std::string_view cache_root, std::string_view name) {
  return (std::filesystem::path(cache_root) / "mcp" / (slug(name) + ".stats.json")).string();
}

std::pair<bool, std::string> RecommendIn(std::string_view cache_root, std::string_view name, Duration budget,
                                         int run_length) {
  if (budget <= Duration::zero()) return {false, ""};
  if (run_length < 1) run_length = 3;
  if (cache_root.empty()) return {false, ""};
  const StartupStats st = loadStatsForOwner(cache_root, name);
  if (st.Version != 1 || st.SamplesMs.empty()) return {false, ""};
  // Also keeps the subtraction in the loop below from wrapping around.
  if (st.SamplesMs.size() < static_cast<size_t>(run_length)) return {false, ""};
  const int64_t budgetMs = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  for (size_t i = st.SamplesMs.size() - run_length; i < st.SamplesMs.size(); ++i) {
    // A sample equal to the budget counts as slow; one faster sample within the run is enough to
    // refuse.
    if (st.SamplesMs[i] < budgetMs) return {false, ""};
  }
  return {true, text::Sprintf("plugin %q has been slow %d startups in a row (last %dms, budget %dms); demoting to "
                              "background startup this session",
                              std::string(name), run_length, st.SamplesMs.back(), budgetMs)};
}

std::pair<bool, std::string> Recommend(std::string_view name, Duration budget, int run_length) {
  return RecommendIn(config::storageRootDir("cache"), name, budget, run_length);
}

}  // namespace qm::plugin
