// A child runs orchestrated turns (a tool round each, autosave every 100 ms)
// and is killed at random or at its n-th write step: beside the marker's
// begin, commit and clear, and inside the repair a resume makes. After every
// kill: acknowledged turns are whole, a turn without its answer is either
// still marked or was rebuilt into display messages, and the revision never
// goes down. At the end two resumes agree and the model sees every
// acknowledged turn and none of the display messages.
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/inflight/inflight.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "platform/env.h"
#include "store/meta.h"
#include "store/store_crash_test.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "text/strings.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testrig::TurnRig;

class SlowEcho : public testrig::EchoTool {
 public:
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    Sleep(ctx, 120ms);
    return testrig::EchoTool::Execute(ctx, args);
  }
};

// The N of the line "turn-N" in a user message (the agent may put blocks
// around the typed text); 0 for others.
int TurnOf(const provider::Message& m) {
  if (m.Role != "user") return 0;
  for (std::string_view line : text::Split(m.Content, "\n")) {
    if (line.starts_with("turn-")) return std::atoi(std::string(line.substr(5)).c_str());
  }
  return 0;
}

agent::SessionPtr Reopen(const std::string& path) {
  auto loaded = loadSessionFromStore(path);
  return loaded ? *loaded : nullptr;
}

ControllerOptions Options(const std::string& path) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = fs::path(path).parent_path().string();
  o.Label = "inflight";
  return o;
}

size_t TurnsDone(TurnRig& rig) { return testfakes::CountKind(rig.sink->Events(), event::Kind::kTurnDone); }

TEST(InFlightCrashChild, Turns) {
  if (testing::ChildRole() != "inflight-turns") GTEST_SKIP() << "runs only as a crash-test child";
  const std::string path = platform::Getenv("QM_CRASH_SESSION");
  SetAutosaveInterval(100ms);
  store::testcrash::KillAtWriteStep killer;
  TurnRig rig(Options(path));
  rig.tools->Add(std::make_shared<SlowEcho>());
  int last = 0;
  if (auto s = Reopen(path)) {
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(s, path));
    // Counted after the resume: a turn whose input only its marker held
    // comes back with the repair.
    for (const auto& m : rig.c->History()) last = std::max(last, TurnOf(m));
  } else {
    rig.c->Lifecycle().switching().SetFreshSessionPath(path);
  }
  testing::ChildReport("start " + std::to_string(last));
  for (int i = last + 1; i <= last + 40; ++i) {
    rig.AnswerWithTool("call-" + std::to_string(i), "answer-" + std::to_string(i));
    testing::ChildReport("begin " + std::to_string(i));
    const size_t done = TurnsDone(rig);
    rig.c->Submission().Submit(control::FrontEndTurnRequest("turn-" + std::to_string(i)));
    while (TurnsDone(rig) == done) std::this_thread::sleep_for(2ms);
    rig.c->Turns().waitTurnsIdle();
    auto ended = testfakes::OfKind(rig.sink->Events(), event::Kind::kTurnDone).back();
    ASSERT_FALSE(ended.Err) << ended.Err.Message();
    ASSERT_FALSE(rig.agent->Session()->HasUnsavedChanges(path));
    testing::ChildReport("ack " + std::to_string(i));
  }
  testing::ChildReport("done");
}

// Every "turn-N" is answered, rebuilt into display messages, or (only the
// last one, with a marker on disk) still waiting for its repair.
void CheckTurns(const std::vector<provider::Message>& messages, bool marked, const std::set<int>& acked) {
  std::vector<int> turns;
  std::set<int> answered;
  for (size_t i = 0; i < messages.size(); ++i) {
    const int n = TurnOf(messages[i]);
    if (!n) continue;
    turns.push_back(n);
    bool answer = false;
    bool display = false;
    for (size_t j = i + 1; j < messages.size() && messages[j].Role != "user"; ++j) {
      const auto& m = messages[j];
      if (m.Role == "assistant" && !m.LocalOnly && m.Content == "answer-" + std::to_string(n)) answer = true;
      if (m.LocalOnly && m.InterruptedTurn) display = true;
    }
    if (answer && !display) answered.insert(n);
    const bool lastTurn = std::none_of(messages.begin() + ptrdiff_t(i) + 1, messages.end(),
                                       [](const provider::Message& m) { return TurnOf(m) != 0; });
    ASSERT_TRUE(answer || display || (marked && lastTurn)) << "turn " << n << " neither answered nor repaired";
  }
  for (size_t i = 1; i < turns.size(); ++i) ASSERT_LT(turns[i - 1], turns[i]) << "turns once each, in order";
  std::string shown;
  for (const auto& m : messages) {
    shown += m.Role + (m.LocalOnly ? "(local)" : "") + (m.InterruptedTurn ? "(summary)" : "") + ": " +
             m.Content.substr(0, 24) + " created=" + std::to_string(m.CreatedAt) + "\n";
  }
  for (int n : acked) ASSERT_TRUE(answered.count(n)) << "acknowledged turn " << n << " untouched\n" << shown;
}

TEST(InFlightCrashTest, KilledTurnsAreRepairedAndNothingAcknowledgedIsLost) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::MemoryTempDir dir;
  const std::string path = (dir.Path() / "inflight.jsonl").string();
  std::mt19937 rng(testing::CrashSeed());
  std::uniform_int_distribution<int> delayMs(0, 600);
  std::set<int> acked;
  int64_t revision = 0;
  for (int round = 0; round < 100; ++round) {
    // Half the rounds die at a write step: early ones land beside the first
    // turn's marker steps or inside a pending repair.
    const int step = round % 2 == 0 ? 1 + (round / 2) % 50 : 0;
    auto out = testing::RunCrashRound("InFlightCrashChild.Turns", "inflight-turns", {{"QM_CRASH_SESSION", path}}, step,
                                      std::chrono::milliseconds(step ? 0 : delayMs(rng)));
    SCOPED_TRACE("round " + std::to_string(round) + " step " + std::to_string(step) + " seed " +
                 std::to_string(testing::CrashSeed()));
    ASSERT_TRUE(out.killed || out.finished) << "the child failed";
    for (const auto& r : out.reports) {
      auto cut = text::Cut(r, " ");
      if (cut.found && cut.before == "ack") acked.insert(std::atoi(std::string(cut.after).c_str()));
    }
    auto s = Reopen(path);
    if (!s) {
      ASSERT_TRUE(acked.empty()) << "acknowledged turns without a transcript";
      continue;
    }
    auto meta = store::LoadBranchMeta(path);
    ASSERT_TRUE(meta);
    const bool marked = meta->found && meta->meta.InFlightTurn.has_value();
    CheckTurns(s->Snapshot(), marked, acked);
    if (HasFatalFailure()) return;
    if (meta->found) {
      ASSERT_GE(meta->meta.Revision, revision) << "the revision never goes down";
      revision = meta->meta.Revision;
    }
  }
  ASSERT_FALSE(acked.empty());

  // Two resumes in turn: the first settles any marker, the second changes nothing.
  std::vector<provider::Message> settled;
  {
    TurnRig rig(Options(path));
    auto s = Reopen(path);
    ASSERT_TRUE(s);
    ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(s, path));
    settled = Reopen(path)->Snapshot();
    auto meta = store::LoadBranchMeta(path);
    ASSERT_TRUE(meta && meta->found);
    EXPECT_FALSE(meta->meta.InFlightTurn);
  }
  CheckTurns(settled, false, acked);
  TurnRig rig(Options(path));
  auto s = Reopen(path);
  ASSERT_TRUE(s);
  ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(s, path));
  EXPECT_EQ(Reopen(path)->Snapshot(), settled);

  rig.Answer("final");
  const size_t done = TurnsDone(rig);
  rig.c->Submission().Submit(control::FrontEndTurnRequest("one more"));
  while (TurnsDone(rig) == done) std::this_thread::sleep_for(2ms);
  rig.c->Turns().waitTurnsIdle();
  auto requests = rig.server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, ::testing::Not(::testing::HasSubstr(std::string(kLocalOnlyMarker))));
  for (int i : acked) {
    EXPECT_THAT(requests.back().body, ::testing::HasSubstr("\"answer-" + std::to_string(i) + "\"")) << i;
  }
}

}  // namespace
}  // namespace qm::control
