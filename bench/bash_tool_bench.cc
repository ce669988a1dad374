// The bash tool running `true` in the foreground beside a plain posix_spawn
// of `bash -c true` and its wait, in the same run: what the tool adds to a
// shell start (argument decoding, the session folder, environment, the
// bounded runner and the record).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "sessiontemp/sessiontemp.h"
#include "tool_builtin/bash.h"

extern char** environ;

namespace {

void BM_PlainSpawnBashTrue(benchmark::State& state) {
  char bash[] = "/bin/bash";
  char flag[] = "-c";
  char cmd[] = "true";
  char* argv[] = {bash, flag, cmd, nullptr};
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, bash, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PlainSpawnBashTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void runTool(benchmark::State& state, const char* args) {
  qm::sessiontemp::Manager temp = qm::sessiontemp::New();
  temp.Retain();
  qm::tool::builtin::BashOptions o;
  o.Shell = {qm::sandbox::ShellKind::Bash, "/bin/bash"};
  o.WorkDir = std::filesystem::current_path().string();
  o.SessionTemp = temp;
  qm::tool::builtin::BashTool bash(o);
  for (auto _ : state) {
    auto r = bash.ExecuteDetailed(qm::Background(), args);
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->Output);
  }
  temp.Release();
}
void BM_BashToolTrue(benchmark::State& state) { runTool(state, R"({"command":"true"})"); }
BENCHMARK(BM_BashToolTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// The same without the process-tree tracking (what preserve_background_processes turns off).
void BM_BashToolTrueUntracked(benchmark::State& state) {
  runTool(state, R"({"command":"true","preserve_background_processes":true})");
}
BENCHMARK(BM_BashToolTrueUntracked)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
