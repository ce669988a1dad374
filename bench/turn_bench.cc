// One turn whose model answers at once (an in-process channel provider):
// from admission to "turn_done" through the controller, beside the agent's
// Run of the same turn alone, in the same run. The difference is what the
// orchestration adds; no end-of-turn save is wired here.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "agent/agent.h"
#include "control/controller.h"

namespace {

using namespace qm;

class InstantProvider : public provider::Provider {
 public:
  std::string Name() const override { return "instant"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    auto ch = MakeChannel<provider::Chunk>(4);
    provider::Chunk c;
    c.Type = provider::ChunkText;
    c.Text = "done";
    ch->TrySend(c);
    ch->Close();
    return ch;
  }
};

// Counts "turn_done" events and lets the benchmark wait for the next one.
class DoneSink : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.Kind != event::Kind::kTurnDone) return;
    std::lock_guard l(mu_);
    ++done_;
    cv_.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t done_ = 0;
};

agent::AgentPtr makeAgent() {
  return agent::New(std::make_shared<InstantProvider>(), std::make_shared<tool::Registry>(),
                    std::make_shared<agent::Session>(), nullptr, {.Gate = std::make_shared<tool::GateSwitch>()});
}

void BM_AgentRunAlone(benchmark::State& state) {
  auto a = makeAgent();
  for (auto _ : state) {
    state.PauseTiming();
    a->SetSession(std::make_shared<agent::Session>());
    state.ResumeTiming();
    benchmark::DoNotOptimize(a->Run(Background(), "hello"));
  }
}
BENCHMARK(BM_AgentRunAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_AdmissionToTurnDone(benchmark::State& state) {
  auto a = makeAgent();
  auto sink = std::make_shared<DoneSink>();
  control::ControllerOptions o{.Services = control::WaitingServices()};
  o.Sink = sink;
  o.Executor = std::make_shared<control::AgentExecutor>(a);
  auto c = control::New(std::move(o));
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    a->SetSession(std::make_shared<agent::Session>());
    state.ResumeTiming();
    c->Submission().Submit("hello");
    sink->WaitFor(++n);
  }
  c->Turns().waitTurnsIdle();
}
BENCHMARK(BM_AdmissionToTurnDone)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
