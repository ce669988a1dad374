// The MCP client over stdio against our test server on node: echo
// tools/call latency beside a bare line round trip to the same server (the
// floor: one line written, one read, no client), start to tools listed
// beside spawning `node -e ''`, and resident memory per server.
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

// Compares the client with raw exchanges and bare process starts, then measures memory. Each
// benchmark first asks ready() and skips itself without node. The client ones start the process
// that server() describes, and the latency ones collect a sample per call and report quantiles as
// counters. The memory benchmark reads /proc, so it depends on Linux. The server path is a macro
// that has to be defined when compiling.
const std::string kServer = QM_MCP_TEST_SERVER;

// The lookup runs once; later calls reuse the answer.
bool ready() {
  static const bool ok = testing::HaveProgram("node");
  return ok;
}

// The name becomes part of the tool names: echoOf looks for mcp__bench__echo, so the two must
// change together.
plugin::Spec server() {
  plugin::Spec s;
  s.Name = "bench";
  s.Command = "node";
  s.Args = {kServer, "tools"};
  s.Authorized = true;
  return s;
}

tool::ToolPtr echoOf(const std::vector<tool::ToolPtr>& tools) {
  for (const auto& t : tools)
    if (t->Name() == "mcp__bench__echo") return t;
  return nullptr;
}

// Takes a copy, so sorting leaves the caller's samples in order. With 500 samples, 0.5 picks index
// 250 and 0.99 index 495; the min keeps q = 1 on the last element. An empty list gives 0.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void BM_StdioEchoCall(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node is needed");
  auto c = plugin::Client::start(Background(), Background(), server());
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  auto tools = (*c)->listTools(Background());
  auto echo = tools ? echoOf(*tools) : nullptr;
  if (!echo) return state.SkipWithError("no echo tool");
  // Warm-up calls, left out of the samples, so that the first slow answers of a fresh process do
  // not colour the tail.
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
// A fixed count gives the p99 enough samples to mean something: with 500, four lie above it.
BENCHMARK(BM_StdioEchoCall)->Iterations(500)->Unit(benchmark::kMicrosecond);

// The reference: the same echo request written as one line straight to the
// server's input and its answer read back, with no client in between.
void BM_BareLineRoundTrip(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node is needed");
  auto cmd = platform::Command::Create(Background(), "node", {kServer, "tools"});
  auto in = cmd->StdinPipe();
  auto out = cmd->StdoutPipe();
  if (!in || !out) return state.SkipWithError("pipes");
  if (auto started = cmd->Start(); !started) return state.SkipWithError(started.error().Message().c_str());
  std::string buf;
  // Returns one line without its newline. Bytes read past the newline stay in buf for the next
  // call, and buf is searched before reading because one read may bring several lines. A failed
  // read or end of input gives an empty string, which once() takes as failure.
  auto readLine = [&]() -> std::string {
    char chunk[4096];
    for (;;) {
      if (size_t nl = buf.find('\n'); nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto n = (*out)->Read(chunk, sizeof chunk);
      if (!n || *n == 0) return "";
      buf.append(chunk, *n);
    }
  };
  (void)(*in)->Write(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"
                     "\n");
  (void)readLine();
  (void)(*in)->Write(R"({"jsonrpc":"2.0","method":"notifications/initialized","params":{}})"
                     "\n");
  // The initialize request used 1, and once() increments before use, so the first call is sent as
  // 2. The notification has no id and gets no answer, so nothing is read after it.
  int64_t id = 1;
  auto once = [&]() -> bool {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                             R"(,"method":"tools/call","params":{"name":"echo","arguments":{"message":"ping"}}})"
                             "\n";
    // Write returns an error value, so a true result means failure.
    if ((*in)->Write(line)) return false;
    return !readLine().empty();
  };
  // The same number of warm-up calls as in BM_StdioEchoCall, to keep the two comparable.
  for (int i = 0; i < 50; ++i) (void)once();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = once();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!ok) return state.SkipWithError("the server stopped answering");
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  (*in)->Close();
  (void)cmd->Wait();
}
BENCHMARK(BM_BareLineRoundTrip)->Iterations(500)->Unit(benchmark::kMicrosecond);

void BM_StartToToolsListed(benchmark::State& state) {
  if (!ready()) return state.SkipWithError("node is needed");
  for (auto _ : state) {
    auto c = plugin::Client::start(Background(), Background(), server());
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    auto tools = (*c)->listTools(Background());
    benchmark::DoNotOptimize(tools);
    // Closing the client is kept out of the time, which covers only the start and the listing.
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

// Finds the VmRSS line and parses what follows its six-character label: "VmRSS:   51200 kB" gives
// 51200, as stol skips the blanks and stops at the unit. A process that has gone gives 0.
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
  if (!ready()) return state.SkipWithError("node is needed");
  const std::string self = std::to_string(::getpid());
  for (auto _ : state) {
    // Taken before any client exists, so the later difference is what the clients added to this
    // process.
    const long before = rssKiB("self");
    std::vector<plugin::ClientPtr> clients;
    // The 4 is repeated in the division for client_side_KiB below; keep them equal.
    for (int i = 0; i < 4; ++i) {
      auto c = plugin::Client::start(Background(), Background(), server());
      if (!c) return state.SkipWithError(c.error().Message().c_str());
      (void)(*c)->listTools(Background());
      // Holding the clients keeps all the servers connected while /proc is scanned.
      clients.push_back(*c);
    }
    long children = 0;
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::ifstream st(e.path() / "stat");
      std::string statText((std::istreambuf_iterator<char>(st)), {});
      // The command name stands in parentheses and may itself hold spaces or parentheses, so
      // fields are counted from the last one. "4321 (node) S 4300 ..." leaves "S 4300 ...", whose
      // second word is the parent. A process that exited meanwhile yields empty text and is
      // skipped.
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
    // The average over the direct children found, from KiB to MiB: 204800 KiB over 4 is 50.
    // Finding none gives 0 instead of a division by zero.
    state.counters["server_rss_MiB"] = n ? children / 1024.0 / n : 0;
    state.counters["client_side_KiB"] = (rssKiB("self") - before) / 4.0;
    for (auto& c : clients) c->close();
  }
}
BENCHMARK(BM_ResidentPerServer)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


