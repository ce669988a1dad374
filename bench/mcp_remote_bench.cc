// The remote MCP client: echo tools/call over streamable HTTP on loopback
// (p50 and p99) beside the SDK's own Client against the same server, and
// fitting a 4000x3000 PNG tool-result image beside visionimage::Fit alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hash/base64.h"
#include "plugin/client.h"
#include "plugin/images.h"
#include "plugin/sdk_servers_test.h"
#include "testing/provider_server.h"
#include "visionimage/images_test.h"
#include "visionimage/visionimage.h"

namespace {

using namespace qm;

// Measures echo calls over HTTP with our client and with the SDK's, and image fitting with and
// without the tool-result handling around it. The SDK is prepared once, an empty result meaning
// success, and both call benchmarks skip themselves without it. Each of them starts its own
// server; ours is sampled call by call here, while the SDK's client runs as a script that prints
// its percentiles as JSON.
bool sdkReady() {
  static const bool ok = plugin::sdktest::PrepareSDK().empty();
  return ok;
}

// Sorts the caller's samples in place. With 400 of them the p50 is index 200 and the p99 index
// 396; an empty list sets no counters.
void reportPercentiles(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_StreamableHTTPEchoCall(benchmark::State& state) {
  if (!sdkReady()) return state.SkipWithError("the official MCP SDK is not installed");
  plugin::sdktest::SDKServer server("streamable");
  plugin::Spec spec;
  spec.Name = "bench";
  spec.Type = "http";
  spec.URL = server.url("/mcp");
  spec.Authorized = true;
  auto client = plugin::Client::start(Background(), Background(), spec);
  if (!client) return state.SkipWithError(client.error().Message().c_str());
  nlohmann::json params = {{"name", "echo"}, {"arguments", {{"message", "hello"}}}};
  // Warm-up calls over the new connection, not sampled.
  for (int i = 0; i < 20; ++i) (void)(*client)->call(Background(), "tools/call", &params);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    auto r = (*client)->call(Background(), "tools/call", &params);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  reportPercentiles(state, us);
  (*client)->close();
}
// Real time is used because the thread mostly waits for the answer, which CPU time would not show.
// The count matches the 400 passed to client_bench.mjs, so both percentiles rest on equally many
// calls.
BENCHMARK(BM_StreamableHTTPEchoCall)->Iterations(400)->UseRealTime();

// The reference: the SDK's Client in node, timing its own calls.
void BM_SDKClientEchoCall(benchmark::State& state) {
  if (!sdkReady()) return state.SkipWithError("the official MCP SDK is not installed");
  plugin::sdktest::SDKServer server("streamable");
  for (auto _ : state) {
    const std::string out = testing::CaptureCommand("cd '" + plugin::sdktest::SDKDir() + "' && node client_bench.mjs '" +
                                                    server.url("/mcp") + "' 400");
    // With exceptions turned off, bad input gives a discarded value, which is not an object. The
    // skip message then shows what the script printed.
    auto j = nlohmann::json::parse(out, nullptr, false);
    if (!j.is_object()) return state.SkipWithError(("client_bench.mjs: " + out).c_str());
    state.counters["p50_us"] = j["p50_us"].get<double>();
    state.counters["p99_us"] = j["p99_us"].get<double>();
  }
}
// One iteration, as the script makes all its calls within a single run.
BENCHMARK(BM_SDKClientEchoCall)->Iterations(1)->UseRealTime();

// Made on first use and kept, so both image benchmarks work on the same bytes.
const std::string& largePNG() {
  static const std::string png = visionimage::testing::PNG(4000, 3000);
  return png;
}

void BM_ToolResultImage4000x3000(benchmark::State& state) {
  // Encoded ahead of the loop: the tool result arrives as base64 text, whereas
  // BM_FitAlone4000x3000 passes the raw bytes.
  const std::string b64 = hash::Base64Encode(largePNG());
  for (auto _ : state) {
    auto out = plugin::toolResultImage("image/png", b64, 0);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ToolResultImage4000x3000)->Unit(benchmark::kMillisecond);

void BM_FitAlone4000x3000(benchmark::State& state) {
  for (auto _ : state) {
    auto out = visionimage::Fit(largePNG(), "image/png");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_FitAlone4000x3000)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, which runs the benchmarks registered in every file linked into the program. A
// second one in the same program would clash at link time.
BENCHMARK_MAIN();
