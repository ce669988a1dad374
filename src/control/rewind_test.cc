/*
 * Drives conversation rewinds, their undo and the refusals of both through a controller whose
 * model answers are scripted, and compares three views of the outcome: the history in memory, the
 * session file on disk and the notices sent to the sink. Questions go in as guarded turns, one at
 * a time, and each turn's number is its place in the conversation, counted from 0. The tests of a
 * restart let the first rig go out of scope, load the saved session and resume it in a second rig
 * over the same folder, so what the second one knows about a rewind comes from disk.
 */
#include <filesystem>
#include <fstream>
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
using testrig::Contents;
using testrig::TurnRig;

// Sessions and workspace share one directory, so a second rig built on the same directory works on
// the files the first one left.
ControllerOptions rwFolder(const fs::path& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.string();
  o.WorkspaceRoot = dir.string();
  o.Label = "test";
  return o;
}

// Polls 2000 times at 10 ms, so it gives up after about 20 s. The check after the loop still
// counts a condition that turned true during the last sleep.
bool rwEventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

// Guarded turns answered by the scripted server, one per question.
void rwTurns(TurnRig& rig, const std::vector<std::string>& questions) {
  // Runs before the first question, so that tests can read SessionPath() and the saved file once
  // the turns are over.
  rig.c->Lifecycle().switching().EnsureSessionPath();
  for (const auto& q : questions) {
    rig.Answer("answer to " + q);
    // The sink keeps the events of earlier calls, so the wait is for one more than now, not for
    // the first. After q0 to q3, a further call starts at 4 and waits for 5.
    const size_t before = OfKind(rig.sink->Events(), event::Kind::kTurnDone).size();
    ASSERT_EQ(rig.c->Submission().submitMessageTurn(q, q, q), TurnAdmission::Started);
    ASSERT_TRUE(rwEventually([&] { return OfKind(rig.sink->Events(), event::Kind::kTurnDone).size() > before; }));
    // The event alone is not taken as the end of the turn: the next submit must be admitted as
    // Started, which needs an idle gate.
    rig.c->Turns().waitTurnsIdle();
  }
}

// The questions typed, without the blocks the agent adds to them.
std::vector<std::string> rwUsers(const std::vector<provider::Message>& messages) {
  // Keeps the text before the first newline. Without a newline find gives npos and the whole
  // string stays, so test questions have to be single lines.
  auto out = Contents(messages, "user");
  for (auto& s : out) s = s.substr(0, s.find('\n'));
  return out;
}

// Covers all notices since the rig was built, in order of arrival, so callers look at the last one
// or count before and after.
std::vector<std::string> rwNotices(TurnRig& rig) {
  std::vector<std::string> out;
  for (const auto& e : OfKind(rig.sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
  return out;
}

// A session that cannot be loaded gives an empty list, just like one without user messages. A test
// that expects an empty result has to check separately that the file loads.
std::vector<std::string> rwDisk(const std::string& path) {
  auto loaded = loadSessionFromStore(path);
  return loaded && *loaded ? rwUsers((*loaded)->Snapshot()) : std::vector<std::string>{};
}

// Four questions make turns 0 to 3. Rewinding to 3 removes turn 3 itself and keeps 0 to 2, hence
// three checkpoints.
TEST(RewindTest, AConversationRewindCutsTheTurnAndTheNextTurnReusesItsNumber) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0", "q1", "q2", "q3"});
  const std::string path = rig.c->SessionPath();
  // Rewind returns an Error that is true on failure, so ASSERT_FALSE here means that the rewind
  // succeeded.
  ASSERT_FALSE(rig.c->Checkpointing().Rewind(3, RewindScope::Conversation));
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0", "q1", "q2"));
  EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0", "q1", "q2"));
  EXPECT_THAT(rwNotices(rig), ::testing::Contains("rewound conversation to turn 3"));
  EXPECT_EQ(rig.c->Checkpointing().list().size(), 3u);
  // The fifth question asked, but the fourth in the conversation that is left, so its checkpoint
  // turn is 3 again and not 4.
  rwTurns(rig, {"again"});
  EXPECT_EQ(OfKind(rig.sink->Events(), event::Kind::kTurnDone).back().CheckpointTurn, 3);
  // The model saw the rewound conversation only.
  auto requests = rig.server.Requests();
  EXPECT_THAT(requests.back().body, ::testing::Not(::testing::HasSubstr("answer to q3")));
  // Without this check the one above would also pass on a request that carried no history at all.
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr("answer to q2"));
}

TEST(RewindTest, ARewindToTheFirstTurnSurvivesARestartAndCanBeUndone) {
  testing::TempDir dir;
  std::string path;
  std::string txid;
  {
    // The inner scope ends this rig before the next one is built; path and txid are the values
    // carried over.
    TurnRig rig(rwFolder(dir.Path()));
    rwTurns(rig, {"q0", "q1"});
    path = rig.c->SessionPath();
    // Preparing only previews. The cut happens in CommitRewind, which takes the plan's id and
    // returns the transaction id needed for the undo.
    auto plan = rig.c->Checkpointing().PrepareRewind(0, RewindScope::Conversation);
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_TRUE(plan->CanConversation);
    auto [res, err] = rig.c->Checkpointing().CommitRewind(plan->PlanID);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_TRUE(res.OK);
    EXPECT_TRUE(res.UndoAvailable);
    txid = res.TransactionID;
    EXPECT_THAT(rwNotices(rig), ::testing::Contains("rewound conversation"));
    // Only the system message is left, and that is what the disk holds too.
    EXPECT_EQ(rig.c->History().size(), 1u);
  }
  EXPECT_TRUE(rwDisk(path).empty());
  TurnRig next(rwFolder(dir.Path()));
  auto loaded = loadSessionFromStore(path);
  ASSERT_TRUE(loaded && *loaded);
  // Tells the two meanings of an empty rwDisk apart: the file does load, and it holds one message
  // that is not a user's.
  EXPECT_EQ((*loaded)->Snapshot().size(), 1u);
  ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
  // This controller made no rewind itself, so it can know the transaction only from what was
  // stored beside the resumed session.
  auto [undone, err] = next.c->Checkpointing().UndoRewind(txid);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(undone.OK);
  EXPECT_THAT(rwUsers(next.c->History()), ::testing::ElementsAre("q0", "q1"));
  EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0", "q1"));
  EXPECT_EQ(next.c->Checkpointing().list().size(), 2u);
  EXPECT_THAT(rwNotices(next), ::testing::Contains("undid last rewind"));
  // An undo works once: the same id is refused after it was used.
  EXPECT_EQ(next.c->Checkpointing().UndoRewind(txid).second.Message(), "undo not available for \"" + txid + "\"");
}

TEST(RewindTest, APlanGoesStaleWhenATurnOrAnotherRewindCameFirst) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0", "q1"});
  auto plan = rig.c->Checkpointing().PrepareRewind(1, RewindScope::Conversation);
  ASSERT_TRUE(plan);
  // Lengthens the conversation behind the plan's back. Cutting at turn 1 now would also drop q2,
  // which the preview never showed.
  rwTurns(rig, {"q2"});
  auto [res, err] = rig.c->Checkpointing().CommitRewind(plan->PlanID);
  EXPECT_EQ(err.Message(), "conversation changed since preview");
  // One refusal shows up in four places: the returned error, the result's own error text, a
  // conflict entry and the last notice.
  EXPECT_EQ(res.Error, "conversation changed since preview");
  ASSERT_EQ(res.Conflicts.size(), 1u);
  EXPECT_EQ(res.Conflicts[0].Reason, "stale_plan");
  EXPECT_EQ(rwNotices(rig).back(), "conversation changed since preview");
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0", "q1", "q2"));

  // Both plans describe the same three questions. Committing the one for turn 1 leaves q0 alone,
  // so the one for turn 2 no longer fits.
  auto first = rig.c->Checkpointing().PrepareRewind(2, RewindScope::Conversation);
  auto second = rig.c->Checkpointing().PrepareRewind(1, RewindScope::Conversation);
  ASSERT_FALSE(rig.c->Checkpointing().CommitRewind(second->PlanID).second);
  EXPECT_EQ(rig.c->Checkpointing().CommitRewind(first->PlanID).second.Message(), "conversation changed since preview");
}

// The controller's clock is the store's: checkpoint times, and the age at
// which a later preview drops a plan.
TEST(RewindTest, APlanIsDroppedByAPreviewMoreThanTenMinutesLater) {
  testing::TempDir dir;
  // Declared before the rig, which is handed its address, so the clock outlives the controller
  // that reads it.
  FakeClock clock;
  const Time start = clock.Now();
  auto o = rwFolder(dir.Path());
  o.Clock = &clock;
  TurnRig rig(std::move(o));
  rwTurns(rig, {"q0", "q1"});
  ASSERT_EQ(rig.c->Checkpointing().list().size(), 2u);
  // Equality is exact because the fake clock does not move until the test advances it.
  EXPECT_EQ(rig.c->Checkpointing().list()[0].Time, start);
  auto first = rig.c->Checkpointing().PrepareRewind(1, RewindScope::Conversation);
  ASSERT_TRUE(first);
  // One second past ten minutes (600 s). The preview that follows is what drops the first plan.
  clock.Advance(std::chrono::seconds(601));
  auto second = rig.c->Checkpointing().PrepareRewind(1, RewindScope::Conversation);
  ASSERT_TRUE(second);
  auto [gone, err] = rig.c->Checkpointing().CommitRewind(first->PlanID);
  // The plan itself is gone, so the message names its id instead of a changed conversation, though
  // the conflict reason is "stale_plan" in both cases.
  EXPECT_EQ(err.Message(), "unknown or expired plan \"" + first->PlanID + "\"");
  EXPECT_EQ(gone.Conflicts.at(0).Reason, "stale_plan");
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0", "q1"));
  // The second plan is still good: the refused commit changed nothing in the conversation it was
  // made for.
  auto [res, cerr] = rig.c->Checkpointing().CommitRewind(second->PlanID);
  ASSERT_FALSE(cerr) << cerr.Message();
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0"));
}

TEST(RewindTest, RefusalsComeBeforeAnythingChanges) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0", "q1"});
  struct row {
    int64_t turn;
    RewindScope scope;
    std::string err;
  };
  // The conversation has turns 0 and 1. Turn 9 has no boundary to cut at, and turn 1 exists but no
  // file was captured in it, so the code scope has nothing to restore.
  for (const auto& r : std::vector<row>{
           {9, RewindScope::Conversation, "conversation rewind unavailable for turn 9 (resumed session)"},
           {1, RewindScope::Code, "no file captures"},
       }) {
    EXPECT_EQ(rig.c->Checkpointing().Rewind(r.turn, r.scope).Message(), r.err);
    EXPECT_EQ(rwNotices(rig).back(), r.err);
  }
  // Both scopes for a turn without a boundary: no files to restore, and the
  // conversation cannot be cut.
  auto plan = rig.c->Checkpointing().PrepareRewind(9, RewindScope::Both);
  // A plan that cannot be carried out is still returned. It says why in DisabledReason, and the
  // commit answers with the same text.
  ASSERT_TRUE(plan);
  // Files alone would pass, yet the commit of both scopes is refused as a whole instead of being
  // done by half.
  EXPECT_TRUE(plan->CanFiles);
  EXPECT_FALSE(plan->CanConversation);
  EXPECT_EQ(plan->DisabledReason, "conversation boundary unavailable");
  EXPECT_EQ(rig.c->Checkpointing().CommitRewind(plan->PlanID).second.Message(), "conversation boundary unavailable");
  auto revert = rig.c->Checkpointing().PrepareFileRevert("never-touched.txt");
  ASSERT_TRUE(revert);
  EXPECT_EQ(revert->DisabledReason, "file is not session-owned");
  EXPECT_EQ(revert->Path, "never-touched.txt");
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0", "q1"));

  // A conversation compacted below the boundary.
  auto s = rig.agent->Session();
  // Keeps the system message and q0. The boundary of turn 1 lies behind the answer to q0, so it
  // now points past the end of the messages.
  auto msgs = s->Snapshot();
  s->Rewrite({msgs.begin(), msgs.begin() + 2}, "test compaction");
  EXPECT_EQ(rig.c->Checkpointing().Rewind(1, RewindScope::Conversation).Message(),
            "conversation rewind unavailable for turn 1: the conversation was compacted past this point");
  EXPECT_FALSE(rig.c->Checkpointing().hasBoundary(1));
}

// Typed as "/rewind", a refusal is announced once.
TEST(RewindTest, ATypedRewindAnnouncesItsRefusalOnce) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0"});
  // Counting first shows that exactly one notice was added; a check of the last text alone would
  // miss a second announcement.
  const size_t before = rwNotices(rig).size();
  rig.c->Submission().Submit("/rewind 0 code");
  auto notices = rwNotices(rig);
  ASSERT_EQ(notices.size(), before + 1);
  EXPECT_EQ(notices.back(), "no file captures");
}

TEST(RewindTest, ARewindIsRefusedWhileATurnRuns) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0"});
  // Marks a turn as running without starting one, so the refusals do not depend on timing.
  // FinishTurn below ends it by hand.
  Context ctx = rig.c->Turns().BeginTurn(Background());
  EXPECT_EQ(rig.c->Checkpointing().Rewind(0, RewindScope::Conversation).Message(), "cannot rewind while a turn is running");
  // No transaction or plan is called "x". Getting the message about the running turn shows that
  // this check comes before the id is looked up.
  EXPECT_EQ(rig.c->Checkpointing().UndoRewind("x").second.Message(), "cannot undo rewind while a turn is running");
  EXPECT_EQ(rig.c->Checkpointing().CommitFileRevert("x", "keep_current").second.Message(),
            "cannot revert file while a turn is running");
  EXPECT_EQ(rig.c->Checkpointing().PrepareRewind(0, RewindScope::Conversation).error().Message(),
            "cannot rewind while a turn is running");
  rig.c->Turns().FinishTurn();
}

TEST(RewindTest, AFailedSaveLeavesTheConversationAsItWas) {
  testing::TempDir dir;
  TurnRig rig(rwFolder(dir.Path()));
  rwTurns(rig, {"q0", "q1"});
  const std::string path = rig.c->SessionPath();
  // The session now needs a write authority it does not have.
  rig.agent->Session()->RequireWriteAuthority();
  // The save is refused, and its cause follows the prefix. History, file and checkpoint list must
  // then all still show both turns, or memory and disk would disagree.
  Error err = rig.c->Checkpointing().Rewind(1, RewindScope::Conversation);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("persist conversation after rewind: "));
  EXPECT_THAT(rwUsers(rig.c->History()), ::testing::ElementsAre("q0", "q1"));
  EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0", "q1"));
  EXPECT_EQ(rig.c->Checkpointing().list().size(), 2u);
}

TEST(RewindTest, ARewindCutShortByACrashIsUndoneWhenTheSessionIsResumed) {
  testing::TempDir dir;
  std::string path;
  {
    TurnRig rig(rwFolder(dir.Path()));
    rwTurns(rig, {"q0", "q1"});
    path = rig.c->SessionPath();
    // The rewind completes here, so the disk holds q0 alone; only the record of it is altered
    // below.
    ASSERT_FALSE(rig.c->Checkpointing().Rewind(1, RewindScope::Conversation));
    EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0"));
  }
  // Make the manifest look as a kill just before the commit was recorded leaves it.
  const fs::path folder = store::SessionCheckpointsDir(path) + "/transactions";
  // One rewind leaves one record. The count also shows that the loop really changed something
  // before the session is resumed.
  int records = 0;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path());
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto at = body.find("\"committed\"");
    ASSERT_NE(at, std::string::npos);
    // The search text has 9 letters and 2 quotes, hence 11 characters to replace. The quotes keep
    // a longer word from matching.
    body.replace(at, 11, "\"committing\"");
    // The temporary stream closes at the end of the statement, so the new text is written out
    // before the session is resumed.
    std::ofstream(e.path(), std::ios::trunc) << body;
    ++records;
  }
  ASSERT_EQ(records, 1);
  TurnRig next(rwFolder(dir.Path()));
  auto loaded = loadSessionFromStore(path);
  ASSERT_TRUE(loaded && *loaded);
  // No undo is requested: resuming alone finds the unfinished rewind and brings q1 back, in memory
  // and on disk.
  ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
  EXPECT_THAT(rwUsers(next.c->History()), ::testing::ElementsAre("q0", "q1"));
  EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0", "q1"));
  EXPECT_EQ(next.c->Checkpointing().list().size(), 2u);
  rwTurns(next, {"q2"});
  // The recovered conversation has turns 0 and 1, so the numbering goes on with 2.
  EXPECT_EQ(OfKind(next.sink->Events(), event::Kind::kTurnDone).back().CheckpointTurn, 2);
}

// After a restart the newest committed rewind is offered for undo again;
// turns taken since the rewind must not be dropped by it.
TEST(RewindTest, AnUndoAfterARestartIsRefusedWhenTurnsCameAfterTheRewind) {
  testing::TempDir dir;
  std::string path, txid;
  {
    TurnRig rig(rwFolder(dir.Path()));
    rwTurns(rig, {"q0", "q1", "q2"});
    path = rig.c->SessionPath();
    auto plan = rig.c->Checkpointing().PrepareRewind(1, RewindScope::Conversation);
    ASSERT_TRUE(plan);
    auto [res, err] = rig.c->Checkpointing().CommitRewind(plan->PlanID);
    ASSERT_FALSE(err) << err.Message();
    txid = res.TransactionID;
    // Takes the place of q1 as turn 1. An undo would restore q1 and q2 and lose this turn.
    rwTurns(rig, {"after"});
  }
  TurnRig next(rwFolder(dir.Path()));
  auto loaded = loadSessionFromStore(path);
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
  auto [refused, err] = next.c->Checkpointing().UndoRewind(txid);
  EXPECT_EQ(err.Message(), "conversation changed since rewind");
  ASSERT_EQ(refused.Conflicts.size(), 1u);
  EXPECT_EQ(refused.Conflicts[0].Reason, "stale_plan");
  EXPECT_THAT(rwUsers(next.c->History()), ::testing::ElementsAre("q0", "after"));
  EXPECT_THAT(rwDisk(path), ::testing::ElementsAre("q0", "after"));
}

}  // namespace
}  // namespace qm::control
