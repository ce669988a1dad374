// The model-visible view of a long conversation: behind a valid projection
// (the fast path: the memoised prefix is not hashed, only the tail is copied),
// without a projection (the transcript copied), and the full scan that hashes
// the covered prefix, as after a rewrite or a fresh load.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "agent/agent.h"
#include "agent/context/context_state.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
using namespace qm::agent;

constexpr int kMessages = 20000;
constexpr int kCovered = 19000;

// Mixed roles and tool calls, about 500 bytes a message.
std::vector<provider::Message> Conversation() {
  std::vector<provider::Message> out;
  out.reserve(kMessages);
  const std::string pad(440, 'x');
  for (int i = 0; i < kMessages; ++i) {
    provider::Message m;
    switch (i % 4) {
      case 0:
        m.Role = "user";
        m.Content = "please look at item " + std::to_string(i) + " " + pad;
        break;
      case 1:
        m.Role = "assistant";
        m.Content = "checking";
        m.ToolCalls.resize(1);
        m.ToolCalls[0].ID = "call_" + std::to_string(i);
        m.ToolCalls[0].Name = "read_file";
        m.ToolCalls[0].Arguments = R"({"path":"src/file_)" + std::to_string(i) + R"(.cc"})";
        m.Content += pad.substr(0, 380);
        break;
      case 2:
        m.Role = "tool";
        m.ToolCallID = "call_" + std::to_string(i - 1);
        m.Name = "read_file";
        m.Content = "contents <" + std::to_string(i) + "> " + pad;
        break;
      default: m.Role = "assistant"; m.Content = "done with " + std::to_string(i) + " " + pad;
    }
    m.CreatedAt = 1767225600000 + i;
    out.push_back(std::move(m));
  }
  return out;
}

struct Rig {
  qm::testing::TempDir dir;
  std::string path = (dir.Path() / "bench.jsonl").string();
  SessionPtr session;
  AgentPtr agent;

  explicit Rig(bool folded) {
    auto messages = Conversation();
    session = std::make_shared<Session>(messages);
    if (folded) {
      CompactionState s;
      s.SchemaVersion = 3;
      s.TranscriptVersion = static_cast<uint64_t>(session->Version());
      s.Projection.Messages = {compactionSummaryMessage(std::string(8000, 's'))};
      s.Projection.ProjectionVersion = 1;
      s.Projection.CoveredCount = kCovered;
      s.Projection.CoveredPrefixHash = coveredPrefixHash(messages, kCovered);
      s.PromptCacheKey = promptCacheKey("ws", store::BranchID(path), "p/m");
      (void)SaveCompactionState(path, s);
    }
    agent = New(nullptr, nullptr, session, nullptr,
                {.ModelRef = "p/m", .ContextWindow = 200000, .SessionPath = path, .WorkspaceID = "ws"});
  }
};

void BM_VisibleBehindFold(benchmark::State& state) {
  Rig rig(true);
  size_t n = rig.agent->ContextMgr().Projection().modelVisibleMessages().size();  // the load leaves the memo in place
  if (n != 1 + kMessages - kCovered) state.SkipWithError("projection not valid");
  for (auto _ : state) benchmark::DoNotOptimize(rig.agent->ContextMgr().Projection().modelVisibleMessages());
}
BENCHMARK(BM_VisibleBehindFold)->Unit(benchmark::kMillisecond);

void BM_VisibleWithoutProjection(benchmark::State& state) {
  Rig rig(false);
  for (auto _ : state) benchmark::DoNotOptimize(rig.agent->ContextMgr().Projection().modelVisibleMessages());
}
BENCHMARK(BM_VisibleWithoutProjection)->Unit(benchmark::kMillisecond);

// One decision before a request that does not fold: the view, its estimate,
// the maintenance input hash and the blocked check, beside the view alone above.
void BM_PreparePressureWithoutFold(benchmark::State& state) {
  Rig rig(true);
  auto first = rig.agent->ContextMgr().Prepare(qm::Background(), {"pressure", "", false});
  if (!first || first->messages.size() != 1 + kMessages - kCovered || first->projectionVersion != 1) {
    state.SkipWithError("the decision folded or the projection is not valid");
  }
  for (auto _ : state) benchmark::DoNotOptimize(rig.agent->ContextMgr().Prepare(qm::Background(), {"pressure", "", false}));
}
BENCHMARK(BM_PreparePressureWithoutFold)->Unit(benchmark::kMillisecond);

void BM_FullScanHashingThePrefix(benchmark::State& state) {
  Rig rig(true);
  for (auto _ : state) {
    // A rebind forgets the memo, so the scan hashes the 19,000 covered messages.
    rig.agent->ContextMgr().Projection().BindSessionPath(rig.path, true);
    benchmark::DoNotOptimize(rig.agent->ContextMgr().Projection().modelVisibleMessages());
  }
}
BENCHMARK(BM_FullScanHashingThePrefix)->Unit(benchmark::kMillisecond);

}  // namespace
