// The MCP client over stdio against a real SDK server: echo tools/call
// latency beside the SDK's own Client on the same server, start to tools
// listed beside spawning `node -e ''`, and resident memory per server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "plugin/client.h"
#include "testing/provider_server.h"

namespace {

using namespace qm;

const std::string kDir = QM_MCP_SDKCHECK_DIR;

bool ready() {
  static const bool ok = testing::HaveProgram("node") && testing::HaveProgram("npm") &&
                         testing::InstallNpmPackages(kDir, "@modelcontextprotocol/sdk").empty();
  return ok;
}

plugin::Spec server() {
  plugin::Spec s;
  s.Name = "bench";
  s.Command = "node";
  s.Args = {kDir + "/servers.mjs", "tools"};
  s.Authorized = true;
  return s;
}

tool::ToolPtr echoOf(const std::vector<tool::ToolPtr>& tools) {
  for (const auto& t : tools)
    if (t->Name() == "mcp__bench__echo") return t;
  return nullptr;
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void BM_StdioEchoCall(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node and npm with the MCP SDK are needed");
  auto c = plugin::Client::start(Background(), Background(), server());
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  auto tools = (*c)->listTools(Background());
  auto echo = tools ? echoOf(*tools) : nullptr;
  if (!echo) return state.SkipWithError("no echo tool");
  for (int i = 0; i < 50; ++i) (void)echo->Execute(Background(), R"({"message":"ping"})");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = echo->Execute(Background(), R"({"message":"ping"})");
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  (*c)->close();
}
BENCHMARK(BM_StdioEchoCall)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The reference: the SDK's Client in node, same server, same calls.
void BM_SDKClientEchoCall(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node and npm with the MCP SDK are needed");
  std::string out;
  for (auto _ : state) {
    out = testing::CaptureCommand("cd '" + kDir + "' && node bench_client.mjs servers.mjs 500");
  }
  auto v = nlohmann::json::parse(out, nullptr, false);
  if (!v.is_object()) return state.SkipWithError(("bench_client: " + out).c_str());
  state.counters["p50_us"] = v["p50"].get<double>();
  state.counters["p99_us"] = v["p99"].get<double>();
}
BENCHMARK(BM_SDKClientEchoCall)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_StartToToolsListed(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node and npm with the MCP SDK are needed");
  for (auto _ : state) {
    auto c = plugin::Client::start(Background(), Background(), server());
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    auto tools = (*c)->listTools(Background());
    benchmark::DoNotOptimize(tools);
    state.PauseTiming();
    (*c)->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartToToolsListed)->Iterations(10)->Unit(benchmark::kMillisecond);

// The reference: a bare node start and exit.
void BM_NodeSpawn(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node is needed");
  for (auto _ : state) {
    auto cmd = platform::Command::Create(Background(), "node", {"-e", ""});
    Error err = cmd->Run();
    if (err) return state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_NodeSpawn)->Iterations(10)->Unit(benchmark::kMillisecond);

long rssKiB(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Resident memory of one connected server: its node process, and what our
// side keeps for it.
void BM_ResidentPerServer(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node and npm with the MCP SDK are needed");
  const std::string self = std::to_string(::getpid());
  for (auto _ : state) {
    const long before = rssKiB("self");
    std::vector<plugin::ClientPtr> clients;
    for (int i = 0; i < 4; ++i) {
      auto c = plugin::Client::start(Background(), Background(), server());
      if (!c) return state.SkipWithError(c.error().Message().c_str());
      (void)(*c)->listTools(Background());
      clients.push_back(*c);
    }
    long children = 0;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::ifstream st(e.path() / "stat");
      std::string statText((std::istreambuf_iterator<char>(st)), {});
      size_t close = statText.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(statText.substr(close + 2));
      std::string s, ppid;
      rest >> s >> ppid;
      if (ppid == self) {
        children += rssKiB(pid);
        ++n;
      }
    }
    state.counters["server_rss_MiB"] = n ? children / 1024.0 / n : 0;
    state.counters["client_side_KiB"] = (rssKiB("self") - before) / 4.0;
    for (auto& c : clients) c->close();
  }
}
BENCHMARK(BM_ResidentPerServer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


