// A range read of the last 100 messages through the display index (index
// load and checks included) beside a full replay of the event log, for
// sessions of 2,000 and 20,000 messages, so that the range read's cost
// beyond the index load shows as independent of the session's size.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace {

namespace store = qm::store;

std::vector<qm::provider::Message> Conversation(int n) {
  std::vector<qm::provider::Message> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    qm::provider::Message m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = (i % 2 == 0 ? "please look at file " : "here is what I found in it: ") + std::to_string(i) +
                std::string(120, 'x');
    m.CreatedAt = 1700000000000 + i;
    out.push_back(std::move(m));
  }
  return out;
}

// One saved session per size, kept for the whole run.
struct Saved {
  qm::testing::TempDir dir;
  std::string session;
};

Saved& SessionOf(int n) {
  static std::map<int, std::unique_ptr<Saved>> sessions;
  auto& slot = sessions[n];
  if (!slot) {
    slot = std::make_unique<Saved>();
    slot->session = (slot->dir.Path() / "s.jsonl").string();
    auto msgs = Conversation(n);
    auto digest = store::digestAndSizeSessionMessages(msgs)->digest;
    (void)store::appendSessionReplaceEvent(slot->session, msgs, 0, "snapshot", qm::hash::HexEncode(digest));
    (void)store::writeSessionMessages(slot->session, msgs);
    (void)store::refreshSessionDisplayIndex(slot->session, msgs, 1, 0, digest);
  }
  return *slot;
}

void BM_RangeReadLast100(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Saved& s = SessionOf(n);
  for (auto _ : state) {
    auto r = store::LoadSessionDisplayMessageRange(s.session, n - 100, n);
    if (r.err || r.messages.size() != 100) {
      state.SkipWithError("range read failed");
      return;
    }
    benchmark::DoNotOptimize(r.messages.data());
  }
}
BENCHMARK(BM_RangeReadLast100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The index load alone: what the range read costs before its 100 reads.
void BM_IndexLoad(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Saved& s = SessionOf(n);
  for (auto _ : state) {
    auto idx = store::LoadSessionDisplayIndex(store::SessionDisplayIndexPath(s.session));
    if (!idx) {
      state.SkipWithError(idx.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(idx->Entries.data());
  }
}
BENCHMARK(BM_IndexLoad)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_FullReplay(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Saved& s = SessionOf(n);
  for (auto _ : state) {
    auto r = store::replaySessionEventLogWithLimits(store::SessionEventLog(s.session));
    if (!r || static_cast<int>(r->Messages.size()) != n) {
      state.SkipWithError("replay failed");
      return;
    }
    benchmark::DoNotOptimize(r->Messages.data());
  }
}
BENCHMARK(BM_FullReplay)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
