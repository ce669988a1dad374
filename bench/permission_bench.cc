// Deciding one compound bash call against 500 permission rules, beside
// parsing the same command line once.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "permission/policy.h"
#include "shellparse/shellparse.h"

namespace {

// 120 characters, three segments, one harmless redirection.
const std::string kCommand =
    "cd /work/repo/services/api && go test ./internal/handlers/... -run TestCreateOK -count=10 2>&1 && git diff --stat "
    "HEAD~1";

// The shape of a rule follows i % 6 and its list follows i % 3. As 3 divides 6, a shape stays in
// one list: cases 0 and 3 go to allow, 1 and 4 to ask, 2 and the default to deny. For example, i =
// 7 gives "Bash(git run-7 *)" in ask. The number in each rule makes all 500 texts different, and
// the lists end up with 167, 167 and 166 entries.
qm::permission::Policy Rules500() {
  std::vector<std::string> allow, ask, deny;
  const char* programs[] = {"npm", "cargo", "make", "pytest", "docker", "kubectl", "terraform", "git", "go", "node"};
  for (int i = 0; i < 500; i++) {
    std::string p = programs[i % 10];
    std::string n = std::to_string(i);
    std::string rule;
    switch (i % 6) {
      case 0: rule = "Bash(" + p + " sub" + n + ":*)"; break;    // prefix
      case 1: rule = "Bash(" + p + " run-" + n + " *)"; break;   // older prefix form
      case 2: rule = "Bash(" + p + " --flag" + n + "*)"; break;  // glob
      case 3: rule = "Bash=" + p + " exact " + n; break;         // literal
      case 4: rule = "Edit(src/module" + n + "/**)"; break;      // file tools
      default: rule = "read_file(secret" + n + "/*)"; break;
    }
    (i % 3 == 0 ? allow : i % 3 == 1 ? ask : deny).push_back(rule);
  }
  return qm::permission::New("ask", allow, ask, deny);
}

void BM_Decide(benchmark::State& state) {
  const auto policy = Rules500();
  // The JSON library quotes the command, and this is done once before the loop, so building the
  // arguments is not timed.
  const std::string args = nlohmann::json{{"command", kCommand}}.dump();
  for (auto _ : state) {
    auto d = policy.Decide("bash", false, args);
    benchmark::DoNotOptimize(d);
  }
}
// Nine repetitions are run and only their aggregates, such as mean, median and deviation, are
// printed.
BENCHMARK(BM_Decide)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_ParseBash(benchmark::State& state) {
  for (auto _ : state) {
    auto f = qm::shellparse::ParseBash(kCommand);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_ParseBash)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace

namespace {

// The same call without rules: what the command's analysis alone costs.
void BM_DecideNoRules(benchmark::State& state) {
  // The mode, arguments and Decide call match BM_Decide, and only the three lists are empty. The
  // gap between the two results is therefore the cost of the 500 rules.
  const auto policy = qm::permission::New("ask", {}, {}, {});
  const std::string args = nlohmann::json{{"command", kCommand}}.dump();
  for (auto _ : state) {
    auto d = policy.Decide("bash", false, args);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DecideNoRules)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
