// Extension sidecars against the scripted test sidecar: start to ready
// beside fork/exec/wait of /bin/true, and a 1 KiB intercept round trip
// (p50 and p99) beside a bare line echo through the same program over a
// pipe (the floor: one line written, one read, no client).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "extension_sidecar/client.h"
#include "pluginpkg/package.h"

// Measures what a sidecar process costs to start and to talk to, and sets plain process and pipe
// costs beside it. The client benchmarks share one package folder, built on first use and removed
// at exit; the raw echo borrows its script file. The start benchmarks time process creation and
// pause the clock for teardown. The two round-trip benchmarks keep one child alive, time single
// exchanges themselves and report percentiles from those samples.
extern char** environ;

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Clk = std::chrono::steady_clock;

const std::string kSidecar = QM_TEST_SIDECAR;

// One package folder for the whole run.
struct benchPackage {
  fs::path root;
  extension::sidecar::ClientOptions options;
  benchPackage() {
    // The process id keeps benchmark processes running at the same time out of each other's
    // folders.
    root = fs::temp_directory_path() / ("qm-sidecar-bench-" + std::to_string(::getpid()));
    fs::create_directories(root / "bin");
    std::error_code ec;
    // The error_code overload keeps an already existing link from throwing.
    fs::create_symlink(kSidecar, root / "bin" / "sidecar", ec);
    std::ofstream(root / "script.json") << R"({"intercepts":{}})";
    nlohmann::json manifest = {{"apiVersion", "quillmot.dev/plugin/v2"},
                               {"name", "bench"},
                               {"version", "1.0.0"},
                               {"runtime",
                                {{"command", "${QUILLMOT_PLUGIN_ROOT}/bin/sidecar"},
                                 {"args", {(root / "script.json").string()}},
                                 {"intercepts", {"tool.before"}}}}};
    // The temporary stream closes at the end of this statement, so the manifest is fully written
    // before ParseDir reads the folder.
    std::ofstream(root / "quillmot-plugin.json") << manifest.dump();
    auto parsed = pluginpkg::ParseDir(root.string());
    if (parsed) options.Package = parsed->package;
    options.Installed.Name = "bench";
    options.Session = {.SessionID = "bench", .WorkspaceRoot = root.string(), .Generation = 1, .Epoch = ""};
  }
  ~benchPackage() {
    std::error_code ec;
    // Removes the link itself, not the sidecar binary it points to, and does not throw from the
    // destructor on a file system error.
    fs::remove_all(root, ec);
  }
};

benchPackage& pkg() {
  static benchPackage p;
  return p;
}

// Takes the samples by value because it sorts them. The index is q times the count, rounded down:
// 250 samples at 0.99 give 247.5, so index 247. The clamp keeps q = 1 inside the vector, and no
// samples give 0.
double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

void BM_SidecarStartToReady(benchmark::State& state) {
  for (auto _ : state) {
    auto c = extension::sidecar::StartClient(Background(), pkg().options);
    if (!c) return state.SkipWithError(c.error().Message().c_str());
    state.PauseTiming();
    (void)(*c)->Close();
    // Destroys the client while the clock is stopped; left to the end of the loop body, its
    // destructor would run on measured time.
    c->reset();
    state.ResumeTiming();
  }
}
// Wall time, because much of the work happens in another process, which this thread's CPU time
// would miss.
BENCHMARK(BM_SidecarStartToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

// The launch alone (tracked start, pipes, no greeting), for where the time goes.
void BM_SidecarLaunchOnly(benchmark::State& state) {
  for (auto _ : state) {
    auto p = extension::sidecar::startProcess(pkg().options.Package, pkg().options.Installed);
    if (!p) return state.SkipWithError(p.error().Message().c_str());
    state.PauseTiming();
    (*p)->Close();
    p->reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SidecarLaunchOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ForkExecWaitTrue(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid < 0) return state.SkipWithError("fork");
    if (pid == 0) {
      execve("/bin/true", argv, environ);
      // Reached only if execve fails. _exit skips the exit handlers and static destructors copied
      // by fork, one of which could delete the parent's package folder.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ForkExecWaitTrue)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InterceptRoundTrip1KiB(benchmark::State& state) {
  auto c = extension::sidecar::StartClient(Background(), pkg().options);
  if (!c) return state.SkipWithError(c.error().Message().c_str());
  const std::string payload = nlohmann::json({{"blob", std::string(1000, 'x')}}).dump();
  // Single trips are kept because percentiles cannot be derived from the framework's total time.
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clk::now();
    auto r = (*c)->Intercept(Background(), "tool.before", payload, Duration(0));
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    if (!r) return state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  (void)(*c)->Close();
}
// A minimum time gives the p99 enough samples: at 50 us a trip, one second yields about 20,000,
// some 200 of them above it.
BENCHMARK(BM_InterceptRoundTrip1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

// The same program answering "bench/echo" over bare pipes.
void BM_RawPipeEcho1KiB(benchmark::State& state) {
  int toChild[2], fromChild[2];
  if (pipe(toChild) != 0 || pipe(fromChild) != 0) return state.SkipWithError("pipe");
  const std::string script = (pkg().root / "script.json").string();
  char* argv[] = {const_cast<char*>(kSidecar.c_str()), const_cast<char*>(script.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&fa, fromChild[1], 1);
  // The child drops its copies of the parent's ends. If it kept this write end, its own stdin
  // would never reach end of file.
  posix_spawn_file_actions_addclose(&fa, toChild[1]);
  posix_spawn_file_actions_addclose(&fa, fromChild[0]);
  pid_t pid = 0;
  if (posix_spawn(&pid, kSidecar.c_str(), &fa, nullptr, argv, environ) != 0) return state.SkipWithError("spawn");
  posix_spawn_file_actions_destroy(&fa);
  close(toChild[0]);
  // With this copy open in the parent, read could not report end of file after the child exits.
  close(fromChild[1]);
  const std::string line = nlohmann::json({{"jsonrpc", "2.0"},
                                           {"id", 1},
                                           {"method", "bench/echo"},
                                           {"params", {{"blob", std::string(1000, 'x')}}}})
                               .dump() +
                           "\n";
  std::vector<double> us;
  std::string buf(65536, '\0');
  for (auto _ : state) {
    const auto t0 = Clk::now();
    if (write(toChild[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    size_t got = 0;
    for (;;) {
      const ssize_t n = read(fromChild[0], buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      // A reply may arrive in parts, so reading goes on until a chunk ends in a newline. Testing
      // only the last byte is enough because one request is outstanding at a time, so no second
      // reply can follow in the same chunk.
      if (buf[static_cast<size_t>(n) - 1] == '\n') break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clk::now() - t0).count());
    benchmark::DoNotOptimize(got);
  }
  state.counters["p50_us"] = quantile(us, 0.5);
  state.counters["p99_us"] = quantile(us, 0.99);
  // Ends the child's input before the wait below; with the pipe still open, a child blocked on
  // reading would keep waitpid from returning.
  close(toChild[1]);
  close(fromChild[0]);
  int status = 0;
  waitpid(pid, &status, 0);
}
BENCHMARK(BM_RawPipeEcho1KiB)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace
