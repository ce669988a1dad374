// The bash tool running `true` in the foreground beside a plain posix_spawn
// of `bash -c true` and its wait, in the same run: what the tool adds to a
// shell start (argument decoding, the session folder, environment, the
// bounded runner and the record). Then the same confined in the sandbox,
// beside a plain spawn of the sandbox's own argument vector: what
// confinement adds and what the tool adds on top. A confined command starts
// in the pane's long-lived sandbox (its host started once); the
// per-command bubblewrap it falls back to is measured beside it.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "platform/confine.h"
#include "testing/temp_dir.h"
#include "sessiontemp/sessiontemp.h"
#include "tool_builtin/bash.h"

extern char** environ;

namespace {
// The commands' workspace: a folder of its own, not wherever the bench was
// started (a checkout holding the sandbox's helper is never a write root
// the helper may be started from, so there every command would fall back).
const std::string& workspace() {
  static const qm::testing::TempDir dir;
  static const std::string path = dir.Path().string();
  return path;
}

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

void spawnAndWait(benchmark::State& state, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (status != 0) {
      state.SkipWithError("the command failed");
      return;
    }
  }
}

// The confined vector of `bash -c true` without the tool: the client of
// the long-lived sandbox (started before the timing), or with perCommand
// the bubblewrap of its own that the client falls back to.
void plainConfined(benchmark::State& state, bool network, bool perCommand = false) {
  qm::platform::Confinement c;
  c.WriteRoots = {workspace()};
  c.Network = network;
  auto argv = qm::platform::ConfineArgv(c, {"/bin/bash", "-c", "true"});
  if (!argv) {
    state.SkipWithError(argv.error().Message().c_str());
    return;
  }
  // quillmot-sandbox run <socket> <server pid> <n> <fallback...>
  const bool hosted = argv->size() > 5 && (*argv)[1] == "run";
  if (perCommand) {
    if (!hosted) {
      state.SkipWithError("no sandbox host here: the confined vector is already per command");
      return;
    }
    argv->erase(argv->begin(), argv->begin() + 5);
  }
  spawnAndWait(state, *argv);
}
// Where the confined start's time goes, in the same run: bubblewrap with
// only the user and mount namespaces and "/" bound read-only (its floor),
// then with the process namespaces and /proc as every confined command has.
void bareBubblewrap(benchmark::State& state, std::vector<std::string> flags) {
  const qm::platform::ConfinementSupport host = qm::platform::HostConfinement();
  if (!host.Available) {
    state.SkipWithError(host.Why.c_str());
    return;
  }
  std::vector<std::string> argv{host.Program, "--unshare-user", "--ro-bind", "/", "/"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--", "/bin/bash", "-c", "true"});
  spawnAndWait(state, argv);
}
void BM_PlainSpawnBubblewrapFloor(benchmark::State& state) { bareBubblewrap(state, {}); }
BENCHMARK(BM_PlainSpawnBubblewrapFloor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_PlainSpawnBubblewrapNamespaces(benchmark::State& state) {
  bareBubblewrap(state, {"--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--unshare-ipc", "--unshare-uts",
                         "--unshare-cgroup-try"});
}
BENCHMARK(BM_PlainSpawnBubblewrapNamespaces)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_PlainSpawnConfinedBashTrue(benchmark::State& state) { plainConfined(state, true); }
BENCHMARK(BM_PlainSpawnConfinedBashTrue)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_PlainSpawnConfinedBashTruePerCommand(benchmark::State& state) { plainConfined(state, true, true); }
BENCHMARK(BM_PlainSpawnConfinedBashTruePerCommand)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
void BM_PlainSpawnConfinedBashTrueNoNetwork(benchmark::State& state) { plainConfined(state, false); }
BENCHMARK(BM_PlainSpawnConfinedBashTrueNoNetwork)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void runTool(benchmark::State& state, const char* args, std::string mode = "", bool network = true,
             bool warm = false) {
  qm::sessiontemp::Manager temp = qm::sessiontemp::New();
  temp.Retain();
  qm::tool::builtin::BashOptions o;
  o.Shell = {qm::sandbox::ShellKind::Bash, "/bin/bash"};
  o.WorkDir = workspace();
  o.SessionTemp = temp;
  o.Sandbox.Mode = std::move(mode);
  o.Sandbox.WriteRoots = {o.WorkDir};
  o.Sandbox.Network = network;
  if (o.Sandbox.Enforce() && !qm::platform::HostConfinement().Available) {
    state.SkipWithError(qm::platform::HostConfinement().Why.c_str());
    temp.Release();
    return;
  }
  qm::tool::builtin::BashTool bash(o);
  // One command before the timing: the pane's sandbox is running already.
  if (warm && !bash.ExecuteDetailed(qm::Background(), args)) {
    state.SkipWithError("the warming command failed");
    temp.Release();
    return;
  }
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

// The tool with the sandbox on, as the default configuration runs it on Linux.
void BM_BashToolTrueConfined(benchmark::State& state) { runTool(state, R"({"command":"true"})", "enforce"); }
BENCHMARK(BM_BashToolTrueConfined)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
// The same on a warm host, beside bare bash and the unconfined tool above.
void BM_BashToolTrueConfinedWarmHost(benchmark::State& state) {
  runTool(state, R"({"command":"true"})", "enforce", true, true);
}
BENCHMARK(BM_BashToolTrueConfinedWarmHost)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
void BM_BashToolTrueConfinedNoNetwork(benchmark::State& state) {
  runTool(state, R"({"command":"true"})", "enforce", false);
}
BENCHMARK(BM_BashToolTrueConfinedNoNetwork)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
