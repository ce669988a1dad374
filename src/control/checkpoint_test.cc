#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testfakes::OfKind;
using testrig::TurnRig;

ControllerOptions ckFolder(const fs::path& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.string();
  o.WorkspaceRoot = dir.string();
  o.Label = "test";
  return o;
}

bool ckEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// One guarded turn through admission, as the front end submits it; the
// turn-done event it ended with.
event::Event ckTurn(TurnRig& rig, const std::string& text) {
  rig.c->Lifecycle().switching().EnsureSessionPath();
  const size_t before = OfKind(rig.sink->Events(), event::Kind::kTurnDone).size();
  EXPECT_EQ(rig.c->Submission().submitMessageTurn(text, text, text), TurnAdmission::Started);
  EXPECT_TRUE(ckEventually([&] { return OfKind(rig.sink->Events(), event::Kind::kTurnDone).size() > before; }));
  rig.c->Turns().waitTurnsIdle();
  return OfKind(rig.sink->Events(), event::Kind::kTurnDone).back();
}

TEST(GenerationTest, PhasesAdmissionAndResumeDecisions) {
  testing::TempDir dir;
  auto owner = std::make_shared<extension::RuntimeOwner>();
  auto opts = ckFolder(dir.Path());
  opts.RuntimeOwner = owner;
  TurnRig rig(std::move(opts));
  // Outside any generation: unknown, and every turn is admitted.
  EXPECT_EQ(rig.c->Lifecycle().generations().phase(), "Unknown");
  rig.Answer("one");
  EXPECT_FALSE(ckTurn(rig, "first").Err);

  owner->Gate->Publish(1);
  rig.c->Lifecycle().generations().set(1);
  EXPECT_EQ(rig.c->Lifecycle().generations().generation(), 1u);
  EXPECT_EQ(rig.c->Lifecycle().generations().phase(), "Active");
  rig.Answer("two");
  EXPECT_FALSE(ckTurn(rig, "second").Err);
  // The turn's message went on record for its generation.
  const auto receipts = owner->Receipts->ForGeneration(1);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_THAT(receipts[0].ID, ::testing::StartsWith("message-sent:turn-1-"));

  owner->Gate->Publish(2);
  EXPECT_EQ(rig.c->Lifecycle().generations().phase(), "Draining");
  const int64_t refused = extension::runtimeCounters().RejectedDrainingAdmissions.load();
  EXPECT_EQ(rig.c->Submission().submitMessageTurn("third", "third", "third"), TurnAdmission::Draining);
  EXPECT_EQ(extension::runtimeCounters().RejectedDrainingAdmissions.load(), refused + 1);
  auto notices = OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().Text, "input was not accepted: runtime is draining after rebuild — please resend");

  // A generation newer than the published one is neither.
  rig.c->Lifecycle().generations().set(5);
  EXPECT_EQ(rig.c->Lifecycle().generations().phase(), "Unknown");
  rig.c->Lifecycle().generations().set(0);
  auto d = rig.c->Lifecycle().generations().assessResume();
  EXPECT_TRUE(d.AllowResume);
  EXPECT_TRUE(d.CleanRollback);
  EXPECT_EQ(rig.c->Lifecycle().generations().lastDecision(), d);
}

TEST(CheckpointManagerTest, TurnsAreNumberedAtTheirBoundariesAndKeptBesideTheTranscript) {
  testing::TempDir dir;
  std::string path;
  {
    TurnRig rig(ckFolder(dir.Path()));
    rig.AnswerWithTool("t1", "first answer");
    auto first = ckTurn(rig, "first question");
    ASSERT_FALSE(first.Err) << first.Err.Message();
    EXPECT_EQ(first.CheckpointTurn, 0);
    EXPECT_EQ(rig.c->Checkpointing().revision(), 1);
    rig.Answer("second answer");
    auto second = ckTurn(rig, "second question");
    EXPECT_EQ(second.CheckpointTurn, 1);
    path = rig.c->SessionPath();
    // The system message sat alone before the first turn; the tool round
    // added four messages.
    EXPECT_EQ(rig.c->Checkpointing().turnsByMessageIndex(), (std::map<int64_t, int64_t>{{1, 0}, {5, 1}}));
    auto list = rig.c->Checkpointing().list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].Prompt, "first question");
    EXPECT_TRUE(rig.c->Checkpointing().hasBoundary(1));
    EXPECT_FALSE(rig.c->Checkpointing().hasBoundary(7));
  }
  EXPECT_TRUE(fs::exists(fs::path(store::SessionCheckpointsDir(path)) / "turn-1.json"));

  // Another runtime resumes the session and carries on numbering.
  TurnRig next(ckFolder(dir.Path()));
  auto loaded = loadSessionFromStore(path);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
  EXPECT_EQ(next.c->Checkpointing().list().size(), 2u);
  next.Answer("third answer");
  EXPECT_EQ(ckTurn(next, "third question").CheckpointTurn, 2);

  // A new session starts again at 0 in its own folder.
  ASSERT_FALSE(next.c->Lifecycle().switching().NewSession());
  EXPECT_TRUE(next.c->Checkpointing().list().empty());
  next.Answer("fresh answer");
  EXPECT_EQ(ckTurn(next, "fresh question").CheckpointTurn, 0);
}

TEST(CheckpointManagerTest, OnlyTheTurnsOwnUserMessageValidatesItsCheckpoint) {
  testing::TempDir dir;
  TurnRig rig(ckFolder(dir.Path()));
  rig.c->Lifecycle().switching().EnsureSessionPath();
  // Two checkpoints at one boundary (turns that added nothing) map back to the smaller turn.
  rig.c->Orchestration().beginCheckpoint(Background(), "empty");
  rig.c->Orchestration().beginCheckpoint(Background(), "also empty");
  EXPECT_EQ(rig.c->Checkpointing().turnsByMessageIndex(), (std::map<int64_t, int64_t>{{1, 0}}));

  struct row {
    std::string role;
    std::string content;
    int64_t createdShift;  // ms after the checkpoint opened
    bool valid;
  };
  for (const auto& r : std::vector<row>{{"user", "real question", 10, true},
                                        {"assistant", "an answer", 10, false},
                                        {"user", "   ", 10, false},
                                        {"user", "old question", -5000, false}}) {
    auto s = std::make_shared<agent::Session>();
    s->Add(systemMessage("sys"));
    rig.agent->SetSession(s);
    // Open the checkpoint as a turn does, then append the turn's message.
    auto completion = std::make_shared<guardedTurnCompletion>();
    rig.c->Orchestration().beginCheckpoint(withGuardedTurnCompletion(Background(), completion), r.content);
    ASSERT_TRUE(completion->checkpoint);
    EXPECT_EQ(completion->checkpoint->messageIndex, 1);
    provider::Message m;
    m.Role = r.role;
    m.Content = r.content;
    m.CreatedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(completion->checkpoint->openedAt.time_since_epoch())
            .count() +
        r.createdShift;
    s->Add(m);
    EXPECT_EQ(rig.c->validatedCheckpointTurn(*completion).has_value(), r.valid) << r.role << " " << r.content;
    if (r.valid) {
      // Another session object on the executor: no checkpoint turn.
      rig.agent->SetSession(std::make_shared<agent::Session>(s->Snapshot()));
      EXPECT_EQ(rig.c->validatedCheckpointTurn(*completion), std::nullopt);
    }
  }
  // A checkpoint of a store that is no longer bound never validates.
  auto completion = std::make_shared<guardedTurnCompletion>();
  rig.c->Orchestration().beginCheckpoint(withGuardedTurnCompletion(Background(), completion), "q");
  ASSERT_FALSE(rig.c->Lifecycle().switching().NewSession());
  EXPECT_EQ(rig.c->validatedCheckpointTurn(*completion), std::nullopt);
}

}  // namespace
}  // namespace qm::control
