// Extension dispatch and providers against the scripted test sidecar:
// 10,000 chunks of an extension provider stream from a real sidecar to the
// agent's queue, beside the same text as a chat-completions stream from the
// scripted provider server through the openai adapter. The wire has no flow
// control (a sidecar 256 notifications ahead of the host's routing loses its
// connection, 320 chunks ahead of the reader loses the stream), so the
// sidecar writes as fast as the reader takes the chunks, at most 128 ahead,
// as the chat-completions stream is held to its reader by the socket's
// window; it sees the reader's count in a shared mapped file. And Intercept on a chain of
// three sidecars with a 4 KiB payload (p50 and p99), beside the same three
// round trips made on the clients directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension_dispatch/dispatcher.h"
#include "extension_providerext/bridge.h"
#include "extension_sidecar/client.h"
#include "netclient/proxy.h"
#include "pluginpkg/package.h"
#include "provider/openai/openai.h"
#include "sidecar_plugin_bench.h"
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

// The count of chunks read, shared with the sidecar through a mapped file.
struct readCountFile {
  fs::path path = fs::temp_directory_path() / ("qm-stream-window-" + std::to_string(::getpid()));
  int64_t* count = nullptr;
  readCountFile() {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return;
    if (::ftruncate(fd, sizeof(int64_t)) == 0) {
      void* m = ::mmap(nullptr, sizeof(int64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) count = static_cast<int64_t*>(m);
    }
    ::close(fd);
  }
  ~readCountFile() {
    if (count) ::munmap(count, sizeof(int64_t));
    std::error_code ec;
    fs::remove(path, ec);
  }
  void set(int64_t n) const { std::atomic_ref<int64_t>(*count).store(n, std::memory_order_release); }
};

void BM_ExtensionProviderStream10kChunks(benchmark::State& state) {
  readCountFile window;
  if (!window.count) return state.SkipWithError("window file");
  const nlohmann::json decl = {{"protocolVersion", "2"}, {"name", "p"}, {"version", "1.0.0"}, {"stateSchemaVersion", 0},
                               {"providers", {{{"ref", "plugin/p/fast/m1"}, {"model", "m1"}}}}};
  benchPlugin plugin("p", {{"declaration", decl}, {"stream", {{"textChunks", kChunks}, {"textChunk", kPiece},
                                                                {"window", {{"file", window.path.string()}, {"chunks", 128}}}}}},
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
    window.set(0);
    auto stream = (*prov)->Stream(Background(), provider::Request{});
    if (!stream) return state.SkipWithError(stream.error().Message().c_str());
    int n = 0;
    while (auto ch = (*stream)->Receive()) {
      if (ch->Type == provider::ChunkError) return state.SkipWithError(ch->Err.Message().c_str());
      window.set(++n);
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
        auto r = c->InterceptEncoded(Background(), "tool.before", json, Duration(0));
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
