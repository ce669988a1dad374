// Startup statistics of MCP servers: a server of the eager tier that was
// slow to start several times in a row is started in the background for
// the session instead. The statistics files are only read here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace qm::plugin {

// The server name as a file name: lower case, runs of other characters as
// one "-", trimmed of "-"; a changed name or a device name gets "-" and 12
// hex digits of its SHA-256.
std::string slug(std::string_view name);

// <cache root>/mcp/<slug cut to 235 bytes>-<fnv1a32 hex>.stats.json, and the older <slug>.stats.json.
std::string statsPath(std::string_view cache_root, std::string_view name);
std::string legacyStatsPath(std::string_view cache_root, std::string_view name);

struct StartupStats {
  int64_t Version = 0;
  std::vector<int64_t> SamplesMs;
  std::string Name;
  bool empty() const { return Version == 0 && SamplesMs.empty(); }
};

// Demote when each of the last run_length samples took the budget or more.
std::pair<bool, std::string> Recommend(std::string_view name, Duration budget, int run_length);
std::pair<bool, std::string> RecommendIn(std::string_view cache_root, std::string_view name, Duration budget,
                                         int run_length);

}  // namespace qm::plugin
