// The settings page's list of configured MCP servers: 50 entries of the user
// configuration with 500 cached tools (each server's switches, project
// overrides and schema-cache facts), beside loading the same configuration
// alone.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/activation.h"
#include "config/load.h"
#include "config/storage.h"
#include "control/services/mcp_manager.h"
#include "plugin/host.h"
#include "plugin/schema_cache.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;

// Measures loading a configuration and listing its servers against one fixture, built on first use
// and kept for the process. The fixture points the home, state and cache variables at a temporary
// folder, writes the configuration, loads it back and saves a cached schema for each loaded entry.
// Only then does it create the manager whose listing is timed. The order matters: the variables
// must be set before anything is loaded or saved.
constexpr int kEntries = 50;
// Per server, so 50 * 10 = 500 tools in all.
constexpr int kToolsEach = 10;

struct configuredFleet {
  // Declared first and therefore destroyed last, so the folder outlives the manager that works on
  // it.
  qm::testing::TempDir dir;
  std::string root;
  std::shared_ptr<control::MCPServices> manager;
  configuredFleet() {
    const auto home = dir.Path() / "home";
    // The folder has to exist before the configuration is opened, since std::ofstream does not
    // create parent folders.
    std::filesystem::create_directories(home);
    ::setenv("QUILLMOT_HOME", home.string().c_str(), 1);
    ::setenv("QUILLMOT_STATE_HOME", (dir.Path() / "state").string().c_str(), 1);
    ::setenv("QUILLMOT_CACHE_HOME", (dir.Path() / "cache").string().c_str(), 1);
    // Has to follow the setenv calls, so that folders worked out from earlier values are not used
    // again.
    config::InvalidateStorageDirs();
    root = (dir.Path() / "ws").string();
    std::filesystem::create_directories(root);
    std::ofstream cfg(home / "config.toml");
    for (int i = 0; i < kEntries; ++i) {
      // The index goes into both the name and the arguments, so no two entries describe the same
      // command line.
      cfg << "[[plugins]]\nname = \"srv" << i << "\"\ncommand = \"node\"\nargs = [\"server.js\", \"--n\", \"" << i
          << "\"]\n\n";
    }
    // Closing flushes the buffered text. The stream would otherwise stay open until the
    // constructor ends, after loadForRoot has read the file.
    cfg.close();
    auto loaded = config::loadForRoot(root, false);
    if (!loaded) return;
    for (const config::PluginEntry& e : loaded->Plugins) {
      plugin::CachedSchema entry;
      // The key is derived from the entry as loaded, with the same root the manager receives
      // below.
      entry.CacheKey = plugin::SchemaCacheKey(control::mcpIdentitySpec(e, root, {}));
      entry.Instructions = "Tools of " + e.Name;
      for (int t = 0; t < kToolsEach; ++t) {
        entry.Tools.push_back({"tool_" + std::to_string(t), "Does thing " + std::to_string(t),
                               R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})", "",
                               t % 2 == 0, false});
      }
      (void)plugin::SaveCachedSchema(e.Name, entry);
    }
    manager = control::NewMCPManager({.Host = std::make_shared<plugin::Host>(),
                                      .WorkspaceRoot = root,
                                      .Store = config::DefaultActivationStore()});
  }
};

// The library may call a benchmark function several times while it settles the iteration count;
// the static keeps the fixture from being rebuilt each time.
configuredFleet& fleet() {
  static configuredFleet f;
  return f;
}

void BM_LoadForRootOf50Servers(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    auto cfg = config::loadForRoot(f.root, false);
    size_t n = cfg ? cfg->Plugins.size() : 0;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_LoadForRootOf50Servers)->Unit(benchmark::kMillisecond);

void BM_ConfiguredMCPServers50With500CachedTools(benchmark::State& state) {
  auto& f = fleet();
  size_t tools = 0;
  for (auto _ : state) {
    // Reset on each pass, so the counter reports the tools of one listing and not a running total.
    tools = 0;
    for (const control::MCPServerState& s : f.manager->ConfiguredMCPServers()) tools += s.Tools.size();
    benchmark::DoNotOptimize(tools);
  }
  state.counters["tools"] = static_cast<double>(tools);
}
BENCHMARK(BM_ConfiguredMCPServers50With500CachedTools)->Unit(benchmark::kMillisecond);

}  // namespace
