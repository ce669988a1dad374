/*
 * Drives a controller through turns, session switches, clears, cold resumes, closing and saving,
 * and checks the files it leaves in a temporary folder. The tests with a TurnRig script the
 * model's answers first, run a turn that consumes them, then compare the session path, the history
 * and the files beside the session. The tests with a FakeRig put a fake executor in the agent's
 * place and set the conversation directly. Where state must outlive a controller, it passes
 * through the folder and the session path, so a second rig over the same folder acts as a later
 * runtime.
 */
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "jobs/jobs.h"
#include "platform/process.h"
#include "proc/run.h"
#include "store/cleanup.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testrig::Contents;
using testrig::TurnRig;

// One folder serves as both session folder and workspace root. The label ends up in the file name
// of a new session, which is why the first test expects a path ending in "-test.jsonl".
ControllerOptions InFolder(const fs::path& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.string();
  o.WorkspaceRoot = dir.string();
  o.Label = "test";
  return o;
}

// Polls cond for up to 20 s of real time.
bool Eventually(const std::function<bool()>& cond) {
  // 2000 sleeps of 10 ms make up the 20 s; time spent inside cond comes on top.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return cond();
}

TEST(LifecycleTest, ATurnIsSavedAndAnotherRuntimeResumesIt) {
  testing::TempDir dir;
  // Declared outside the block because the path is all that the second runtime gets from the
  // first.
  std::string path;
  {
    // The block ends this rig, and its destructor closes the controller before another one opens
    // the same session file.
    TurnRig rig(InFolder(dir.Path()));
    rig.AnswerWithTool("t1", "first answer");
    // An Error is true when it holds a failure, so ASSERT_FALSE means that both the run and the
    // save after it succeeded.
    ASSERT_FALSE(rig.Turn("first question"));
    path = rig.c->SessionPath();
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(fs::path(path).parent_path(), dir.Path());
    EXPECT_TRUE(path.ends_with("-test.jsonl")) << path;
    // The suffix ".jsonl" has 6 characters, so "x-test.jsonl" is cut to "x-test" and becomes
    // "x-test.guardian.jsonl".
    EXPECT_EQ(rig.c->Lifecycle().place().GuardianPath(), path.substr(0, path.size() - 6) + ".guardian.jsonl");
    auto meta = store::LoadBranchMeta(path);
    ASSERT_TRUE(meta && meta->found);
    EXPECT_GE(meta->meta.Revision, 1);
    EXPECT_THAT(meta->meta.Preview, ::testing::StartsWith("first question"));
    EXPECT_EQ(meta->meta.Turns, 1);
  }
  TurnRig next(InFolder(dir.Path()));
  auto loaded = loadSessionFromStore(path);
  // Two checks in one: the load succeeded, and the session pointer it returned is not null. Both
  // must hold before the double dereference below.
  ASSERT_TRUE(loaded && *loaded);
  ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
  EXPECT_EQ(next.c->SessionPath(), path);
  next.Answer("second answer");
  ASSERT_FALSE(next.Turn("second question"));
  auto history = loadSessionFromStore(path);
  ASSERT_TRUE(history && *history);
  EXPECT_THAT(
      Contents((*history)->Snapshot(), "user"),
      ::testing::ElementsAre(::testing::StartsWith("first question"), ::testing::StartsWith("second question")));
  // The second rig started with a system message of its own, so a count of one shows that resuming
  // replaced its history instead of adding to it.
  EXPECT_EQ(Contents((*history)->Snapshot(), "system").size(), 1u);
  // The resumed conversation reached the model.
  auto requests = next.server.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().body, ::testing::HasSubstr("first answer"));
}

TEST(LifecycleTest, SessionChangesAreRefusedDuringATurnAndDuringAnotherChange) {
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  // Beginning a turn is enough to block session changes; no input and no scripted answer are
  // needed.
  Context turn = rig.c->Turns().BeginTurn(Background());
  Error e = rig.c->Lifecycle().switching().NewSession();
  EXPECT_TRUE(Is(e, ErrTurnRunning));
  EXPECT_EQ(e.Message(), "cannot start a new session while a turn is running");
  EXPECT_EQ(rig.c->Lifecycle().switching().ClearSession().Message(), "cannot clear while a turn is running");
  // Resume refuses with the wording of NewSession, while a clear has its own.
  EXPECT_EQ(rig.c->Lifecycle().switching().Resume(std::make_shared<agent::Session>(), "x.jsonl").Message(),
            "cannot start a new session while a turn is running");
  rig.c->Turns().FinishTurn();

  // Takes the rotation by hand, as a change under way elsewhere would, so the refusals can be
  // checked without a second thread. It must be given back with endRotation, or the last
  // NewSession would be refused as well.
  ASSERT_FALSE(rig.c->Lifecycle().switching().beginRotation());
  EXPECT_EQ(rig.c->Lifecycle().switching().NewSession().Message(), "cannot start a new session while another session change is in progress");
  EXPECT_TRUE(Is(rig.c->Lifecycle().switching().ClearSession(), ErrSessionChangeInProgress));
  rig.c->Lifecycle().switching().endRotation();
  // Success here also shows that the refused calls left nothing locked behind them.
  EXPECT_FALSE(rig.c->Lifecycle().switching().NewSession());
}

TEST(LifecycleTest, NewSessionSavesTheOldOneAndStartsFresh) {
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.Answer("a");
  ASSERT_FALSE(rig.Turn("q"));
  // Kept as a copy, since SessionPath names the new session after the switch.
  const std::string old = rig.c->SessionPath();
  // Set only so that the switch has a goal to drop.
  rig.c->Goals().SetGoal("ship it");
  ASSERT_FALSE(rig.c->Lifecycle().switching().NewSession());
  EXPECT_NE(rig.c->SessionPath(), old);
  EXPECT_TRUE(rig.c->Lifecycle().place().StartedOnce());
  EXPECT_EQ(rig.c->Goals().Goal(), "");
  auto fresh = rig.c->History();
  // The fresh history holds the system prompt and nothing of the old conversation. The size is
  // asserted first because the next line indexes the vector.
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].Role, "system");
  EXPECT_TRUE(fs::exists(old)) << "a new session keeps the old one";
  // The fresh session is not written until it has a conversation.
  EXPECT_FALSE(rig.c->Snapshot());
  EXPECT_FALSE(fs::exists(rig.c->SessionPath()));
}

// Clearing, unlike starting a new session, deletes the old session together with its meta file and
// cleanup marker. With no job running in that session there is nothing to wait for, so the files
// are checked right after the call, without polling.
TEST(LifecycleTest, ClearWithoutJobsRemovesTheOldSessionAtOnce) {
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.Answer("a");
  ASSERT_FALSE(rig.Turn("q"));
  const std::string old = rig.c->SessionPath();
  ASSERT_TRUE(fs::exists(old));
  ASSERT_FALSE(rig.c->Lifecycle().switching().ClearSession());
  EXPECT_NE(rig.c->SessionPath(), old);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(store::SessionMeta(old)));
  EXPECT_FALSE(fs::exists(store::SessionCleanupPending(old)));
}

// Runs the script under the job's own context and hands back only the error; the output part of
// the result stays empty.
jobs::RunResult RunBash(const Context& ctx, const std::string& script) {
  auto cmd = platform::Command::Create(ctx, "bash", {"bash", "-c", script});
  auto [tracked, err] = proc::RunCommand(ctx, cmd, {});
  return {"", err};
}

TEST(LifecycleTest, ClearWithARunningJobMarksSwitchesAndRemovesOnceTheJobStopped) {
  testing::TempDir dir;
  auto jm = jobs::NewManager(event::NopSink());
  auto opts = InFolder(dir.Path());
  // The test keeps its own reference to the manager, so it can start a job in the same manager
  // that the controller asks about running jobs.
  opts.Jobs = jm;
  TurnRig rig(std::move(opts));
  rig.Answer("a");
  ASSERT_FALSE(rig.Turn("q"));
  const std::string old = rig.c->SessionPath();
  // The job is tied to the session through the branch id of its path. Its sleep of 30 s outlasts
  // the 20 s that Eventually polls, so the files can vanish in time only if the clear stops the
  // job instead of letting it run out.
  auto job = jm->StartForSession(store::BranchID(old), "bash", "sleep",
                                 [](const Context& ctx, const jobs::Writer&) { return RunBash(ctx, "sleep 30"); });
  // Confirms that the job counts as unfinished; otherwise the clear could take the immediate path
  // of the test above and prove nothing about waiting.
  ASSERT_TRUE(rig.c->Lifecycle().teardown().hasUnfinishedSessionJobs(old));
  ASSERT_FALSE(rig.c->Lifecycle().switching().ClearSession());
  EXPECT_NE(rig.c->SessionPath(), old) << "the switch does not wait for the job";
  // The old files go once the job has stopped; the marker goes last.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(old) && !fs::exists(store::SessionCleanupPending(old)); }));
  // Checked once the files are gone, to show that the job had ended by then.
  EXPECT_TRUE(job->Done().Done());
}

TEST(LifecycleTest, ACleanupMarkerLeftByACrashIsFinishedAtTheNextStart) {
  testing::TempDir dir;
  std::string old;
  {
    TurnRig rig(InFolder(dir.Path()));
    rig.Answer("a");
    ASSERT_FALSE(rig.Turn("q"));
    old = rig.c->SessionPath();
  }
  // Writes the marker while the session file still exists, which is the state a crash between
  // marking and deleting leaves. The first controller is already closed, so it cannot finish the
  // work itself.
  ASSERT_TRUE(store::MarkCleanupPending(old, "clear"));
  TurnRig next(InFolder(dir.Path()));
  // The reconcile step is called directly on the folder; it has to remove both the marked session
  // and the marker.
  EXPECT_FALSE(next.c->Lifecycle().teardown().ReconcileCleanupPending(dir.Path().string()));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(store::SessionCleanupPending(old)));
}

class ColdResumeTest : public config::testenv::ConfigEnvTest {};

TEST_F(ColdResumeTest, AResumeLongAfterTheLastActivityAnnouncesAColdCache) {
  fs::create_directories(quillmotHome());
  // Written before the rig is built, so the provider named "anth" is there for the model reference
  // "anth/m" to find. The test runs no turn, so the base_url is not contacted by a model request.
  testing::WriteFile(quillmotHome() / "config.toml",
                     "[[providers]]\nname = \"anth\"\nkind = \"anthropic\"\nbase_url = \"https://api.anthropic.com\"\n"
                     "model = \"m\"\n");
  const fs::path sessions = dir() / "sessions";
  fs::create_directories(sessions);
  auto opts = InFolder(sessions);
  opts.WorkspaceRoot = (dir() / "ws").string();
  fs::create_directories(opts.WorkspaceRoot);
  opts.ModelRef = "anth/m";
  TurnRig rig(opts);
  // The limit against which the idle time below is measured.
  EXPECT_EQ(rig.c->Lifecycle().switching().cacheColdAfter(), std::chrono::minutes(5));

  const std::string path = (sessions / "s.jsonl").string();
  auto session = std::make_shared<agent::Session>();
  session->Add(systemMessage("sys"));
  // The session file has to exist first, because the next step loads the meta stored with it and
  // moves its time back.
  ASSERT_FALSE(saveSessionToStore(*session, path, true));
  store::BranchMeta meta = store::LoadBranchMeta(path)->meta;
  // 125 minutes is the "2h5m0s" of the expected notice, and far beyond the five-minute limit.
  meta.UpdatedAt = std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()) - std::chrono::minutes(125);
  // Saved through the call that keeps UpdatedAt as given; a fresh time stamp would make the
  // session look recently used and its cache warm.
  ASSERT_TRUE(store::SaveBranchMetaPreserveUpdated(path, meta));

  // Adoption never announces.
  rig.c->Lifecycle().switching().AdoptHistory({}, path);
  EXPECT_EQ(testfakes::CountKind(rig.sink->Events(), event::Kind::kNotice), 0u);
  // Only the notice is left out: adoption still works out the cache state from the recorded time.
  EXPECT_EQ(rig.agent->ContextMgr().Projection().CacheState(), "cold");

  ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(*loadSessionFromStore(path), path));
  auto notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text,
            "resumed after 2h5m0s idle (provider cache likely expired) — full history kept; compaction deferred "
            "until context pressure");
  EXPECT_EQ(rig.c->History().size(), 1u) << "nothing is compacted";

  // Without a recorded time the state is unknown and nothing is said.
  const std::string bare = (sessions / "bare.jsonl").string();
  // An empty session file with no meta written for it, so there is no last activity to measure
  // from.
  testing::WriteFile(bare, "");
  ASSERT_FALSE(rig.c->Lifecycle().switching().Resume(std::make_shared<agent::Session>(), bare));
  EXPECT_EQ(rig.agent->ContextMgr().Projection().CacheState(), "unknown");
  // The sink keeps its events, so the count of one is still the notice of the earlier resume.
  EXPECT_EQ(testfakes::CountKind(rig.sink->Events(), event::Kind::kNotice), 1u);
}

TEST(LifecycleTest, SmallRules) {
  // Only a ".jsonl" ending is replaced; another ending is kept and the suffix is added after it,
  // and an empty path stays empty.
  EXPECT_EQ(guardianPathFor("d/s.jsonl"), "d/s.guardian.jsonl");
  EXPECT_EQ(guardianPathFor("d/s.json"), "d/s.json.guardian.jsonl");
  EXPECT_EQ(guardianPathFor(""), "");
  // Paths are compared in normal form: "a/b/../c.jsonl" is "a/c.jsonl", the same session, so
  // nothing rotates. An empty earlier path means there is no session to rotate away from.
  EXPECT_FALSE(shouldRotateSessionTempOnResume("a/b/../c.jsonl", "a/c.jsonl"));
  EXPECT_FALSE(shouldRotateSessionTempOnResume("", "a/c.jsonl"));
  EXPECT_TRUE(shouldRotateSessionTempOnResume("a/b.jsonl", "a/c.jsonl"));
}

TEST(LifecycleTest, EnsureSessionPathAndCloseAndInheritance) {
  testing::TempDir dir;
  // One recorder is shared by both rigs built from opts, so its counts add up over the two
  // controllers. The first must therefore leave them at zero.
  auto hooks = std::make_shared<testrig::RecordingHooks>();
  auto opts = InFolder(dir.Path());
  opts.Hooks = hooks;
  TurnRig rig(opts);
  rig.c->Lifecycle().switching().EnsureSessionPath();
  const std::string first = rig.c->SessionPath();
  // The second call must keep the path chosen by the first, since Turn makes this call before each
  // turn.
  rig.c->Lifecycle().switching().EnsureSessionPath();
  EXPECT_EQ(rig.c->SessionPath(), first);

  TurnRig other(InFolder(dir.Path()));
  // Inheriting from a place that never started must not mark the heir as started.
  other.c->Lifecycle().place().InheritFrom(rig.c->Lifecycle().place());
  EXPECT_FALSE(other.c->Lifecycle().place().StartedOnce());

  // A controller whose first turn never started runs no session-end hook.
  rig.c->Close();
  // Closing twice is allowed, and the rig's destructor relies on it by closing once more.
  rig.c->Close();
  EXPECT_TRUE(rig.c->Closed());
  EXPECT_EQ(hooks->sessionEnds(), 0);

  TurnRig started(opts);
  started.Answer("a");
  ASSERT_FALSE(started.Turn("q"));
  EXPECT_EQ(hooks->sessionStarts(), 1);
  started.Answer("b");
  ASSERT_FALSE(started.Turn("q2"));
  EXPECT_EQ(hooks->sessionStarts(), 1) << "once per controller";
  // Releasing comes before Close, and that order is what keeps the session-end hook silent
  // although this controller did run turns.
  started.c->Lifecycle().teardown().ReleaseResources();
  started.c->Close();
  EXPECT_EQ(hooks->sessionEnds(), 0) << "released, not ended";
}

// InFolder sets no job manager, so there is nothing to stop or wait for. Wait is nevertheless
// callable and reports no timeout, so a caller can use it without asking first; WaitFor is left
// empty.
TEST(LifecycleTest, BeginDestroyWithoutAJobManagerGivesTheEmptyHandle) {
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  auto h = rig.c->Lifecycle().teardown().BeginDestroySession((dir.Path() / "s.jsonl").string());
  EXPECT_FALSE(h.Async);
  EXPECT_FALSE(h.WaitFor);
  ASSERT_TRUE(h.Wait);
  EXPECT_FALSE(h.Wait().HasTimedOut());
}

provider::Message UserMsg(std::string text) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(text);
  return m;
}

// Puts a controller over a fake executor with the fixed session path s.jsonl, so saving can be
// tested without an agent or a server. The executor stays reachable through exec, which lets a
// test swap or extend the session after the controller is built. A clock passed in must outlive
// the rig, since only its pointer is kept.
struct FakeRig {
  std::shared_ptr<testfakes::FakeExecutor> exec = std::make_shared<testfakes::FakeExecutor>();
  ControllerPtr c;
  FakeRig(const fs::path& dir, std::string prompt, Clock* clock = nullptr) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Executor = exec;
    o.SessionDir = dir.string();
    o.SessionPath = (dir / "s.jsonl").string();
    o.SystemPrompt = std::move(prompt);
    o.Clock = clock;
    c = New(std::move(o));
  }
  ~FakeRig() { c->Close(); }
};

// A turn whose save fails is answered with a notice the user sees: the
// sessions folder here lies under a plain file, so nothing can be written.
TEST(LifecycleTest, ATurnThatCannotBeSavedTellsTheUser) {
  testing::TempDir dir;
  testing::WriteFile(dir.Path() / "a-file", "not a folder");
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = (dir.Path() / "a-file" / "sessions").string();
  o.Label = "main";
  TurnRig rig(std::move(o));
  rig.Answer("an answer nobody keeps");
  // Uses Submit because rig.Turn would return the save error to the test, while here the
  // controller itself has to report it.
  rig.c->Submission().Submit("a question");
  // The turn must be over before the events are read, or the notice might not be there yet.
  rig.c->Turns().waitTurnsIdle();
  // Collects only the save notices, so others raised during the turn do not upset the count.
  std::vector<std::string> saveNotices;
  for (const auto& e : testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice))
    if (e.Text.starts_with("session save failed: ")) saveNotices.push_back(e.Text);
  ASSERT_EQ(saveNotices.size(), 1u) << "no notice of the failed save";
  // The notice has to carry a reason after the prefix.
  EXPECT_GT(saveNotices[0].size(), std::string_view("session save failed: ").size());
}

// A closed controller goes away with its last outside reference: nothing it
// owns keeps it alive (a long-running server closes many panes).
TEST(LifecycleTest, AClosedControllerIsFreed) {
  testing::TempDir dir;
  std::weak_ptr<Controller> gone;
  {
    FakeRig rig(dir.Path(), "sys");
    // Turned on so that whatever it sets up inside the controller is covered by the check too.
    rig.c->Approvals().EnableInteractiveApproval();
    // A weak pointer adds nothing to the use count. At the end of the block the rig closes the
    // controller and drops its own reference, which should be the last.
    gone = rig.c;
  }
  EXPECT_TRUE(gone.expired()) << "use count " << gone.use_count();
}

// All three cases use the same s.jsonl, and the first two must leave it unwritten, so the file
// loaded at the end can only come from the third.
TEST(SnapshotTest, ContentWithoutASystemMessageGetsThePromptOrFails) {
  testing::TempDir dir;
  {
    FakeRig empty(dir.Path(), "sys");
    EXPECT_FALSE(empty.c->Snapshot()) << "an empty session writes nothing and reports nothing";
    EXPECT_FALSE(fs::exists(dir.Path() / "s.jsonl"));
  }
  {
    // With an empty prompt there is nothing to build the missing system message from, so the save
    // has to fail rather than write a conversation without one.
    FakeRig noPrompt(dir.Path(), "");
    noPrompt.exec->SetSession(std::make_shared<agent::Session>(std::vector<provider::Message>{UserMsg("hello")}));
    EXPECT_EQ(noPrompt.c->Snapshot().Message(),
              "session has content but no system message; conversation cannot be persisted");
    EXPECT_FALSE(fs::exists(dir.Path() / "s.jsonl"));
  }
  FakeRig rig(dir.Path(), "sys");
  rig.exec->SetSession(std::make_shared<agent::Session>(std::vector<provider::Message>{UserMsg("hello")}));
  ASSERT_FALSE(rig.c->Snapshot());
  auto saved = loadSessionFromStore((dir.Path() / "s.jsonl").string());
  ASSERT_TRUE(saved && *saved);
  auto messages = (*saved)->Snapshot();
  // One message went in and two come out: the prompt was put in front of the user's text.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, "system");
  EXPECT_EQ(messages[0].Content, "sys");
  EXPECT_EQ(messages[1].Content, "hello");
  // Passing the present count as the earlier one says that nothing was added since the last save.
  EXPECT_TRUE(rig.c->Lifecycle().saves().snapshotActivityIfChanged(rig.c->Lifecycle().saves().messageCount()).first) << "unchanged: success, no write";
}

TEST(SnapshotTest, AutosaveSavesAtEachTickUntilTheTurnEnds) {
  testing::TempDir dir;
  // Declared before the rig, so it is destroyed after the controller that holds a pointer to it.
  FakeClock clock;
  FakeRig rig(dir.Path(), "sys", &clock);
  rig.exec->Session()->Add(systemMessage("sys"));
  rig.exec->Session()->Add(UserMsg("working"));
  Context turn = rig.c->Turns().BeginTurn(Background());
  rig.c->Lifecycle().saves().startAutosave(turn);
  // The autosave has to register its timer before time moves; advancing earlier would start its
  // wait from a later moment and the tick at 30 s would not come.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // 29 s and then 1 s reach the 30 s tick from just below it.
  clock.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(fs::exists(dir.Path() / "s.jsonl")) << "a tick not yet due never saves";
  clock.Advance(std::chrono::seconds(1));
  // The fake clock only makes the tick due; the save may finish a little later, so the file is
  // polled for in real time.
  EXPECT_TRUE(Eventually([&] { return fs::exists(dir.Path() / "s.jsonl"); }));
  // Finishing the turn is what ends the autosave, so it comes before the wait for it.
  rig.c->Turns().FinishTurn();
  rig.c->Lifecycle().saves().waitAutosaves();
}

}  // namespace
}  // namespace qm::control
