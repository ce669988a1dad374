// ResolveCall latency on a registry of 500 tools: exact names, MCP alias
// forms and unknown names.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "tool/registry.h"

namespace {

using namespace qm::tool;

class BenchTool : public Tool {
 public:
  explicit BenchTool(std::string name) : name_(std::move(name)) {}
  std::string Description() const override { return "a tool"; }
  // Required by the interface; resolving a name in these benchmarks does not run the tool.
  qm::Result<std::string> Execute(const qm::Context&, std::string_view) override { return std::string(); }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override {
    return R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})";
  }

 private:
  std::string name_;
};

// A tool that also reports its server, raw name and package through the two metadata interfaces.
// The package "pkg" is the one spelled in the plugin aliases of BM_ResolveMCPAlias.
class BenchMCPTool : public BenchTool, public MCPMetadata, public MCPPackageMetadata {
 public:
  // The base is initialised first, so the full name is built from both strings before they are
  // moved from: "server7" and "action_7" give "mcp__server7__action_7".
  BenchMCPTool(std::string server, std::string raw)
      : BenchTool("mcp__" + server + "__" + raw), server_(std::move(server)), raw_(std::move(raw)) {}
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }
  std::string MCPPackageName() const override { return "pkg"; }

 private:
  std::string server_, raw_;
};

// 300 plain tools and 200 MCP tools over 20 servers.
Registry& Shared() {
  // Built once, even when several benchmark threads arrive together, and not deleted, so the
  // reference stays valid until the process ends.
  static Registry* r = [] {
    auto* reg = new Registry();
    for (int i = 0; i < 300; ++i) reg->Add(std::make_shared<BenchTool>(fmt::format("builtin_tool_{}", i)));
    for (int i = 0; i < 200; ++i) {
      // The remainder spreads the actions, ten to a server: action_47 belongs to server7.
      reg->Add(std::make_shared<BenchMCPTool>(fmt::format("server{}", i % 20), fmt::format("action_{}", i)));
    }
    return reg;
  }();
  return *r;
}

void Resolve(benchmark::State& state, const std::vector<std::string>& names) {
  Registry& r = Shared();
  size_t i = 0;
  for (auto _ : state) {
    // Walks the names in a circle; the list must not be empty, or the remainder would divide by
    // zero.
    Resolution res = r.ResolveCall(names[i++ % names.size()]);
    benchmark::DoNotOptimize(res);
  }
}

void BM_ResolveExact(benchmark::State& state) {
  std::vector<std::string> names;
  // Every seventh tool, from 0 to 294, which makes 43 names.
  for (int i = 0; i < 300; i += 7) names.push_back(fmt::format("builtin_tool_{}", i));
  Resolve(state, names);
}

void BM_ResolveMCPAlias(benchmark::State& state) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; i += 7) {
    // The server number must follow the same i % 20 as in Shared(), or the alias would name no
    // registered tool. For i = 21 the three forms all mean action_21 on server1.
    names.push_back(fmt::format("server{}/action_{}", i % 20, i));
    names.push_back(fmt::format("mcp-tool:server{}/action_{}", i % 20, i));
    names.push_back(fmt::format("mcp__plugin_pkg_server{}__action_{}", i % 20, i));
  }
  Resolve(state, names);
}

// The first name has no server part; the second names a registered server but an action it lacks.
void BM_ResolveUnknown(benchmark::State& state) { Resolve(state, {"no_such_tool", "server1/nothing"}); }

BENCHMARK(BM_ResolveExact)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ResolveMCPAlias)->Repetitions(9)->ReportAggregatesOnly(true);
BENCHMARK(BM_ResolveUnknown)->Repetitions(9)->ReportAggregatesOnly(true);
// Four threads resolve against the one registry. Wall time includes any waiting between them,
// which CPU time would leave out.
BENCHMARK(BM_ResolveExact)->Threads(4)->UseRealTime();

}  // namespace
