// The Auto Guard risk boundary over 10,000 commands of the kind an agent
// runs, beside the read-only classification over the same list (the
// reference: the boundary parses each command the way it does, then walks
// its tables).
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "recovery/rules.h"
#include "shellsafe/shellsafe.h"

namespace {

// The list is built on first use and shared, so both benchmarks see the same commands in the same
// order and construction stays outside their loops.
const std::vector<std::string>& Commands() {
  static const std::vector<std::string> list = [] {
    // Each shape takes at most two %d, matching the two arguments given to snprintf below. A third
    // placeholder or one of another type would be undefined behaviour. A literal percent sign
    // would have to be doubled.
    const char* shapes[] = {
        "go test ./internal/pkg%d/...",
        "git status --porcelain",
        "git log --oneline -n %d",
        "git diff HEAD~%d -- src/a%d.go",
        "git add src/file%d.go && git commit -m 'wip %d'",
        "npm install",
        "npm run test -- --grep case%d",
        "cargo test -p crate%d",
        "pytest tests/test_%d.py -q",
        "ls -la src/dir%d",
        "cat README.md | wc -l",
        "grep -rn 'TODO %d' src",
        "rg --files | head -%d",
        "mkdir -p build/out%d && touch build/out%d/.keep",
        "sed -i 's/old%d/new%d/' src/file.txt",
        "make -j%d build",
        "curl -s https://example.com/api/%d",
        "curl -X POST -d 'a=%d' https://example.com/api",
        "gh pr view %d --comments",
        "gh -R owner/repo pr merge %d",
        "docker ps",
        "rm -rf build/tmp%d",
        "echo $HOME/%d",
        "FOO=%d make",
        "env CI=1 go build ./cmd/tool%d",
        "find . -name '*.go' -newer go.mod | head -%d",
        "python3 -m pip install -r requirements%d.txt",
        "cd sub%d && go vet ./...",
        "prettier --write src/comp%d.tsx",
        "git stash && git pull --rebase && git stash pop",
    };
    std::vector<std::string> out;
    out.reserve(10000);
    char buf[256];
    // Goes round the 30 shapes until there are 10,000 commands. For example, i = 33 uses the
    // fourth shape and gives "git diff HEAD~33 -- src/a33.go". Shapes without a placeholder repeat
    // unchanged.
    for (int i = 0; out.size() < 10000; ++i) {
      const char* shape = shapes[i % std::size(shapes)];
      // Passes i twice for shapes with two numbers; printf ignores surplus arguments. Output over
      // 255 characters would be cut off, so shapes have to stay short.
      std::snprintf(buf, sizeof buf, shape, i, i);
      out.emplace_back(buf);
    }
    return out;
  }();
  return list;
}

void BM_BashRiskBoundary(benchmark::State& state) {
  const auto& commands = Commands();
  for (auto _ : state) {
    for (const auto& c : commands) benchmark::DoNotOptimize(qm::recovery::bashRiskBoundary(c, true));
  }
  // Items are commands, so the result reads as commands per second, and BM_ClassifyReadOnlyCommand
  // counts the same way.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * commands.size()));
}
BENCHMARK(BM_BashRiskBoundary)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_ClassifyReadOnlyCommand(benchmark::State& state) {
  const auto& commands = Commands();
  for (auto _ : state) {
    for (const auto& c : commands) benchmark::DoNotOptimize(qm::shellsafe::ClassifyReadOnlyCommand(c));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * commands.size()));
}
BENCHMARK(BM_ClassifyReadOnlyCommand)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
