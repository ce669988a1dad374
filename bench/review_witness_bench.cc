// A read's output checked against the witnesses of 20 changed files, as
// every successful read does once a turn has written: the whole pass beside
// one witness's check alone.
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/review_gate.h"
#include "evidence/criteria.h"

namespace {

std::string fileText(int file, int lines) {
  std::string s;
  for (int k = 0; k < lines; k++)
    s += "func f" + std::to_string(file) + "_" + std::to_string(k) + "() int { return " + std::to_string(k) + " }\n";
  return s;
}

// About 1 MiB of output that shows the first of the 20 files whole.
std::string output() {
  std::string out = fileText(0, 400);
  while (out.size() < (1u << 20)) out += "unrelated line of a long listing that matches no witness at all\n";
  return out;
}

std::map<std::string, std::vector<std::string>> witnesses() {
  std::map<std::string, std::vector<std::string>> w;
  for (int f = 0; f < 20; f++) w["src/f" + std::to_string(f) + ".go"] = qm::evidence::ContentLines(fileText(f, 400));
  return w;
}

void BM_DecorateShownPaths(benchmark::State& state) {
  const std::string out = output();
  const auto w = witnesses();
  for (auto _ : state) {
    qm::evidence::Receipt r;
    qm::agent::decorateShownPaths(r, out, w);
    if (r.Showed.size() != 1) state.SkipWithError("expected one shown file");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DecorateShownPaths)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The reference: one witness checked against the same output.
void BM_OutputShowsLinesOnce(benchmark::State& state) {
  const std::string out = output();
  const auto lines = witnesses().begin()->second;
  for (auto _ : state) benchmark::DoNotOptimize(qm::evidence::OutputShowsLines(out, lines));
}
BENCHMARK(BM_OutputShowsLinesOnce)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
