// One read_file call of a 4 KiB file through the agent's tool round with
// "tool.before" and "tool.after" asked of one real scripted sidecar (which
// lets the call pass), beside the same call with no dispatcher, in the same
// run (p50 and p99 per call).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_sidecar/client.h"
#include "sidecar_plugin_bench.h"
#include "tool_builtin/file_tools.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

class NoProvider : public provider::Provider {
 public:
  std::string Name() const override { return "none"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    return Fail(Error::New("no provider in this benchmark"));
  }
};

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

// Arg 0: no dispatcher; arg 1: one sidecar at both tool points.
void BM_ReadFileThroughToolPoints(benchmark::State& state) {
  const bool intercepted = state.range(0) == 1;
  const fs::path dir = fs::temp_directory_path() / ("qm-intercept-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "notes.txt";
  {
    std::ofstream out(file);
    for (int i = 0; i < 64; ++i) out << "line " << i << ": " << std::string(56, 'x') << "\n";
  }
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(
      std::make_shared<tool::builtin::ReadFileTool>(tool::builtin::ReaderBinding{dir.string(), nullptr, {}}, nullptr));
  auto a = agent::New(std::make_shared<NoProvider>(), tools, std::make_shared<agent::Session>(), nullptr, {});

  std::unique_ptr<qm::bench::SidecarPlugin> plugin;
  std::shared_ptr<extension::sidecar::Client> client;
  if (intercepted) {
    plugin =
        std::make_unique<qm::bench::SidecarPlugin>("watch", nlohmann::json{{"intercepts", nlohmann::json::object()}},
                                                   nlohmann::json{{"intercepts", {"tool.before", "tool.after"}}});
    auto c = extension::sidecar::StartClient(Background(), plugin->options);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    client = *c;
    extension::dispatch::Options o;
    for (const char* point : {"tool.before", "tool.after"}) {
      extension::Contribution entry;
      entry.Kind = std::string(extension::kKindInterceptor);
      entry.ID = std::string("watch:") + point;
      entry.Source.PluginID = "watch";
      o.Chains[point].push_back(entry);
    }
    o.Clients = [client](std::string_view) { return extension::dispatch::WrapSidecar(client); };
    o.Required = {"watch"};
    a->Services().SetExtensions(extension::dispatch::New(std::move(o)));
  }

  provider::ToolCall call;
  call.ID = "c1";
  call.Name = "read_file";
  call.Arguments = nlohmann::json({{"path", file.string()}}).dump();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clk::now();
    auto r = a->ToolExec().executeBatch(Background(), {call});
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    if (r.texts.size() != 1 || agent::toolResultFailed(r.texts[0])) {
      return state.SkipWithError(("read_file failed: " + r.texts.at(0)).c_str());
    }
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  if (client) (void)client->Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_ReadFileThroughToolPoints)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
