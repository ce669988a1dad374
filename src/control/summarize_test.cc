// Summarize from or up to a checkpointed turn on real turns answered by the
// scripted provider server: the model's view shrinks around the turn's
// boundary, the transcript keeps every message, and each refusal is also a
// warn notice.
#include <algorithm>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "agent/context/context_state.h"
#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::OfKind;
using testrig::Contents;
using testrig::TurnRig;

ControllerOptions smFolder(const testing::TempDir& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.Path().string();
  o.WorkspaceRoot = dir.Path().string();
  o.Label = "test";
  return o;
}

// Orchestrated turns (each opens its checkpoint) with long answers, so that
// a summary is smaller than what it replaces.
void smTurns(TurnRig& rig, const std::vector<std::string>& questions) {
  rig.c->Lifecycle().switching().EnsureSessionPath();
  for (const auto& q : questions) {
    rig.Answer("answer to " + q + ": " + std::string(3000, 'z'));
    const size_t before = OfKind(rig.sink->Events(), event::Kind::kTurnDone).size();
    ASSERT_EQ(rig.c->Submission().submitMessageTurn(q, q, q), TurnAdmission::Started);
    for (int i = 0; i < 2000 && OfKind(rig.sink->Events(), event::Kind::kTurnDone).size() <= before; ++i)
      std::this_thread::sleep_for(10ms);
    rig.c->Turns().waitTurnsIdle();
  }
}

// Which typed questions the model still sees verbatim, and whether it sees a summary.
std::pair<std::vector<std::string>, bool> smView(TurnRig& rig) {
  std::vector<std::string> seen;
  bool summary = false;
  for (const auto& m : rig.agent->ContextMgr().Projection().modelVisibleMessages()) {
    if (agent::isCompactionSummary(m)) {
      summary = true;
      continue;
    }
    if (m.Role == "user") seen.push_back(m.Content.substr(0, m.Content.find('\n')));
  }
  return {seen, summary};
}

size_t smWarns(TurnRig& rig) {
  size_t n = 0;
  for (const auto& e : OfKind(rig.sink->Events(), event::Kind::kNotice)) n += e.Level == event::Level::kWarn;
  return n;
}

std::string smLastWarn(TurnRig& rig) {
  auto n = OfKind(rig.sink->Events(), event::Kind::kNotice);
  return n.empty() || n.back().Level != event::Level::kWarn ? "" : n.back().Text;
}

TEST(SummarizeTest, TheModelViewShrinksAroundTheTurnsBoundary) {
  struct Case {
    bool after;
    int64_t turn;
    std::vector<std::string> kept;
  } cases[] = {
      {false, 2, {"q2", "q3"}},  // up to turn 2: q0 and q1 become the summary
      {true, 1, {"q0"}},         // from turn 1: q1 and what followed become the summary
  };
  for (const auto& k : cases) {
    testing::TempDir dir;
    TurnRig rig(smFolder(dir));
    smTurns(rig, {"q0", "q1", "q2", "q3"});
    const auto history = rig.c->History();
    const size_t requests = rig.server.Requests().size();
    rig.server.Enqueue(testing::ScriptedTurn().Text("## Files & code\n- nothing changed yet"));
    const size_t warns = smWarns(rig);
    Error err = rig.c->Checkpointing().summarize(Background(), k.turn, k.after);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(rig.server.Requests().size(), requests + 1) << "one summary request";
    auto [seen, summary] = smView(rig);
    EXPECT_TRUE(summary);
    EXPECT_EQ(seen, k.kept) << "after=" << k.after;
    EXPECT_EQ(rig.c->History(), history) << "the transcript keeps every message";
    EXPECT_EQ(smWarns(rig), warns) << "success warns of nothing";

    // The next turn's request carries the summary, not the folded questions.
    smTurns(rig, {"next"});
    const std::string body = rig.server.Requests().back().body;
    EXPECT_NE(body.find("nothing changed yet"), std::string::npos);
    for (std::string q : {"q0", "q1", "q2", "q3"}) {
      const bool kept = std::find(k.kept.begin(), k.kept.end(), q) != k.kept.end();
      EXPECT_EQ(body.find("answer to " + q + ":") != std::string::npos, kept) << q << " after=" << k.after;
    }
  }
}

TEST(SummarizeTest, RefusalsAreNoticedAndChangeNothing) {
  testing::TempDir dir;
  TurnRig rig(smFolder(dir));
  smTurns(rig, {"q0", "q1"});
  const size_t requests = rig.server.Requests().size();

  Error none = rig.c->Checkpointing().summarize(Background(), 7, /*after=*/true);
  EXPECT_EQ(none.Message(), "summarize unavailable for turn 7 (resumed session)");
  EXPECT_EQ(smLastWarn(rig), none.Message());

  // While a turn runs.
  rig.server.Enqueue(testing::ScriptedTurn().End(testing::ScriptedTurn::Ending::kStall));
  rig.c->Submission().Submit(control::FrontEndTurnRequest("long"));
  ASSERT_TRUE(rig.server.WaitForRequests(requests + 1, 10s));
  Error busy = rig.c->Checkpointing().summarize(Background(), 0, /*after=*/false);
  EXPECT_EQ(busy.Message(), "cannot summarize while a turn is running");
  EXPECT_EQ(smLastWarn(rig), busy.Message());
  rig.c->Turns().Cancel();
  rig.c->Turns().waitTurnsIdle();
  EXPECT_EQ(rig.server.Requests().size(), requests + 1) << "no summary was asked for";

  // Without an executor.
  ControllerOptions o{.Services = WaitingServices()};
  auto sink = std::make_shared<event::RecordingSink>();
  o.Sink = sink;
  auto bare = New(std::move(o));
  EXPECT_EQ(bare->Checkpointing().summarize(Background(), 0, /*after=*/true).Message(), "checkpoints unavailable");
  EXPECT_EQ(OfKind(sink->Events(), event::Kind::kNotice).back().Text, "checkpoints unavailable");
}

}  // namespace
}  // namespace qm::control
