// One scripted turn of N tool rounds through the agent loop, with the
// provider and the tool timed by wrappers, so that what a round costs
// outside them is the loop's own: over the scripted provider server on
// loopback, over an in-process channel provider, and beside the bare
// adapter's time per round.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

class TrivialTool : public tool::Tool {
 public:
  std::atomic<int64_t>* spent;
  explicit TrivialTool(std::atomic<int64_t>* s) : spent(s) {}
  std::string Description() const override { return "answers ok"; }
  Result<std::string> Execute(const Context&, std::string_view) override {
    auto t0 = Clock::now();
    std::string out = "ok";
    spent->fetch_add(Nanos(Clock::now() - t0));
    return out;
  }
  std::string Name() const override { return "noop"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
};

// Relays the inner provider's stream and counts the time from the call
// until the inner stream closed as the provider's.
class TimedProvider : public provider::Provider {
 public:
  TimedProvider(provider::ProviderPtr inner, std::atomic<int64_t>* spent) : inner_(std::move(inner)), spent_(spent) {}
  std::string Name() const override { return inner_->Name(); }
  Result<provider::ChunkStream> Stream(const Context& ctx, const provider::Request& req) override {
    auto t0 = Clock::now();
    auto in = inner_->Stream(ctx, req);
    if (!in) {
      spent_->fetch_add(Nanos(Clock::now() - t0));
      return in;
    }
    std::vector<provider::Chunk> chunks;
    while (auto c = (*in)->Receive(ctx)) chunks.push_back(std::move(*c.value));
    spent_->fetch_add(Nanos(Clock::now() - t0));
    auto out = MakeChannel<provider::Chunk>(chunks.size() + 1);
    for (auto& c : chunks) out->TrySend(std::move(c));
    out->Close();
    return out;
  }

 private:
  provider::ProviderPtr inner_;
  std::atomic<int64_t>* spent_;
};

// Answers N tool calls, then a final text, from memory.
class ChannelProvider : public provider::Provider {
 public:
  explicit ChannelProvider(int rounds) : rounds_(rounds) {}
  std::string Name() const override { return "channel"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    auto ch = MakeChannel<provider::Chunk>(8);
    auto send = [&](provider::ChunkType type, auto fill) {
      provider::Chunk c;
      c.Type = type;
      fill(c);
      ch->TrySend(std::move(c));
    };
    int n = calls_++;
    if (n < rounds_) {
      provider::ToolCall call;
      call.ID = "call_" + std::to_string(n);
      call.Name = "noop";
      call.Arguments = R"({"n":1})";
      send(provider::ChunkToolCallStart, [&](provider::Chunk& c) { c.ToolCall = call; });
      send(provider::ChunkToolCall, [&](provider::Chunk& c) { c.ToolCall = call; });
    } else {
      send(provider::ChunkText, [](provider::Chunk& c) { c.Text = "done"; });
    }
    send(provider::ChunkUsage, [](provider::Chunk& c) {
      provider::Usage u;
      u.PromptTokens = 100;
      u.CompletionTokens = 5;
      u.TotalTokens = 105;
      u.FinishReason = "stop";
      c.Usage = u;
    });
    ch->Close();
    return ch;
  }

 private:
  int rounds_;
  int calls_ = 0;
};

std::shared_ptr<provider::anthropic::client> Adapter(const testing::ScriptedProviderServer& server) {
  provider::Config cfg;
  cfg.Name = "bench";
  cfg.Model = "m";
  cfg.APIKey = "sk-bench";
  cfg.BaseURL = server.AnthropicBaseURL();
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  return provider::anthropic::NewClient(cfg).value();
}

void Script(testing::ScriptedProviderServer& server, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    server.Enqueue(testing::ScriptedTurn()
                       .ToolUse("call_" + std::to_string(i), "noop", {R"({"n":1})"})
                       .StopReason("tool_use")
                       .Usage(100, 5));
  }
  server.Enqueue(testing::ScriptedTurn().Text("done").Usage(100, 2));
}

void RunTurn(benchmark::State& state, bool over_server) {
  const int rounds = static_cast<int>(state.range(0));
  int64_t total = 0, provider_ns = 0, tool_ns = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::atomic<int64_t> prov{0}, tools{0};
    testing::ScriptedProviderServer server;
    provider::ProviderPtr inner;
    if (over_server) {
      Script(server, rounds);
      inner = Adapter(server);
    } else {
      inner = std::make_shared<ChannelProvider>(rounds);
    }
    auto registry = std::make_shared<tool::Registry>();
    registry->Add(std::make_shared<TrivialTool>(&tools));
    auto agent = agent::New(std::make_shared<TimedProvider>(inner, &prov), registry, std::make_shared<agent::Session>(),
                            nullptr, {.ModelRef = "bench/m"});
    state.ResumeTiming();
    auto t0 = Clock::now();
    Error err = agent->Run(Background(), "run the rounds");
    total += Nanos(Clock::now() - t0);
    if (err) state.SkipWithError(err.Message().c_str());
    provider_ns += prov.load();
    tool_ns += tools.load();
  }
  const double turns = static_cast<double>(state.iterations());
  const double per_round = turns * (rounds + 1);
  state.counters["harness_us_per_round"] = static_cast<double>(total - provider_ns - tool_ns) / per_round / 1e3;
  state.counters["provider_us_per_round"] = static_cast<double>(provider_ns) / per_round / 1e3;
}

void BM_TurnOverScriptedServer(benchmark::State& state) { RunTurn(state, true); }
void BM_TurnOverChannelProvider(benchmark::State& state) { RunTurn(state, false); }

// The adapter alone: one scripted tool round streamed and drained.
void BM_BareAdapterRound(benchmark::State& state) {
  testing::ScriptedProviderServer server;
  auto c = Adapter(server);
  provider::Request req;
  provider::Message u;
  u.Role = "user";
  u.Content = "run the rounds";
  req.Messages.push_back(u);
  for (auto _ : state) {
    state.PauseTiming();
    server.Enqueue(
        testing::ScriptedTurn().ToolUse("call", "noop", {R"({"n":1})"}).StopReason("tool_use").Usage(100, 5));
    state.ResumeTiming();
    auto s = c->Stream(Background(), req);
    if (!s) {
      state.SkipWithError(s.error().Message().c_str());
      break;
    }
    while ((*s)->Receive(Background())) {
    }
  }
}

BENCHMARK(BM_TurnOverScriptedServer)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TurnOverChannelProvider)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAdapterRound)->Unit(benchmark::kMicrosecond);

}  // namespace
