// Parsing a 1,000-character command line, the size of a long tool call.
#include <string>

#include <benchmark/benchmark.h>

#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace {

// Times two library calls on one piece of shell text: a full parse and a top-level split. Both
// benchmarks build the text before their loops, so its construction is not timed. The text mixes
// pipes, redirections, quoting, a loop and a here-document, and is blank-padded to a fixed length.
std::string CommandLine() {
  const std::string pieces[] = {
      "cd /work/repo && ",
      "go test ./internal/... -run 'TestParse|TestSplit' -count=1 2>&1 | tee \"$TMPDIR/test.log\"; ",
      "git status --porcelain | grep -v '^[?][?]' | wc -l && ",
      "for f in $(git diff --name-only HEAD~1); do echo \"changed: ${f##*/}\"; done; ",
      "FOO=bar BAZ=\"q u x\" make -j4 build >/dev/null 2>&1 || echo \"build failed: $?\"; ",
      "find . -name '*.go' -newer go.mod -exec gofmt -l {} \\; ; ",
      "[[ -f go.sum ]] && sha256sum go.sum | cut -d' ' -f1; ",
      "cat <<'EOF' > notes.txt\nline one\nline $two\nEOF\n",
  };
  std::string s;
  for (size_t k = 0; s.size() < 1000; k++) s += pieces[k % std::size(pieces)];
  s.resize(1000);
  // End on a complete command so the text parses.
  size_t cut = s.rfind("; ");
  // Two rounds of the pieces take 946 bytes, so byte 1000 falls inside an open quote. The last ";
  // " is at 897; what follows becomes 103 spaces, keeping the size at 1000.
  return s.substr(0, cut) + std::string(1000 - cut, ' ');
}

void BM_ParseBash(benchmark::State& state) {
  const std::string text = CommandLine();
  // Checked once up front, so a failed parse is reported instead of timed.
  if (!qm::shellparse::ParseBash(text)) state.SkipWithError("the command line does not parse");
  for (auto _ : state) {
    auto f = qm::shellparse::ParseBash(text);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseBash)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_SplitTopLevel(benchmark::State& state) {
  const std::string text = CommandLine();
  for (auto _ : state) benchmark::DoNotOptimize(qm::shellparse::SplitTopLevel(text));
}
BENCHMARK(BM_SplitTopLevel)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
