// The end of a turn through a built runtime (the scripted provider answers
// with text at once): the flushes from the turn's last model answer to
// "turn_done" (the first turn of a session, which creates its files, and a
// later one, which appends), counted at the store's durable steps, and the
// time they take, beside one write and fsync of a line in the same folder.
// A turn of 20 tool calls (the scripted provider answers each request with
// one call, the last with text), its completed steps made durable as each
// completes, beside the same turn as it was saved before, at its end only
// (the autosave's 30 s never come in a turn this short), in the same run:
// the flushes per step (a model response or a round of results, 41 in the
// turn) and per turn, and the turn's wall time from submission to "turn_done".
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "boot/build.h"
#include "boot/register.h"
#include "config/storage.h"
#include "control/durable_steps.h"
#include "environment/probes.h"
#include "event/sink.h"
#include "fileutil/osfile.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "store/store_internal.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
using Clock = std::chrono::steady_clock;

class DoneSink : public event::Sink {
 public:
  void Emit(event::Event e) override {
    if (e.Kind != event::Kind::kTurnDone) return;
    std::lock_guard l(mu_);
    ++done_;
    at_ = Clock::now();
    cv_.notify_all();
  }
  Clock::time_point WaitFor(int64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
    return at_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t done_ = 0;
  Clock::time_point at_;
};

struct setup {
  qm::testing::TempDir tmp;
  std::string home = (tmp.Path() / "home").string();
  std::filesystem::path ws = tmp.Path() / "ws";
  platform::UserDirQueries q = [this] {
    platform::UserDirQueries d;
    d.home = [h = home]() -> Result<std::string> { return h; };
    d.account_home = d.home;
    d.config = [h = home]() -> Result<std::string> { return h + "/.config"; };
    d.cache = [h = home]() -> Result<std::string> { return h + "/.cache"; };
    d.roaming_app_data = [] { return std::string(); };
    d.local_app_data = [] { return std::string(); };
    d.user_id = [] { return std::string("1000"); };
    return d;
  }();
  platform::ScopedUserDirs dirs{q};
  platform::ScopedEnv env{{{"QUILLMOT_HOME", std::nullopt},
                           {"QUILLMOT_STATE_HOME", std::nullopt},
                           {"QUILLMOT_CACHE_HOME", std::nullopt},
                           {"XDG_CONFIG_HOME", std::nullopt}}};
  qm::testing::ScriptedProviderServer server;

  setup() {
    config::InvalidateStorageDirs();
    std::filesystem::create_directories(ws / ".git");
    qm::testing::WriteFile(std::filesystem::path(home) / ".quillmot" / "config.toml",
                       "default_model = \"local/m\"\n[environment]\nenabled = false\n[[providers]]\nname = \"local\"\n"
                       "kind = \"anthropic\"\nbase_url = \"" +
                           server.AnthropicBaseURL() + "\"\nmodel = \"m\"\n");
  }
  ~setup() { config::InvalidateStorageDirs(); }
};

// The flushes of one turn after its in-flight marker was written (the
// marker's own record, at the turn's start, is the first sidecar write).
struct endOfTurn {
  int flushes = 0;
  Clock::time_point first{};
};

void BM_EndOfTurnSave(benchmark::State& state) {
  boot::RegisterAll();
  setup s;
  auto sink = std::make_shared<DoneSink>();
  boot::Options o;
  o.WorkspaceRoot = s.ws.string();
  o.SessionDir = (s.tmp.Path() / "sessions").string();
  o.Sink = sink;
  o.HeadlessApprovalMode = "yolo";
  auto built = boot::BuildRuntime(Background(), o);
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  const bool first_turn = state.range(0) == 0;
  int64_t turns = 0;
  double flushes = 0, ms = 0;
  if (!first_turn) {
    // The session's first turn, which creates its files, is the other figure.
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    s.server.Enqueue(qm::testing::ScriptedTurn().Text("done"));
    built->Controller->Submission().Submit("hello");
    sink->WaitFor(++turns);
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (first_turn && turns > 0) (void)built->Controller->Lifecycle().switching().NewSession();
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    s.server.Enqueue(qm::testing::ScriptedTurn().Text("done"));
    endOfTurn end;
    bool marker_written = false;
    state.ResumeTiming();
    {
      store::ScopedWriteSteps steps([&](std::string_view step, std::string_view) {
        if (!marker_written) {
          // The marker's record ends with its folder's flush.
          if (step == "dir-synced") marker_written = true;
          return;
        }
        if (end.first == Clock::time_point{}) end.first = Clock::now();
        if (step == "synced" || step == "dir-synced") ++end.flushes;
      });
      built->Controller->Submission().Submit("hello");
      const auto done = sink->WaitFor(++turns);
      if (end.first != Clock::time_point{}) ms += std::chrono::duration<double, std::milli>(done - end.first).count();
    }
    flushes += end.flushes;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["fsyncs"] = flushes / n;
  state.counters["end_ms"] = ms / n;
  built->Close();
}
BENCHMARK(BM_EndOfTurnSave)->Arg(0)->Arg(1)->ArgName("appended")->Unit(benchmark::kMillisecond)->Iterations(20);

constexpr int kCalls = 20;
constexpr int kSteps = 2 * kCalls + 1;

// Arguments: durable steps (1) or the end-of-turn save alone (0); read_file
// calls (0) or bash calls (1).
void BM_TurnOfTwentyCalls(benchmark::State& state) {
  boot::RegisterAll();
  setup s;
  qm::testing::WriteFile(s.ws / "README.md", "# a workspace\n");
  auto sink = std::make_shared<DoneSink>();
  boot::Options o;
  o.WorkspaceRoot = s.ws.string();
  o.SessionDir = (s.tmp.Path() / "sessions").string();
  o.Sink = sink;
  o.HeadlessApprovalMode = "yolo";
  auto built = boot::BuildRuntime(Background(), o);
  if (!built) {
    state.SkipWithError(built.error().Message().c_str());
    return;
  }
  const bool durable = state.range(0) == 1;
  const bool bash = state.range(1) == 1;
  if (!durable) {
    // The executor's events go past the sink that saves each step.
    auto steps = std::dynamic_pointer_cast<control::durableStepSink>(built->Executor->Services().sink());
    if (!steps) {
      state.SkipWithError("no step sink around the executor");
      return;
    }
    built->Executor->Services().SetSink(steps->inner());
  }
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  auto enqueueTurn = [&] {
    for (int i = 0; i < kCalls; ++i) {
      const std::string id = "c" + std::to_string(i);
      s.server.Enqueue(bash ? qm::testing::ScriptedTurn()
                                  .ToolUse(id, "bash", {R"({"command":"true"})"})
                                  .StopReason("tool_use")
                            : qm::testing::ScriptedTurn()
                                  .ToolUse(id, "read_file", {R"({"path":"README.md"})"})
                                  .StopReason("tool_use"));
    }
    s.server.Enqueue(qm::testing::ScriptedTurn().Text("done"));
  };
  // The session's first turn creates its files: not timed.
  int64_t turns = 0;
  enqueueTurn();
  built->Controller->Submission().Submit("warm up");
  sink->WaitFor(++turns);
  double flushes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    enqueueTurn();
    int n = 0;
    state.ResumeTiming();
    {
      store::ScopedWriteSteps steps([&](std::string_view step, std::string_view) {
        if (step == "synced" || step == "dir-synced") ++n;
      });
      built->Controller->Submission().Submit("read it twenty times");
      sink->WaitFor(++turns);
    }
    flushes += n;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_turn"] = flushes / iterations;
  state.counters["fsyncs_per_step"] = flushes / iterations / kSteps;
  built->Close();
}
BENCHMARK(BM_TurnOfTwentyCalls)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"durable", "bash"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// The first turn after a runtime is built on a machine seen for the first
// time (no probe results cached, in the process or on disk; /1), beside the
// same with the environment probes off (/0, the reference), in the same
// run: the build to "turn_done" (the bench's wall time) and the build to the
// turn's first model request (first_request_ms).
void BM_FirstTurnOfAFreshMachine(benchmark::State& state) {
  boot::RegisterAll();
  const bool probes = state.range(0) == 1;
  double first_request_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup s;
    // Both arms write the same configuration but for the probes' switch.
    qm::testing::WriteFile(std::filesystem::path(s.home) / ".quillmot" / "config.toml",
                           std::string("default_model = \"local/m\"\n[environment]\nenabled = ") +
                               (probes ? "true" : "false") +
                               "\n[[providers]]\nname = \"local\"\n"
                               "kind = \"anthropic\"\nbase_url = \"" +
                               s.server.AnthropicBaseURL() + "\"\nmodel = \"m\"\n");
    environment::resetProbeCache();
    auto sink = std::make_shared<DoneSink>();
    boot::Options o;
    o.WorkspaceRoot = s.ws.string();
    o.SessionDir = (s.tmp.Path() / "sessions").string();
    o.Sink = sink;
    o.HeadlessApprovalMode = "yolo";
    s.server.Enqueue(qm::testing::ScriptedTurn().Text("done"));
    state.ResumeTiming();
    const auto begin = Clock::now();
    auto built = boot::BuildRuntime(Background(), o);
    if (!built) {
      state.SkipWithError(built.error().Message().c_str());
      return;
    }
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    built->Controller->Submission().Submit("hello");
    (void)s.server.WaitForRequests(1, std::chrono::seconds(60));
    first_request_ms += std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
    sink->WaitFor(1);
    state.PauseTiming();
    built->Close();
    state.ResumeTiming();
  }
  state.counters["first_request_ms"] = first_request_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FirstTurnOfAFreshMachine)->Arg(0)->Arg(1)->ArgName("probes")->Unit(benchmark::kMillisecond)->Iterations(10);

// The reference: one line written and flushed in a folder of the same disk.
void BM_WriteAndFsyncOneLine(benchmark::State& state) {
  qm::testing::TempDir tmp;
  auto f = fileutil::osfile::OpenAppend(tmp.Path() / "line.jsonl", 0600, true);
  if (!f) {
    state.SkipWithError("open");
    return;
  }
  for (auto _ : state) {
    (void)f->WriteAll("{\"role\":\"assistant\",\"content\":\"done\"}\n");
    (void)f->Sync();
  }
}
BENCHMARK(BM_WriteAndFsyncOneLine)->Unit(benchmark::kMillisecond);

}  // namespace
