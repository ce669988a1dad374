// A tool round of 8 read-only calls that each sleep 100 ms, run as one batch
// (side by side) and as 8 rounds of one call, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "agent/agent.h"

namespace {

using namespace qm;

// Measures how a batch of sleeping tool calls is scheduled, without a model. makeAgent registers
// the sleeping tool, calls() builds eight requests for it, and both benchmarks pass these straight
// to executeBatch. The sleep dominates the time: about 100 ms an iteration if the eight calls
// overlap fully, about 800 ms if they run in turn.
class SleepyReader : public tool::Tool {
 public:
  std::string Description() const override { return "sleeps 100 ms"; }
  Result<std::string> Execute(const Context&, std::string_view) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::string("read");
  }
  std::string Name() const override { return "sleepy"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }
};

// Fills the provider slot that agent::New takes; the benchmarks go to the tool executor directly,
// and a Stream call would get an error instead of an answer.
class NoProvider : public provider::Provider {
 public:
  std::string Name() const override { return "none"; }
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    return Fail(Error::New("no provider in this benchmark"));
  }
};

agent::AgentPtr makeAgent() {
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<SleepyReader>());
  return agent::New(std::make_shared<NoProvider>(), tools, std::make_shared<agent::Session>(), nullptr, {});
}

std::vector<provider::ToolCall> calls() {
  std::vector<provider::ToolCall> out;
  for (int i = 0; i < 8; ++i) {
    provider::ToolCall c;
    // The IDs c0 to c7 keep the calls distinct within the batch, though name and arguments are the
    // same.
    c.ID = "c" + std::to_string(i);
    c.Name = "sleepy";
    c.Arguments = "{}";
    out.push_back(c);
  }
  return out;
}

void BM_EightReadsAsOneBatch(benchmark::State& state) {
  auto a = makeAgent();
  auto cs = calls();
  for (auto _ : state) benchmark::DoNotOptimize(a->ToolExec().executeBatch(Background(), cs));
}
// Sleeping uses almost no CPU time, so wall time is the figure that shows whether the calls
// overlapped.
BENCHMARK(BM_EightReadsAsOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_EightReadsOneByOne(benchmark::State& state) {
  auto a = makeAgent();
  auto cs = calls();
  for (auto _ : state) {
    // Each batch holds one call and returns before the next starts, so the sleeps add up: 8 x 100
    // ms.
    for (const auto& c : cs) benchmark::DoNotOptimize(a->ToolExec().executeBatch(Background(), {c}));
  }
}
BENCHMARK(BM_EightReadsOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
