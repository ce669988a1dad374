// The per-call cost of the hook runner: PreToolUse with no hooks at all, and
// with one bash hook beside a plain spawn of the same script with the same
// payload on its standard input (the difference is what the runner adds).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "hook/protocol.h"
#include "hook/runner.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// Written once per process. The process ID in the folder name keeps two runs at the same time from
// overwriting each other's script.
const std::string& scriptPath() {
  static const std::string path = [] {
    const fs::path dir = fs::temp_directory_path() / ("qm-hook-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path p = dir / "hook.sh";
    // The script reads its input to the end, so the payload is consumed before it exits with 0.
    // The temporary stream closes the file at the end of this statement, before anything tries to
    // run it.
    std::ofstream(p) << "#!/bin/bash\ncat > /dev/null\nexit 0\n";
    // The script is started by its path, which needs the execute bit.
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }();
  return path;
}

constexpr std::string_view kArgs = R"({"command":"ls -la"})";

void BM_PreToolUseNoHooks(benchmark::State& state) {
  // With an empty hook list no script is started, so this shows the bare cost of the call.
  qm::hook::Runner r({}, "/tmp", nullptr, nullptr);
  for (auto _ : state) benchmark::DoNotOptimize(r.PreToolUse(qm::Background(), "bash", kArgs));
}

void BM_PreToolUseOneBashHook(benchmark::State& state) {
  qm::hook::ResolvedHook h;
  h.Event = "PreToolUse";
  h.Command = scriptPath();
  h.Scope = "global";
  qm::hook::Runner r({h}, fs::temp_directory_path().string(), nullptr, nullptr);
  r.SetSessionID("bench");
  for (auto _ : state) {
    // The script exits with 0, so a block means that the hook did not run as intended; the reason
    // becomes the error text.
    auto [blocked, reason] = r.PreToolUse(qm::Background(), "bash", kArgs);
    if (blocked) state.SkipWithError(reason.c_str());
  }
}

void BM_PlainSpawnSameScript(benchmark::State& state) {
  qm::hook::Payload p;
  p.Event = "PreToolUse";
  p.SessionID = "bench";
  p.Cwd = fs::temp_directory_path().string();
  p.ToolName = "bash";
  p.ToolArgs = std::string(kArgs);
  // The payload is encoded once, outside the loop, so the plain spawn does not pay for encoding
  // it.
  const std::string line = qm::hook::marshalPayload(p, "");
  for (auto _ : state) {
    auto cmd = qm::platform::Command::Create(qm::Background(), "bash", {"-c", scriptPath()});
    cmd->Dir = p.Cwd;
    cmd->Stdin = line;
    // Declared inside the loop because the callbacks below hold references to them; each run
    // starts with empty buffers.
    std::string out, err;
    cmd->Stdout = [&](std::string_view s) { out.append(s); };
    cmd->Stderr = [&](std::string_view s) { err.append(s); };
    if (qm::Error e = cmd->Run()) state.SkipWithError("plain spawn failed");
  }
}

// Both in one loop, alternating, so load from elsewhere on the machine falls
// on both alike; the counters are the mean wall time of each and their difference.
void BM_HookBesidePlainSpawn(benchmark::State& state) {
  // The hook and the payload below describe the same event, session, folder, tool and arguments,
  // so both sides feed the script equivalent input.
  qm::hook::ResolvedHook h;
  h.Event = "PreToolUse";
  h.Command = scriptPath();
  h.Scope = "global";
  const std::string cwd = fs::temp_directory_path().string();
  qm::hook::Runner r({h}, cwd, nullptr, nullptr);
  r.SetSessionID("bench");
  qm::hook::Payload p;
  p.Event = "PreToolUse";
  p.SessionID = "bench";
  p.Cwd = cwd;
  p.ToolName = "bash";
  p.ToolArgs = std::string(kArgs);
  const std::string line = qm::hook::marshalPayload(p, "");
  using clock = std::chrono::steady_clock;
  // The braces set both totals to zero; without them they would start with indeterminate values.
  clock::duration hookTotal{}, plainTotal{};
  for (auto _ : state) {
    // From t0 to t1 is the plain spawn, including the setup of the command and its buffers; from
    // t1 to t2 is the hook call alone. The plain spawn goes first in each iteration.
    auto t0 = clock::now();
    auto cmd = qm::platform::Command::Create(qm::Background(), "bash", {"-c", scriptPath()});
    cmd->Dir = cwd;
    cmd->Stdin = line;
    std::string out, err;
    cmd->Stdout = [&](std::string_view s) { out.append(s); };
    cmd->Stderr = [&](std::string_view s) { err.append(s); };
    if (qm::Error e = cmd->Run()) state.SkipWithError("plain spawn failed");
    auto t1 = clock::now();
    if (r.PreToolUse(qm::Background(), "bash", kArgs).first) state.SkipWithError("hook blocked");
    auto t2 = clock::now();
    plainTotal += t1 - t0;
    hookTotal += t2 - t1;
  }
  // Totals are divided by the iteration count: over 60 iterations, 300 ms of hook time and 240 ms
  // of plain time would give 5 ms, 4 ms and 1 ms added.
  const double n = static_cast<double>(state.iterations());
  const double hookMs = std::chrono::duration<double, std::milli>(hookTotal).count() / n;
  const double plainMs = std::chrono::duration<double, std::milli>(plainTotal).count() / n;
  state.counters["hook_ms"] = hookMs;
  state.counters["plain_ms"] = plainMs;
  // Can come out negative when noise is larger than the runner's own cost.
  state.counters["added_ms"] = hookMs - plainMs;
}

BENCHMARK(BM_PreToolUseNoHooks);
// The time reported for this one covers both halves of an iteration; the separate figures are in
// the counters.
BENCHMARK(BM_HookBesidePlainSpawn)->Unit(benchmark::kMillisecond)->Iterations(60)->UseRealTime();
// Wall time, because most of the work happens in child processes, whose processor time is not
// charged to this one.
BENCHMARK(BM_PreToolUseOneBashHook)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PlainSpawnSameScript)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
