// Extension dispatch and providers against the scripted test sidecar:
// 10,000 chunks of an extension provider stream from a real sidecar to the
// agent's queue (sent in bursts of 16, 2 ms apart, as a model paces its
// tokens: a sidecar that outruns its reader by 320 chunks loses the stream),
// beside the same text as a chat-completions stream from the scripted
// provider server through the openai adapter; and Intercept on a chain of
// three sidecars with a 4 KiB payload (p50 and p99), beside the same three
// round trips made on the clients directly.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sidecar_plugin_bench.h"
#include "extension/dispatch/dispatcher.h"
#include "extension/providerext/bridge.h"
#include "extension/sidecar/client.h"
#include "netclient/proxy.h"
#include "pluginpkg/package.h"
#include "provider/openai/openai.h"
#include "testing/provider_server.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

constexpr int kChunks = 10000;
const std::string kPiece = "tok ";

using benchPlugin = qm::bench::SidecarPlugin;

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void BM_ExtensionProviderStream10kChunks(benchmark::State& state) {
  const nlohmann::json decl = {{"protocolVersion", "2"}, {"name", "p"}, {"version", "1.0.0"}, {"stateSchemaVersion", 0},
                               {"providers", {{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}}}};
  benchPlugin plugin("p", {{"declaration", decl}, {"stream", {{"textChunks", kChunks}, {"textChunk", kPiece}, {"burst", 16}, {"burstSleepMs", 2}}}},
                     {{"capabilities", {"providers"}}});
  plugin.options.OnCrash = [](const Error& e) { fprintf(stderr, "sidecar ended: %s\n", e.Message().c_str()); };
  auto c = extension::sidecar::StartClient(Background(), plugin.options);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  auto client = *c;
  auto resolver = extension::providerext::Resolver::New(
      {.Base = nullptr,
       .Clients = [client] { return std::vector<extension::providerext::ProviderClientPtr>{extension::providerext::WrapSidecar(client)}; },
       .Claims = {},
       .Owner = extension::NewRuntimeOwner(),
       .clock = nullptr});
  if (!resolver) return state.SkipWithError(resolver.error().Message().c_str());
  client->SetStreamRouter(*resolver);
  auto prov = (*resolver)->Resolve({.Ref = "plugin/p/fast/m1", .Effort = std::nullopt});
  if (!prov) return state.SkipWithError(prov.error().Message().c_str());
  int64_t chunks = 0;
  for (auto _ : state) {
    auto stream = (*prov)->Stream(Background(), provider::Request{});
    if (!stream) return state.SkipWithError(stream.error().Message().c_str());
    int n = 0;
    while (auto ch = (*stream)->Receive()) {
      if (ch->Type == provider::ChunkError) return state.SkipWithError(ch->Err.Message().c_str());
      ++n;
    }
    if (n != kChunks) return state.SkipWithError("short stream");
    chunks += n;
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
  (void)client->Close();
}
BENCHMARK(BM_ExtensionProviderStream10kChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the same 10,000 pieces over HTTP as a chat-completions stream.
void BM_ChatCompletionsStream10kChunks(benchmark::State& state) {
  qm::testing::ScriptedProviderServer server;
  provider::Config cfg;
  cfg.Name = "bench";
  cfg.Model = "m";
  cfg.APIKey = "sk-bench";
  cfg.BaseURL = server.OpenAIBaseURL();
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  auto prov = provider::openai::New(cfg);
  if (!prov) return state.SkipWithError(prov.error().Message().c_str());
  const std::vector<std::string> pieces(kChunks, kPiece);
  int64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server.Enqueue(qm::testing::ScriptedTurn().TextDeltas(pieces));
    state.ResumeTiming();
    auto stream = (*prov)->Stream(Background(), provider::Request{});
    if (!stream) return state.SkipWithError(stream.error().Message().c_str());
    int n = 0;
    while (auto ch = (*stream)->Receive()) {
      if (ch->Type == provider::ChunkError) return state.SkipWithError(ch->Err.Message().c_str());
      if (ch->Type == provider::ChunkText) ++n;
    }
    if (n < kChunks) return state.SkipWithError("short stream");
    chunks += n;
  }
  state.counters["chunks_per_s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatCompletionsStream10kChunks)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InterceptChainOfThree4KiB(benchmark::State& state) {
  std::vector<std::unique_ptr<benchPlugin>> plugins;
  std::map<std::string, std::shared_ptr<extension::sidecar::Client>> clients;
  extension::dispatch::Options o;
  for (const char* name : {"a", "b", "c"}) {
    plugins.push_back(std::make_unique<benchPlugin>(name, nlohmann::json{{"intercepts", nlohmann::json::object()}},
                                                    nlohmann::json{{"intercepts", {"tool.before"}}}));
    auto c = extension::sidecar::StartClient(Background(), plugins.back()->options);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    clients[name] = *c;
    extension::Contribution entry;
    entry.Kind = std::string(extension::kKindInterceptor);
    entry.ID = name;
    entry.Source.PluginID = name;
    o.Chains["tool.before"].push_back(entry);
  }
  o.Clients = [&clients](std::string_view p) -> extension::dispatch::ClientPtr {
    auto it = clients.find(std::string(p));
    return it == clients.end() ? nullptr : extension::dispatch::WrapSidecar(it->second);
  };
  auto d = extension::dispatch::New(std::move(o));
  extension::dispatch::ToolBeforePayload payload;
  payload.Name = "write";
  payload.Arguments = nlohmann::json({{"content", std::string(4000, 'x')}}).dump();
  payload.CallID = "c1";
  const bool bare = state.range(0) == 1;
  const std::string json = *payload.ToJSON();
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clk::now();
    if (bare) {
      // The reference: the same three round trips on the clients, no dispatcher.
      for (auto& [n, c] : clients) {
        auto r = c->Intercept(Background(), "tool.before", json, Duration(0));
        if (!r) return state.SkipWithError(r.error().Message().c_str());
      }
    } else {
      auto r = d->Intercept(Background(), "tool.before", &payload);
      if (!r) return state.SkipWithError(r.error().Message().c_str());
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  for (auto& [n, c] : clients) (void)c->Close();
}
// Arg 0: through the dispatcher; arg 1: the three clients called directly.
BENCHMARK(BM_InterceptChainOfThree4KiB)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
