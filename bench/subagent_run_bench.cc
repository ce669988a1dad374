// A foreground task whose scripted child answers at once, beside the same
// scripted turn run by the parent agent itself, and the progress merger's
// cost per delta with 64 children streaming 1 KiB deltas.
#include <benchmark/benchmark.h>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/delegation/subagent_task.h"
#include "agent/subagent/progress.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;

// Times one scripted model turn along two paths and, separately, the merging of progress deltas.
// The parent path builds an agent around the adapter and calls Run; the task path hands the same
// kind of provider, tool registry and prompt to a TaskTool and calls Execute. A scripted turn has
// to be queued before either call, because the answer comes from the server's queue. The merger
// benchmark uses no provider or agent and feeds deltas straight into the merger.
class noopTool : public tool::Tool {
 public:
  std::string Name() const override { return "noop"; }
  std::string Description() const override { return "answers ok"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) override { return std::string("ok"); }
};

// The scripted turns hold text and no tool call, so the tool does not run; it gives the parent and
// the task the same registry contents.
std::shared_ptr<tool::Registry> oneTool() {
  auto r = std::make_shared<tool::Registry>();
  r->Add(std::make_shared<noopTool>());
  return r;
}

// Takes the base URL from the running server, so the server must outlive the use of the returned
// provider; both callers declare it first.
provider::ProviderPtr adapter(const qm::testing::ScriptedProviderServer& server) {
  provider::Config cfg;
  cfg.Name = "bench";
  cfg.Model = "m";
  cfg.APIKey = "sk-bench";
  cfg.BaseURL = server.AnthropicBaseURL();
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  return provider::anthropic::NewClient(cfg).value();
}

void BM_ParentRunsTheScriptedTurn(benchmark::State& state) {
  qm::testing::ScriptedProviderServer server;
  auto prov = adapter(server);
  auto registry = oneTool();
  for (auto _ : state) {
    // Queueing the answer and building the agent stay off the clock, leaving Run as the timed
    // work. The new Session keeps the history of earlier iterations out of the request.
    state.PauseTiming();
    server.Enqueue(qm::testing::ScriptedTurn().Text("done").Usage(100, 2));
    auto a = agent::New(prov, registry, std::make_shared<agent::Session>(), nullptr, {.ModelRef = "bench/m"});
    state.ResumeTiming();
    if (Error err = a->Run(Background(), "answer at once")) state.SkipWithError(err.Message().c_str());
  }
}
BENCHMARK(BM_ParentRunsTheScriptedTurn)->Unit(benchmark::kMillisecond);

// Arg 0: no parent session, so the run stays in memory; arg 1: the run is
// saved under a parent session (transcript and meta written, synced).
void BM_ForegroundTaskOfTheSameTurn(benchmark::State& state) {
  const bool saved = state.range(0) == 1;
  qm::testing::ScriptedProviderServer server;
  qm::testing::TempDir dir;
  agent::TaskToolOptions o;
  o.Provider = adapter(server);
  o.Parent = oneTool();
  o.ModelRef = "bench/m";
  // The store is set for both arguments, so the context built below is the one difference between
  // the saved and the in-memory run.
  o.Store = agent::NewSubagentStore((dir.Path() / "sessions").string());
  auto task = std::make_shared<agent::TaskTool>(std::move(o));
  const Context ctx = saved ? agent::WithParentSession(Background(), "parent") : Background();
  for (auto _ : state) {
    // Here only the queueing is untimed: whatever Execute does to set up the child counts, while
    // the parent benchmark builds its agent off the clock.
    state.PauseTiming();
    server.Enqueue(qm::testing::ScriptedTurn().Text("done").Usage(100, 2));
    state.ResumeTiming();
    auto r = task->Execute(ctx, R"({"description":"answer","prompt":"answer at once"})");
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetLabel(saved ? "task, saved" : "task, in memory");
}
BENCHMARK(BM_ForegroundTaskOfTheSameTurn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MergerDelta64Children(benchmark::State& state) {
  // The sink discards what it receives, so the figure is the merger's own work and not that of a
  // consumer.
  agent::subagent::subagentProgressMerger merger(SystemClock(), event::NopSink(), "fleet");
  std::vector<std::string> children;
  for (int i = 0; i < 64; ++i) children.push_back("c" + std::to_string(i));
  const std::string delta(1024, 'x');
  size_t i = 0;
  for (auto _ : state) {
    // Round robin over the names: call 0 goes to c0, call 63 to c63 and call 64 to c0 again, so
    // consecutive deltas come from different children.
    merger.deltaEvent(children[i++ % 64], agent::subagent::progressChannel::kText, delta);
  }
  merger.Close();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1024);
}
BENCHMARK(BM_MergerDelta64Children)->Unit(benchmark::kNanosecond);

}  // namespace
