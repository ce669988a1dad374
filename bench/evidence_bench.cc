// Comparing test functions before and after an edit of a 2,000-line Go test
// file, which the agent does before every edit of such a file.
#include <string>

#include <benchmark/benchmark.h>

#include "evidence/criteria.h"

namespace {

// Generates two Go test files that differ in one string literal and times the search for rewritten
// tests between them. Each generated function takes 15 lines, so 140 of them plus the 7-line
// header give 2,107 lines. Both texts are built once, ahead of the timed loop.
std::string TestFile(int functions, std::string_view changed_literal) {
  std::string s = "package calc\n\nimport (\n\t\"strings\"\n\t\"testing\"\n)\n\n";
  for (int k = 0; k < functions; k++) {
    const std::string n = std::to_string(k);
    s += "func TestCase" + n + "(t *testing.T) {\n";
    s += "\tcases := []struct {\n\t\tin   string\n\t\twant int\n\t}{\n";
    // Only the middle function takes the changed literal: with 140 functions that is k = 70, so
    // TestCase70 alone differs.
    s += "\t\t{\"a+b\", 2},\n\t\t{in: \"" + std::string(k == functions / 2 ? changed_literal : "x") + "\", want: " + n +
         "},\n\t}\n";
    s += "\tfor i, tc := range cases {\n\t\tif got := len(strings.Split(tc.in, \"+\")) * i; got != tc.want {\n";
    s += "\t\t\tt.Fatalf(\"case %d: got %d, want %d\", i, got, tc.want)\n\t\t}\n\t}\n}\n\n";
  }
  return s;
}

void BM_RewrittenTestCriteria(benchmark::State& state) {
  const std::string before = TestFile(140, "x");
  const std::string after = TestFile(140, "y");
  // Checked before timing, so a comparison that finds nothing, or too much, is not reported as a
  // speed.
  if (qm::evidence::RewrittenTestCriteria("calc_test.go", before, after).size() != 1)
    state.SkipWithError("expected exactly one rewritten test");
  for (auto _ : state) {
    auto names = qm::evidence::RewrittenTestCriteria("calc_test.go", before, after);
    benchmark::DoNotOptimize(names);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(before.size() + after.size()));
}
BENCHMARK(BM_RewrittenTestCriteria)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
