// Lazy MCP servers: registering 50 servers with 20 cached tools each (cache
// files read, placeholders made and added to a registry) beside reading the
// cache files alone; and a call through a cached placeholder of a ready
// server beside the same call on its live tool.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "plugin/host.h"
#include "plugin/lazy.h"
#include "plugin/schema_cache.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"
#include "tool/registry.h"

namespace {

using namespace qm;

// Measures registration from cached schemas, and echo calls through a placeholder and a live tool,
// on two fixtures built on first use. cachedFleet writes made-up cache entries and starts no
// server, while readyServer runs a real one and caches what it lists. Both point the process-wide
// cache variable at their own folder, so the one built last wins. The fleet benchmarks are
// registered first and so run before readyServer takes the variable over.
constexpr int kServers = 50;
// Per server, so the fleet holds 50 * 20 = 1000 tools.
constexpr int kToolsEach = 20;

// Specs differ only in name, which also appears in the tool names looked up below, as in
// mcp__srv0__tool_0.
plugin::Spec benchSpec(const std::string& name) {
  plugin::Spec s;
  s.Name = name;
  s.Command = "node";
  s.Args = {QM_MCP_TEST_SERVER, "tools"};
  s.Authorized = true;
  return s;
}

// A cache root with the entries of 50 servers, made once.
struct cachedFleet {
  qm::testing::TempDir dir;
  std::vector<plugin::Spec> specs;
  cachedFleet() {
    ::setenv("QUILLMOT_CACHE_HOME", dir.Path().string().c_str(), 1);
    for (int i = 0; i < kServers; ++i) {
      plugin::Spec s = benchSpec("srv" + std::to_string(i));
      plugin::CachedSchema entry;
      // Made from the very spec that the benchmarks later pass to LoadCachedSchemaForSpec; a spec
      // changed in between would no longer match its entry.
      entry.CacheKey = plugin::SchemaCacheKey(s);
      entry.Capabilities["tools"] = true;
      for (int t = 0; t < kToolsEach; ++t) {
        entry.Tools.push_back({"tool_" + std::to_string(t), "Does thing " + std::to_string(t),
                               R"({"type":"object","properties":{"path":{"type":"string"},"n":{"type":"integer"}},)"
                               R"("required":["path"]})",
                               "", t % 2 == 0, false});
      }
      (void)plugin::SaveCachedSchema(s.Name, entry);
      specs.push_back(s);
    }
  }
};

cachedFleet& fleet() {
  static cachedFleet f;
  return f;
}

// The file-reading share of BM_Register50CachedServers; the difference between the two is the cost
// of making and adding placeholders.
void BM_LoadCacheFilesOf50Servers(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    size_t tools = 0;
    for (const plugin::Spec& s : f.specs) tools += plugin::LoadCachedSchemaForSpec(s)->Tools.size();
    benchmark::DoNotOptimize(tools);
  }
}
BENCHMARK(BM_LoadCacheFilesOf50Servers)->Unit(benchmark::kMillisecond);

void BM_Register50CachedServers(benchmark::State& state) {
  auto& f = fleet();
  for (auto _ : state) {
    // Host and registry are new on each pass, so tools always go into an empty registry.
    auto host = std::make_shared<plugin::Host>();
    auto registry = std::make_shared<tool::Registry>();
    for (const plugin::Spec& s : f.specs) {
      auto cached = plugin::LoadCachedSchemaForSpec(s);
      for (const tool::ToolPtr& t : plugin::LazyToolset(cached, host, registry, Background(), false, s)) registry->Add(t);
    }
    benchmark::DoNotOptimize(registry->Get("mcp__srv0__tool_0"));
    // Closing the host is not part of registering, so it is left out of the time.
    state.PauseTiming();
    host->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Register50CachedServers)->Unit(benchmark::kMillisecond);

// One ready server, reached through its placeholder or its live tool.
struct readyServer {
  qm::testing::TempDir dir;
  plugin::HostPtr host = std::make_shared<plugin::Host>();
  tool::ToolPtr placeholder, live;
  // A first host starts the server, its tool list is saved as the cache entry, and that host is
  // closed. Placeholders are then made from the cache on the second host, and one call through the
  // echo placeholder gets the server ready before the live tool is fetched from the same host. Any
  // failure returns early and leaves a pointer null, which runEcho reports as a skip.
  readyServer() {
    ::setenv("QUILLMOT_CACHE_HOME", dir.Path().string().c_str(), 1);
    plugin::Spec s = benchSpec("ready");
    auto warm = std::make_shared<plugin::Host>();
    auto tools = warm->Add(Background(), s);
    if (!tools) return;
    plugin::saveLazyCachedSchema(*tools, "", s);
    warm->Close();
    for (const auto& t : plugin::LazyToolset(plugin::LoadCachedSchemaForSpec(s), host,
                                             std::make_shared<tool::Registry>(), Background(), false, s)) {
      if (t->Name() == "mcp__ready__echo") placeholder = t;
    }
    // This call comes before the timed ones, so that neither benchmark pays for starting the
    // server.
    if (!placeholder || !placeholder->Execute(Background(), R"({"message":"warm"})")) return;
    if (auto got = host->ToolsFor(Background(), "ready")) {
      for (const auto& t : *got)
        if (t->Name() == "mcp__ready__echo") live = t;
    }
  }
};

readyServer& ready() {
  static readyServer r;
  return r;
}

// Both benchmarks share this body and the same running server, so they differ only in the tool
// object called. Node is checked before ready(), which would otherwise build its fixture for
// nothing.
void runEcho(benchmark::State& state, bool through_placeholder) {
  if (!qm::testing::HaveProgram("node")) return state.SkipWithError("node is needed");
  auto& r = ready();
  const tool::ToolPtr& t = through_placeholder ? r.placeholder : r.live;
  if (!t) return state.SkipWithError("the server did not start");
  for (auto _ : state) {
    auto out = t->Execute(Background(), R"({"message":"ping"})");
    if (!out) return state.SkipWithError(out.error().Message().c_str());
  }
}

void BM_LiveToolEchoCall(benchmark::State& state) { runEcho(state, false); }
void BM_PlaceholderEchoCallOnReadyServer(benchmark::State& state) { runEcho(state, true); }
// At least two seconds of calls each, to steady the mean of a short round trip between processes.
BENCHMARK(BM_LiveToolEchoCall)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_PlaceholderEchoCallOnReadyServer)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
