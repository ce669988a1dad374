// The session lifecycle alone: real transcripts in a temporary folder, a fake
// executor, and one fake serving as the lifecycle's views that records what
// its parts ask of the rest of the session.
#include "control/session/session_lifecycle.h"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/state/fakes_test.h"
#include "control/state/session_hooks.h"
#include "store/load.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One object plays all three views, so the calls list keeps a single order across them.
class fakeLifecycleSession : public sessionFollowers, public sessionSurroundings, public sessionTaskHost {
 public:
  // The core's gate and turn count, which the lifecycle reads under the core's lock.
  explicit fakeLifecycleSession(SessionCore& core) : gate(core.gateLocked()), turns(core.turnCountLocked()) {
    // The core gets the cancel function of a live context, so a test can tell from turn.first
    // whether the lifecycle cancelled the turn.
    core.turnCancelLocked() = turn.second;
  }
  // A reference into the core: setting a gate flag through the view changes the very state the
  // lifecycle reads.
  turnGate& gate;
  int64_t& turns;
  std::pair<Context, CancelFunc> turn = WithCancel(Background());
  std::string prompt = "you are a test";
  std::vector<std::string> calls;  // what the lifecycle asked, in order
  mutable std::vector<std::string> notices;
  std::vector<std::string> hookBlocks;

  // Work runs inline on the caller's stack, so its effects are there when the lifecycle call
  // returns and no test has to wait for a thread.
  bool go(std::function<void()> work) override {
    calls.push_back("go");
    work();
    return true;
  }
  // The long-running work is dropped and only its follow-up runs, at once, so no background loop
  // outlives a test.
  bool goWhileAlive(const Context&, std::function<void(const Context&)>, std::function<void()> after) override {
    after();
    return true;
  }
  void closeTasks() override { calls.push_back("closeTasks"); }
  void clearApprovals() override { calls.push_back("clearApprovals"); }
  std::string systemPrompt() const override { return prompt; }
  // With a null dispatcher the extension phases return at once, which keeps them out of these
  // tests.
  std::shared_ptr<extension::dispatch::Dispatcher> extensions() const override { return nullptr; }
  void extensionWarn(std::string_view, const Error&) const override {}
  void notice(event::Level, std::string text, std::string, std::string) const override {
    notices.push_back(std::move(text));
  }
  void enqueueHookContexts(const std::vector<std::string>& blocks) override {
    hookBlocks.insert(hookBlocks.end(), blocks.begin(), blocks.end());
  }
  void trustProjectHooks(const Context&) override { calls.push_back("trustHooks"); }
  void pauseInbox() override { calls.push_back("pauseInbox"); }
  void rebindInbox() override { calls.push_back("rebindInbox"); }
  void dispatchInbox() override { calls.push_back("dispatchInbox"); }
  void clearGoal() override { calls.push_back("clearGoal"); }
  void restoreGoal(std::string_view path) override { calls.push_back("restoreGoal " + std::string(path)); }
  void restoreTerminalGoalTodos(std::string_view) override {}
  void loadRecovery(std::string_view path) override { calls.push_back("loadRecovery " + std::string(path)); }
  void carryRecovery(std::string_view) override {}
  void flushRecovery(std::string_view path) override { calls.push_back("flushRecovery " + std::string(path)); }
  void rebindCheckpoints(std::string_view path) override { calls.push_back("checkpoints " + std::string(path)); }
  void recoverCheckpointTransactions() override { calls.push_back("recoverTransactions"); }
  void recoverInFlight(std::string_view path) override { calls.push_back("recoverInFlight " + std::string(path)); }
  void transplantInFlight(std::string_view from, std::string_view to) override {
    calls.push_back("transplant " + std::string(from) + " " + std::string(to));
  }

  // Matches the whole recorded string, path included, but says nothing about order or how often
  // the call was made.
  bool asked(std::string_view call) const { return std::ranges::find(calls, call) != calls.end(); }
};

class countingHooks : public HookRunner {
 public:
  Verdict PermissionRequest(const Context&, std::string_view, std::string_view, std::string_view) override {
    return Verdict::None;
  }
  void Notification(const Context&, std::string_view, std::string_view) override {}
  // The returned block is a marker that tests look for in hookBlocks, which shows that it
  // travelled from the hook to the session's queue.
  std::vector<std::string> SessionStart(const Context&, std::string_view source) override {
    starts.emplace_back(source);
    return {"hook block"};
  }
  void SessionEnd(const Context&, std::string_view reason) override { ends.emplace_back(reason); }
  std::vector<std::string> starts;
  std::vector<std::string> ends;
};

provider::Message msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Members are destroyed in reverse order, so the lifecycle goes first, while the core, the
// executor, the hooks and the folder it uses still exist. The view pointer owns nothing: the fake
// lives on through the views handed to the lifecycle.
struct lifecycleRig {
  testing::TempDir dir;
  SessionCore core{nullptr};
  fakeLifecycleSession* view = nullptr;
  std::shared_ptr<testfakes::FakeExecutor> exec = std::make_shared<testfakes::FakeExecutor>();
  std::shared_ptr<countingHooks> hooks = std::make_shared<countingHooks>();
  int cleanups = 0;
  std::unique_ptr<SessionLifecycle> life;

  // path: the session the lifecycle starts on, relative to its folder; "" for none.
  explicit lifecycleRig(std::string path = "first.jsonl") {
    auto v = std::make_shared<fakeLifecycleSession>(core);
    view = v.get();
    SessionLifecycleOptions o;
    o.Executor = exec;
    o.Hooks = hooks;
    // The callback holds this rig's address, so a rig must stay where it was built.
    o.Cleanup = [this] { ++cleanups; };
    o.SessionDir = dir.Path();
    // Joining with an absolute path yields that path alone, so a rig given another rig's file
    // opens that very file and not one in its own folder.
    o.SessionPath = path.empty() ? "" : (fs::path(dir.Path()) / path).string();
    o.Label = "test";
    life = std::make_unique<SessionLifecycle>(std::move(o), lifecycleViews{v, v, v}, core);
    life->construct();
  }
  // Runs before any member is destroyed, so the cleanup callback still finds its counter. In a
  // test that has closed already, this is one more harmless repeat.
  ~lifecycleRig() { life->teardown().Close(); }

  // The executor's conversation: the system prompt, then one exchange.
  void talk(std::string_view user) {
    auto s = exec->Session();
    // The prompt is added only once, so the first call leaves three messages and each later one
    // adds two.
    if (!s->HasSystemMessage()) s->Add(msg("system", view->prompt));
    s->Add(msg("user", std::string(user)));
    s->Add(msg("assistant", "ok"));
  }
};

std::vector<std::string> savedContents(const std::string& path) {
  auto loaded = store::LoadSession(path);
  std::vector<std::string> out;
  // A failed load and a null session both give an empty list, so a missing transcript shows up as
  // a mismatch in the caller's expectation.
  if (!loaded || !*loaded) return out;
  for (const auto& m : (*loaded)->Snapshot()) out.push_back(m.Content);
  return out;
}

TEST(SessionLifecycleTest, ASaveThatCannotHappenIsReported) {
  struct tc {
    const char* name;
    std::string path;     // the session path, relative to the folder; "" for none
    std::string prompt;   // the system prompt a prompt-less conversation gets
    bool withSystem;      // the conversation holds its system message
    std::string wantErr;  // a fragment of the error
  };
  // Three separate causes: nowhere to write, a conversation that cannot be given a system message,
  // and a file system that refuses the path.
  const std::vector<tc> cases = {
      {"no session path", "", "p", true, "no session path"},
      {"no system message and no prompt to restore", "s.jsonl", "", false, "no system message"},
      {"the folder is a file", "blocker/s.jsonl", "p", true, ""},
  };
  for (const auto& c : cases) {
    lifecycleRig rig(c.path);
    // A regular file now stands where the session's folder would have to be, so "blocker/s.jsonl"
    // cannot be created.
    if (c.path.starts_with("blocker/")) std::ofstream(fs::path(rig.dir.Path()) / "blocker") << "a file";
    // Set before the save, which is when a missing system message would be filled from this
    // prompt.
    rig.view->prompt = c.prompt;
    auto s = rig.exec->Session();
    if (c.withSystem) s->Add(msg("system", "p"));
    s->Add(msg("user", "hello"));
    auto [saved, err] = rig.life->saves().snapshotWithDurability(SaveKind::plain);
    EXPECT_FALSE(saved) << c.name;
    ASSERT_TRUE(err) << c.name;
    // The blocked folder's error text comes from the platform, so for that case any error will do.
    if (!c.wantErr.empty()) {
      EXPECT_THAT(err.Message(), HasSubstr(c.wantErr)) << c.name;
    }
    EXPECT_TRUE(rig.life->saves().Snapshot()) << c.name << ": the plain save reports it too";
  }
}

TEST(SessionLifecycleTest, ASaveRestoresAMissingSystemPromptAndWritesTheTranscript) {
  lifecycleRig rig;
  // Only a user message is added, so the system prompt in the file must come from the save, and it
  // must come first.
  rig.exec->Session()->Add(msg("user", "hello"));
  // An Error is true when it holds a failure, so a false one means the save succeeded.
  ASSERT_FALSE(rig.life->saves().Snapshot());
  EXPECT_THAT(savedContents(rig.life->place().path()), ElementsAre("you are a test", "hello"));
  // Nothing new: the activity save skips the write.
  auto [saved, err] = rig.life->saves().snapshotActivityIfChanged(rig.life->saves().messageCount());
  // The result is true although nothing was written: an unchanged transcript counts as saved.
  EXPECT_TRUE(saved);
  EXPECT_FALSE(err);
}

TEST(SessionLifecycleTest, SessionChangesAreRefusedWhileATurnRunsOrAnotherChangeIsUnderWay) {
  struct tc {
    const char* name;
    turnGate gate;
    // A plain function pointer is enough because the lambdas below capture nothing.
    Error (*change)(SessionLifecycle&);
    std::string wantErr;
  };
  auto newSession = [](SessionLifecycle& l) { return l.switching().NewSession(); };
  auto clearSession = [](SessionLifecycle& l) { return l.switching().ClearSession(); };
  // The path is relative and the session empty, which does no harm as the change is refused before
  // either is taken up.
  auto resume = [](SessionLifecycle& l) { return l.switching().Resume(std::make_shared<agent::Session>(), "other.jsonl"); };
  // A running and a finishing turn give the same error for a new session, a change under way gives
  // another, and clearing has wording of its own.
  const std::vector<tc> cases = {
      {"new while running", {.running = true}, newSession, ErrTurnRunning.Message()},
      {"new while finishing", {.finishing = true}, newSession, ErrTurnRunning.Message()},
      {"new while rotating", {.rotating = true}, newSession, ErrSessionChangeInProgress.Message()},
      {"clear while running", {.running = true}, clearSession, "cannot clear while a turn is running"},
      {"resume while running", {.running = true}, resume, ErrTurnRunning.Message()},
  };
  for (const auto& c : cases) {
    lifecycleRig rig;
    rig.talk("keep me");
    const std::string before = rig.life->place().path();
    rig.view->gate = c.gate;
    // Building the rig may already have recorded calls; clearing them makes the emptiness check
    // below speak only of the refused change.
    rig.view->calls.clear();
    Error err = c.change(*rig.life);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.wantErr) << c.name;
    EXPECT_EQ(rig.life->place().path(), before) << c.name;
    // Matters most in the rotating case: a refused change must not release a guard that another
    // change holds.
    EXPECT_EQ(rig.view->gate.rotating, c.gate.rotating) << c.name << ": the guard is left as it was";
    EXPECT_THAT(rig.view->calls, ::testing::IsEmpty()) << c.name << ": nothing else was touched";
    EXPECT_THAT(rig.hooks->ends, ::testing::IsEmpty()) << c.name;
    // The three are the system prompt, the user's line and the reply from talk(), so the
    // conversation was not swapped.
    EXPECT_EQ(rig.exec->Session()->Len(), 3u) << c.name;
  }
}

TEST(SessionLifecycleTest, NewSessionSavesTheOldOneAndStartsAFreshFile) {
  lifecycleRig rig;
  rig.talk("first");
  // Taken before the change, since afterwards the place only knows the fresh path.
  const std::string old = rig.life->place().path();
  ASSERT_FALSE(rig.life->switching().NewSession());
  const std::string fresh = rig.life->place().path();
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fs::path(fresh).parent_path(), fs::path(rig.dir.Path()));
  EXPECT_EQ(rig.life->place().GuardianPath(), guardianPathFor(fresh));
  EXPECT_THAT(savedContents(old), ElementsAre("you are a test", "first", "ok"));
  // The fresh conversation starts with the system prompt alone; the earlier exchange exists only
  // in the old file.
  EXPECT_THAT(rig.exec->Session()->Snapshot(), ElementsAre(::testing::Field(&provider::Message::Content, "you are a test")));
  EXPECT_FALSE(rig.view->gate.rotating);
  EXPECT_TRUE(rig.view->asked("pauseInbox"));
  EXPECT_TRUE(rig.view->asked("checkpoints " + fresh));
  EXPECT_TRUE(rig.view->asked("clearGoal"));
  // Checks the last call, not just its presence: dispatching while the change is still going on
  // would let input in too early.
  EXPECT_EQ(rig.view->calls.back(), "dispatchInbox") << "the guard's end lets the inbox go on";
  // A new session reports the reason "clear" to both hooks, the end of the old session and the
  // start of the new.
  EXPECT_THAT(rig.hooks->ends, ElementsAre("clear"));
  EXPECT_THAT(rig.hooks->starts, ElementsAre("clear"));
  EXPECT_THAT(rig.view->hookBlocks, ElementsAre("hook block"));
  EXPECT_TRUE(rig.life->place().StartedOnce());
}

TEST(SessionLifecycleTest, ResumeMovesToTheSessionAndTellsTheRestOfTheController) {
  lifecycleRig rig;
  const std::string other = (fs::path(rig.dir.Path()) / "other.jsonl").string();
  auto session = std::make_shared<agent::Session>(std::vector{msg("system", "p"), msg("user", "earlier")});
  std::vector<std::string> told;
  // Registered before the resume on purpose: the exact match on one path further down also proves
  // that the resume itself did not call this listener.
  rig.life->place().SetOnSessionPathChanged([&](std::string_view p) { told.emplace_back(p); });
  rig.view->calls.clear();
  ASSERT_FALSE(rig.life->switching().Resume(session, other));
  EXPECT_EQ(rig.life->place().path(), other);
  EXPECT_EQ(rig.life->place().GuardianPath(), guardianPathFor(other));
  // Compares pointers, so the executor must hold the very session passed in and not a copy.
  EXPECT_EQ(rig.exec->Session(), session);
  const std::vector<std::string> followed = {"checkpoints " + other,   "restoreGoal " + other,
                                             "loadRecovery " + other,  "recoverTransactions",
                                             "recoverInFlight " + other, "rebindInbox"};
  // Extra calls and a different order are accepted; only a missing follower fails.
  EXPECT_THAT(rig.view->calls, ::testing::IsSupersetOf(followed));
  EXPECT_FALSE(rig.view->gate.rotating);

  // A path change of its own (not a fresh one) is told to whoever follows the path.
  const std::string third = (fs::path(rig.dir.Path()) / "third.jsonl").string();
  rig.life->switching().setSessionPath(third, false);
  EXPECT_THAT(told, ElementsAre(third));
  EXPECT_EQ(rig.life->place().path(), third);
}

TEST(SessionLifecycleTest, CloseRunsOnceAndStopsARunningTurn) {
  lifecycleRig rig;
  rig.life->switching().maybeSessionStart(Background());
  // The first start of a session carries an empty source, unlike the "clear" of a new one.
  EXPECT_THAT(rig.hooks->starts, ElementsAre(""));
  rig.life->switching().maybeSessionStart(Background());
  EXPECT_EQ(rig.hooks->starts.size(), 1u) << "the session-start hook runs once";
  {
    // The flag is set under the core's lock, and the block lets go of it before Close, which needs
    // the gate as well.
    auto lock = rig.core.lock();
    rig.view->gate.running = true;
  }
  rig.life->teardown().Close();
  // The second call must add nothing, so one end hook and one cleanup are expected below.
  rig.life->teardown().Close();
  EXPECT_TRUE(rig.view->turn.first.Done()) << "the running turn is cancelled";
  EXPECT_TRUE(rig.view->gate.closed);
  EXPECT_TRUE(rig.view->gate.canceling);
  EXPECT_THAT(rig.view->calls, ::testing::IsSupersetOf(std::vector<std::string>{"clearApprovals", "closeTasks"}));
  EXPECT_THAT(rig.hooks->ends, ElementsAre("other"));
  EXPECT_EQ(rig.cleanups, 1);
}

TEST(SessionLifecycleTest, InheritingKeepsTheStartedFlagAndTheHigherTurnCount) {
  lifecycleRig old;
  lifecycleRig fresh;
  old.life->switching().maybeSessionStart(Background());
  // Each rig has its own core, so the two counts are separate until the inheritance: 7 against 2
  // gives 7, then 1 against 7 leaves 7.
  old.view->turns = 7;
  fresh.view->turns = 2;
  fresh.life->place().InheritFrom(old.life->place());
  EXPECT_TRUE(fresh.life->place().StartedOnce());
  EXPECT_EQ(fresh.view->turns, 7);
  old.view->turns = 1;
  fresh.life->place().InheritFrom(old.life->place());
  EXPECT_EQ(fresh.view->turns, 7) << "a lower count never lowers this one";
}

TEST(SessionLifecycleTest, AConflictingWriterForksARecoveryBranchAndTellsTheLeaseHolder) {
  lifecycleRig first;
  first.talk("one");
  // Puts a transcript on disk first, so that the next writer finds content it does not know.
  ASSERT_FALSE(first.life->saves().Snapshot());
  const std::string path = first.life->place().path();

  // Another writer of the same file that never saw the first one's transcript.
  lifecycleRig second(path);
  second.talk("two");
  std::vector<SessionRecoveryInfo> told;
  // Returning an empty error accepts the branch; the third rig below returns a real one instead.
  second.life->place().SetOnSessionRecovered([&](const SessionRecoveryInfo& info) {
    told.push_back(info);
    return Error();
  });
  // The save succeeds in spite of the conflict because the transcript went to the recovery file,
  // and the place moved there with it.
  ASSERT_FALSE(second.life->saves().Snapshot());
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].OriginalPath, path);
  EXPECT_EQ(second.life->place().path(), told[0].RecoveryPath);
  EXPECT_NE(told[0].RecoveryPath, path);
  EXPECT_THAT(savedContents(told[0].RecoveryPath), ElementsAre("you are a test", "two", "ok"));
  EXPECT_THAT(savedContents(path), ElementsAre("you are a test", "one", "ok")) << "the other writer's file stays";
  // In-flight state has to follow the session from the old path to the recovery path.
  EXPECT_TRUE(second.view->asked("transplant " + path + " " + told[0].RecoveryPath));

  // A lease holder that refuses the branch makes the save fail, loudly.
  lifecycleRig third(path);
  third.talk("three");
  third.life->place().SetOnSessionRecovered([](const SessionRecoveryInfo&) { return Error::New("lease held elsewhere"); });
  Error err = third.life->saves().Snapshot();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("lease held elsewhere"));
  // After the refusal the place must still name the original file, not a branch nobody holds a
  // lease for.
  EXPECT_EQ(third.life->place().path(), path);
}

}  // namespace
}  // namespace qm::control
