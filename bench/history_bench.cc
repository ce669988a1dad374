// "GET /history" of a 20,000-message session answered 304 through the
// pane's handler, beside encoding and hashing the same messages alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/state/executor.h"
#include "hash/hash.h"
#include "json/encode.h"
#include "provider/adapters/adapters.h"
#include "provider/provider.h"
#include "serve/http/recorder_test.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"
#include "tool/registry.h"

namespace {

using namespace qm;

constexpr int kMessages = 20000;

// Each round adds four messages: a question, an assistant message with a tool call, the tool's
// answer and a closing reply. The call and its answer share the ID "call_" plus the round number,
// so they form a pair.
std::vector<provider::Message> conversation() {
  std::vector<provider::Message> out;
  out.reserve(kMessages);
  // The size is tested once per round, so 5,000 rounds give exactly 20,000 messages.
  for (int i = 0; out.size() < kMessages; ++i) {
    provider::Message u;
    u.Role = "user";
    u.Content = "please look at file number " + std::to_string(i) + " and tell me what it does";
    out.push_back(u);
    provider::Message a;
    a.Role = "assistant";
    a.Content = "Reading it now.";
    a.ReasoningContent = "The user wants a summary of the file.";
    provider::ToolCall call;
    call.ID = "call_" + std::to_string(i);
    call.Name = "read_file";
    call.Arguments = R"({"path":"src/file)" + std::to_string(i) + R"(.cc"})";
    a.ToolCalls.push_back(call);
    out.push_back(a);
    provider::Message t;
    t.Role = "tool";
    t.ToolCallID = "call_" + std::to_string(i);
    t.Name = "read_file";
    t.Content = std::string(400, 'x');
    out.push_back(t);
    provider::Message f;
    f.Role = "assistant";
    f.Content = "It parses the configuration and reports errors line by line.";
    out.push_back(f);
  }
  // Trims the excess if kMessages is ever not a multiple of four; with 20,000 it changes nothing.
  out.resize(kMessages);
  return out;
}

// Members are destroyed in reverse order, so the handler goes before the server it was taken from.
struct pane {
  serve::ServerPtr server;
  serve::Handler handler;
};

// Wires provider, agent, controller and server together without opening a listener; the benchmark
// calls the handler directly. The provider kinds are registered before one is created by name.
pane makePane(std::vector<provider::Message> messages) {
  provider::adapters::RegisterKinds();
  provider::Config pc;
  pc.Name = "bench";
  pc.BaseURL = "http://127.0.0.1:9/v1";
  pc.Model = "m";
  auto p = provider::New("openai", pc);
  // One broadcaster is shared by the agent, the controller (as its sink) and the server.
  auto bc = std::make_shared<serve::Broadcaster>();
  auto session = std::make_shared<agent::Session>(std::move(messages));
  auto ag = agent::New(*p, std::make_shared<tool::Registry>(), session, bc,
                       agent::Options{.Gate = std::make_shared<tool::GateSwitch>()});
  control::ControllerOptions co{.Services = control::WaitingServices()};
  co.Sink = bc;
  co.Executor = std::make_shared<control::AgentExecutor>(ag);
  auto ctrl = control::New(std::move(co));
  pane out;
  serve::ServerOptions so;
  // The benchmark's requests carry no credentials.
  so.Auth.Mode = "none";
  out.server = serve::Server::New(ctrl, bc, so);
  out.handler = out.server->Handler();
  return out;
}

void BM_History304(benchmark::State& state) {
  auto p = makePane(conversation());
  // An unconditional request made outside the loop, to learn the ETag of the current history.
  serve::Recorder first(false);
  p.handler(first, serve::MakeRequest("GET", "/history"));
  auto req = serve::MakeRequest("GET", "/history");
  // Sending the tag back is what makes a 304 possible. The session does not change during the
  // loop, so one request object serves all iterations.
  req.Header.Set("If-None-Match", first.header.Get("ETag"));
  for (auto _ : state) {
    serve::Recorder rec(false);
    p.handler(rec, req);
    // Any other status would mean that something else was measured, so the run is marked as
    // failed.
    if (rec.status != 304) state.SkipWithError("expected 304");
  }
  // Counts the messages in the history, not requests, so the rate can be set beside that of
  // BM_HistoryEncodeAndHash.
  state.SetItemsProcessed(state.iterations() * kMessages);
  p.server->ClosePane();
}
BENCHMARK(BM_History304)->Unit(benchmark::kMillisecond);

void BM_HistoryEncodeAndHash(benchmark::State& state) {
  auto messages = conversation();
  for (auto _ : state) {
    // Converts, encodes and hashes from scratch in each iteration, with no handler or request
    // around it.
    auto body = json::Encode(serve::historyMessages(messages));
    benchmark::DoNotOptimize(hash::Sha256Hex(*body));
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_HistoryEncodeAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
