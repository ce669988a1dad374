// Loading and saving sessions, each beside its reference in the same run:
// LoadSession of generated coding conversations beside reading and hashing
// the same files, and the save of one appended message beside one write and
// fsync of its bytes. The save's counters split out its durable steps (log
// record, transcript lines, revision, with their fsyncs), the display-index
// write (the new entries and the fields, in place) and the number of fsyncs.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "coding_conversation.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "store/identity.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "testing/temp_dir.h"

namespace {

namespace store = qm::store;
namespace osfile = qm::fileutil::osfile;
using Clock = std::chrono::steady_clock;
using qm::bench::Conversation;
using qm::bench::Generated;

struct Saved {
  qm::testing::TempDir dir;
  std::string session;
  store::SessionPtr live;
};

Saved& SavedOf(int n) {
  static std::map<int, std::unique_ptr<Saved>> sessions;
  auto& slot = sessions[n];
  if (!slot) {
    slot = std::make_unique<Saved>();
    slot->session = (slot->dir.Path() / "s.jsonl").string();
    slot->live = std::make_shared<store::Session>(Conversation(n));
    (void)slot->live->Save(slot->session);
  }
  return *slot;
}

double MinorFaults() {
  struct rusage use {};
  ::getrusage(RUSAGE_SELF, &use);
  return static_cast<double>(use.ru_minflt);
}

// Page faults per iteration: fresh pages touched by the load, the list's
// above all, cost as much as reading the bytes.
void CountFaults(benchmark::State& state, double before) {
  state.counters["faults"] = (MinorFaults() - before) / static_cast<double>(state.iterations());
}

void BM_LoadSession(benchmark::State& state) {
  Saved& s = SavedOf(static_cast<int>(state.range(0)));
  const double faults = MinorFaults();
  for (auto _ : state) {
    auto r = store::LoadSession(s.session);
    if (!r || static_cast<int64_t>((*r)->Len()) != state.range(0)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
  CountFaults(state, faults);
}

// The reference: read the event log and the transcript and hash them.
void BM_ReadAndHashFiles(benchmark::State& state) {
  Saved& s = SavedOf(static_cast<int>(state.range(0)));
  const double faults = MinorFaults();
  for (auto _ : state) {
    for (const std::string& p : {store::SessionEventLog(s.session), s.session}) {
      auto data = osfile::ReadFile(p);
      benchmark::DoNotOptimize(qm::hash::Sha256(*data));
    }
  }
  CountFaults(state, faults);
}

void BM_SaveOneAppended(benchmark::State& state) {
  Saved& s = SavedOf(static_cast<int>(state.range(0)));
  const std::string index_path = store::SessionDisplayIndexPath(s.session);
  double durable_ns = 0;
  double index_ns = 0;
  double syncs = 0;
  int i = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Clock::time_point log_begin{}, revision_end{}, index_begin{}, index_end{};
    bool in_revision = false;
    bool in_index = false;
    int fsyncs = 0;
    {
      store::ScopedWriteSteps steps([&](std::string_view step, std::string_view path) {
        const auto now = Clock::now();
        if (step == "synced" || step == "dir-synced") ++fsyncs;
        if (step == "event-append") log_begin = now;
        if (step == "record-revision") in_revision = true;
        if (in_revision && step == "replace") {
          revision_end = now;
          in_revision = false;
        }
        if ((step == "write-tmp" || step == "index-extend") && path == index_path) {
          index_begin = now;
          in_index = true;
        }
        if (in_index && (step == "index-head" || step == "replace")) {
          index_end = now;
          in_index = false;
        }
      });
      // The message joins the session untimed: a growing vector's occasional
      // move is the session's, not the save's.
      state.PauseTiming();
      s.live->Add(Generated(i++));
      state.ResumeTiming();
      if (!s.live->Save(s.session)) state.SkipWithError("save failed");
    }
    durable_ns += std::chrono::duration<double, std::nano>(revision_end - log_begin).count();
    index_ns += std::chrono::duration<double, std::nano>(index_end - index_begin).count();
    syncs += fsyncs;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["durable_us"] = durable_ns / n / 1000;
  state.counters["display_index_us"] = index_ns / n / 1000;
  state.counters["fsyncs"] = syncs / n;
}

// The reference: one write and fsync of one message's bytes.
void BM_WriteAndFsyncOneLine(benchmark::State& state) {
  qm::testing::TempDir dir;
  const std::string line = *store::EncodeTranscriptLine(Generated(1)) + "\n";
  auto f = osfile::OpenAppend(dir.Path() / "f.jsonl", 0600, true);
  for (auto _ : state) {
    (void)f->WriteAll(line);
    (void)f->Sync();
  }
}

BENCHMARK(BM_LoadSession)->Arg(5000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndHashFiles)->Arg(5000)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveOneAppended)->Arg(1000)->Arg(20000)->Arg(80000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteAndFsyncOneLine)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
