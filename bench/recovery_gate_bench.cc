// The Auto Guard gate's cost per tool call in the approval mode "auto" with
// no failure on record (BeforeMutation, then ObserveResult of a success),
// beside the same calls in mode "ask", where the gate only checks the mode.
#include <string>

#include <benchmark/benchmark.h>

#include "recovery/gate.h"

namespace {

// The arguments, subject and preview all describe the same one-line edit. Mutates is set because
// the proposal stands for a call that changes a file.
qm::agent::RecoveryProposal editProposal() {
  qm::agent::RecoveryProposal p;
  p.AgentID = "executor";
  p.TaskScopeID = "turn:1";
  p.EpisodeID = "ep:1";
  p.Tool = "edit_file";
  p.Args = R"({"path":"src/parser.go","old_string":"a := 1","new_string":"a := 2"})";
  p.Subject = "src/parser.go";
  p.Preview = "--- a/src/parser.go\n+++ b/src/parser.go\n-a := 1\n+a := 2\n";
  p.Mutates = true;
  return p;
}

// Copies the agent, scope, episode and tool fields from the proposal, so the result refers to the
// same call. The generation comes from the gate's decision, not from the proposal.
qm::agent::RecoveryObservation editDone(const qm::agent::RecoveryProposal& p, uint64_t generation) {
  qm::agent::RecoveryObservation o;
  o.AgentID = p.AgentID;
  o.TaskScopeID = p.TaskScopeID;
  o.EpisodeID = p.EpisodeID;
  o.Generation = generation;
  o.Tool = p.Tool;
  o.Args = p.Args;
  o.Subject = p.Subject;
  o.Mutates = true;
  o.Success = true;
  o.Output = "Edited src/parser.go (1 replacement).";
  return o;
}

void gateCall(benchmark::State& state, const char* mode) {
  // The callbacks do next to nothing: prompts get a fixed answer and Persist discards the state.
  // The figures therefore leave out any user interface or disk work.
  qm::recovery::Options o;
  o.Mode = [mode] { return std::string(mode); };
  o.EmitPrompt = [](const qm::Context&, std::string_view, const qm::recovery::FailureEvent*,
                    const qm::recovery::PendingProposal&) -> qm::Result<std::string> { return std::string("1"); };
  o.PersistenceKey = [] { return std::string("session.jsonl"); };
  o.Persist = [](std::string_view, const qm::recovery::TaskStates&) {};
  // One gate serves all iterations, so what it remembers carries over. Every observation reports
  // success, which keeps failures off its record.
  auto gate = qm::recovery::NewGate(std::move(o));
  const auto p = editProposal();
  const auto ctx = qm::Background();
  for (auto _ : state) {
    // The order matters: the decision supplies the generation that the observation hands back.
    // Building the observation copies several strings inside the timed loop, but both modes pay
    // that cost equally.
    auto [d, err] = gate->BeforeMutation(ctx, p);
    benchmark::DoNotOptimize(d.Allow);
    benchmark::DoNotOptimize(gate->ObserveResult(ctx, editDone(p, d.Generation)));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_GateCallAuto(benchmark::State& state) { gateCall(state, "auto"); }
BENCHMARK(BM_GateCallAuto)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_GateCallAsk(benchmark::State& state) { gateCall(state, "ask"); }
BENCHMARK(BM_GateCallAsk)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
