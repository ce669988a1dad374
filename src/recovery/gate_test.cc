/*
 * Exercises the gate through its public calls against a scripted reviewer, a prompt emitter and an
 * in-memory or on-disk state writer. Each test feeds failed or passing results with ObserveResult,
 * proposes calls with BeforeMutation, then checks the decision, the metrics and the snapshots. A
 * proposal that needs the user blocks its thread until Resolve, a cancel, a mode change, a new
 * episode or a restore ends the wait, so those run on threads of their own. State and counters
 * build up within a test, so its steps depend on their order.
 */
#include "recovery/gate.h"

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace qm::recovery {
namespace {

using agent::RecoveryObservation;
using agent::RecoveryProposal;
using namespace std::chrono_literals;

// Just the opening of the general guidance, compared with starts_with, so its later wording can
// change freely. A timeout gets guidance with a different opening.
constexpr std::string_view kGeneralGuidance = "A tool failed. Use read-only diagnosis as needed, ";

// The "verifies" key is present only for a verification, so the same command as a build and as a
// verification has different arguments.
std::string bashArgs(std::string_view command, bool verifies) {
  nlohmann::json a = {{"command", command}};
  if (verifies) a["verifies"] = "the tests";
  return a.dump();
}

RecoveryObservation bashFailed(std::string_view command, bool verification, std::string task = "") {
  RecoveryObservation o;
  o.TaskID = std::move(task);
  o.Tool = "bash";
  o.Args = bashArgs(command, verification);
  o.Subject = std::string(command);
  o.Mutates = !verification;
  o.Verification = verification;
  o.ErrSummary = "exit status 1";
  o.Output = "FAIL";
  return o;
}

// Takes a copy, so the failed observation it is built from stays usable. Output keeps "FAIL",
// which means a pass has to be recognised by Success and not by the output text.
RecoveryObservation succeeded(RecoveryObservation o) {
  o.Success = true;
  o.ErrSummary.clear();
  return o;
}

// Fills Tool, Args and Subject exactly as bashFailed does. Proposing the command and flag of an
// observed failure therefore gives a repeat of that operation, and changing the command gives a
// different one.
RecoveryProposal bashProposal(std::string_view command, bool verification, std::string task = "") {
  RecoveryProposal p;
  p.TaskID = std::move(task);
  p.Tool = "bash";
  p.Args = bashArgs(command, verification);
  p.Subject = std::string(command);
  p.Preview = std::string(command);
  p.Mutates = !verification;
  p.Verification = verification;
  return p;
}

// Sets both PlanTransition and Mutates, with a different plan before and after. No failure has to
// be recorded first: the plan change alone is enough to need a reviewer or the user.
RecoveryProposal planProposal(std::string task = "") {
  RecoveryProposal p;
  p.TaskID = std::move(task);
  p.Tool = "todo_write";
  p.Args = R"({"todos":[{"content":"rewrite in rust"}]})";
  p.Subject = "Update the active execution plan";
  p.Preview = "1. rewrite in rust";
  p.PlanTransition = true;
  p.Mutates = true;
  p.PlanBefore = "1. fix the bug";
  p.PlanAfter = "1. rewrite in rust";
  return p;
}

// Hands out queued verdicts first in, first out. The lock is needed because Review can run on a
// thread that a test started for BeforeMutation.
class scriptedReviewer : public Reviewer {
 public:
  Result<ReviewVerdict> Review(const Context&, const FailureEvent* failure, const std::vector<std::string>&,
                               const agent::RecoveryProposal&, std::string_view) override {
    std::lock_guard l(mu);
    ++calls;
    sawFailure = failure != nullptr;
    // An empty queue stands for a reviewer outage. The call has been counted by then, so calls
    // includes failed reviews too.
    if (answers.empty()) return Fail(Error::New("reviewer down"));
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  void Answer(std::string outcome, std::string kind, std::string why = "") {
    std::lock_guard l(mu);
    answers.push_back(ReviewVerdict{std::move(outcome), std::move(kind), std::move(why), "", "", ""});
  }
  std::mutex mu;
  std::deque<Result<ReviewVerdict>> answers;
  int calls = 0;
  bool sawFailure = false;
};

// A gate with a settable mode, a reviewer, and a prompt emitter that binds
// ids as the controller does.
struct Rig {
  // The callbacks capture this, so a Rig has to stay where it was built. They read mode, key and
  // emitError at call time, which lets a test change these after the gate exists.
  explicit Rig(bool with_reviewer = true, bool with_emitter = true) {
    reviewer = std::make_shared<scriptedReviewer>();
    Options o;
    o.Mode = [this] {
      std::lock_guard l(mu);
      return mode;
    };
    if (with_reviewer) o.Reviewer = reviewer;
    if (with_emitter) {
      o.EmitPrompt = [this](const Context&, std::string_view task, const FailureEvent*,
                            const PendingProposal& p) -> Result<std::string> {
        std::string id;
        {
          std::lock_guard l(mu);
          // Checked before an id is taken, so a failed prompt uses up no number and binds no
          // approval.
          if (!emitError.empty()) return Fail(Error::New(emitError));
          id = std::to_string(++nextID);
        }
        // Bound before the prompt is seen: a test that waits for it then
        // finds its approval.
        gate->BindApprovalID(task, id);
        {
          std::lock_guard l(mu);
          prompts.emplace_back(id, p);
        }
        cv.notify_all();
        return id;
      };
    }
    o.PersistenceKey = [this] {
      std::lock_guard l(mu);
      return key;
    };
    o.Persist = [this](std::string_view k, const TaskStates& t) {
      // Sleeps before taking mu. Otherwise a slow write would also hold up the Mode and
      // PersistenceKey callbacks, which need the same mutex.
      if (auto d = slowPersist.load(); d > 0ms) std::this_thread::sleep_for(d);
      std::lock_guard l(mu);
      ++writes;
      lastWrite[std::string(k)] = t;
      // dir only switches the file write on; the path comes from the key, so a test that wants a
      // file has to set both.
      if (!dir.empty()) (void)SaveSnapshot(std::string(k), t);
    };
    gate = NewGate(std::move(o));
  }
  // Stores the mode before telling the gate, so a Mode callback made during OnModeChange reads the
  // new value. The lock is released first, because that callback would lock mu again on the same
  // thread and deadlock.
  void SetMode(std::string m) {
    {
      std::lock_guard l(mu);
      mode = m;
    }
    gate->OnModeChange(m);
  }
  // Waits until n prompts were emitted; the id of the nth.
  std::string WaitPrompt(size_t n) {
    // Gives up after 10 s and returns "", so a missing prompt does not hang the wait itself. The
    // nth prompt need not have id n: with two emitters running, one can take id 1 and the other
    // still append id 2 first. Use the returned id or the stored pair, not the count.
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return prompts.size() >= n; });
    return prompts.size() >= n ? prompts[n - 1].first : "";
  }
  std::mutex mu;
  std::condition_variable cv;
  std::string mode = "auto";
  std::string key = "sess.jsonl";
  std::string dir;
  std::string emitError;
  int nextID = 0;
  int writes = 0;
  // Atomic because Persist reads it without mu while the test thread may be changing it.
  std::atomic<std::chrono::milliseconds> slowPersist{0ms};
  std::vector<std::pair<std::string, PendingProposal>> prompts;
  std::map<std::string, TaskStates> lastWrite;
  std::shared_ptr<scriptedReviewer> reviewer;
  // Declared last, so it is released first: a background write that is still running during
  // teardown uses the mutex, the map and the other members above.
  std::shared_ptr<AutoGuard> gate;
};

TEST(AutoGuardObserve, FailuresGuidanceAndNotes) {
  Rig rig;
  rig.gate->OnModeChange("auto");
  // Only "auto" records anything.
  rig.SetMode("ask");
  EXPECT_EQ(rig.gate->ObserveResult(Background(), bashFailed("make", false)), "");
  auto askDecision = rig.gate->BeforeMutation(Background(), bashProposal("make", false)).first;
  EXPECT_TRUE(askDecision.Allow);
  EXPECT_TRUE(rig.gate->Snapshot().empty());
  rig.SetMode("auto");

  // Guidance once per episode; a blocked call or a cancelled one records nothing.
  auto blocked = bashFailed("make", false);
  blocked.Blocked = true;
  EXPECT_EQ(rig.gate->ObserveResult(Background(), blocked), "");
  EXPECT_TRUE(rig.gate->ObserveResult(Background(), bashFailed("make", false)).starts_with(kGeneralGuidance));
  EXPECT_EQ(rig.gate->ObserveResult(Background(), bashFailed("make lint", false)), "");
  // Two events: "make" and "make lint". The failure seen in mode "ask" and the blocked call are
  // not counted.
  EXPECT_EQ(rig.gate->GetMetrics().FailureEvents, 2);
  // ObserveResult leaves its write to the background, so lastWrite can be read only after this
  // flush.
  rig.gate->FlushPersistence("sess.jsonl");
  {
    std::lock_guard l(rig.mu);
    ASSERT_TRUE(rig.lastWrite["sess.jsonl"].contains("root"));
    EXPECT_EQ(rig.lastWrite["sess.jsonl"]["root"].LastFailure->Subject, "make lint");
  }
  // A diagnostic read adds one note, once.
  RecoveryObservation read;
  read.Tool = "read_file";
  read.Args = R"({"path":"Makefile"})";
  read.Subject = "Makefile";
  read.ReadOnly = true;
  read.Success = true;
  read.Output = "all: build\n";
  rig.gate->ObserveResult(Background(), read);
  rig.gate->ObserveResult(Background(), read);
  auto snap = rig.gate->Snapshot();
  ASSERT_TRUE(snap["root"].Failure);
  // A note is built from tool, subject and output, with the trailing newline removed: "all:
  // build\n" ends up as "read_file (Makefile): all: build".
  EXPECT_EQ(snap["root"].Failure->DiagnosisNotes, (std::vector<std::string>{"read_file (Makefile): all: build"}));
  EXPECT_TRUE(snap["root"].TailInjected);
  EXPECT_EQ(snap["root"].Phase, "diagnosing");

  // A passing verification clears the task; the next failure guides again.
  rig.gate->ObserveResult(Background(), succeeded(bashFailed("make test", true)));
  EXPECT_TRUE(rig.gate->Snapshot().empty());
  auto slow = bashFailed("make", false);
  // The error text alone selects the timeout guidance; the tool and command are the same as
  // before.
  slow.ErrSummary = "context deadline exceeded";
  EXPECT_TRUE(rig.gate->ObserveResult(Background(), slow).starts_with("The tool timed out"));

  // A result of an older generation is ignored and counted; generation 0 never is.
  const uint64_t old = rig.gate->Generation();
  rig.gate->BeginEpisode();
  // A task id not used before, so the check below can tell that an ignored result creates no entry
  // for its task.
  auto stale = bashFailed("make", false, "t1");
  stale.Generation = old;
  EXPECT_EQ(rig.gate->ObserveResult(Background(), stale), "");
  EXPECT_EQ(rig.gate->GetMetrics().StaleObservationsIgnored, 1);
  EXPECT_FALSE(rig.gate->Snapshot().contains("t1"));
  stale.Generation = 0;
  EXPECT_FALSE(rig.gate->ObserveResult(Background(), stale).empty());

  // Counts stop at 255.
  for (int i = 0; i < 300; ++i) rig.gate->ObserveResult(Background(), bashFailed("make", false, "t2"));
  EXPECT_EQ(rig.gate->Snapshot()["t2"].ConsecutiveFails, 255);
}

TEST(AutoGuardDecide, SafeRetryRepeatsAndReview) {
  Rig rig;
  rig.gate->OnModeChange("auto");
  // A failed verification may be retried once without review.
  rig.gate->ObserveResult(Background(), bashFailed("go test ./...", true));
  // The doubled space is deliberate: the text differs from the failed command, yet it still has to
  // count as its retry, so operations cannot be compared by raw arguments.
  auto retry = rig.gate->BeforeMutation(Background(), bashProposal("go test  ./...", true));
  EXPECT_TRUE(retry.first.Allow);
  // The decision carries the generation it was made in. A result reported with an older one is
  // dropped by ObserveResult.
  EXPECT_EQ(retry.first.Generation, rig.gate->Generation());
  EXPECT_EQ(rig.gate->GetMetrics().RuleContinues, 1);
  EXPECT_EQ(rig.reviewer->calls, 0);
  // It failed again: that failure brings a retry of its own.
  rig.gate->ObserveResult(Background(), bashFailed("go test ./...", true));
  EXPECT_TRUE(rig.gate->BeforeMutation(Background(), bashProposal("go test ./...", true)).first.Allow);
  EXPECT_EQ(rig.reviewer->calls, 0);
  // The retry was blocked by the permission check: no new failure, so the next one is reviewed.
  auto denied = bashFailed("go test ./...", true);
  denied.Blocked = true;
  rig.gate->ObserveResult(Background(), denied);
  rig.reviewer->Answer("continue", "same_strategy");
  EXPECT_TRUE(rig.gate->BeforeMutation(Background(), bashProposal("go test ./...", true)).first.Allow);
  EXPECT_EQ(rig.reviewer->calls, 1);
  EXPECT_TRUE(rig.reviewer->sawFailure);
  EXPECT_EQ(rig.gate->GetMetrics().ReviewContinues, 1);

  // A failed build repeated goes to review; another command does not.
  rig.gate->BeginEpisode();
  rig.gate->ObserveResult(Background(), bashFailed("make build", false));
  EXPECT_TRUE(rig.gate->BeforeMutation(Background(), bashProposal("make clean", false)).first.Allow);
  EXPECT_EQ(rig.reviewer->calls, 1);

  struct verdictCase {
    std::string outcome, kind, why;
    bool allow;
    std::string message;
  };
  // A "continue" passes only with an accepted kind: "risk" is blocked although the outcome says go
  // on. Outcome and kind are trimmed and compared without case, so " CONTINUE " with " Scope " is
  // allowed. An empty reason is replaced by a default sentence in the message.
  const verdictCase cases[] = {
      {"continue", "risk", "rm -rf is risky", false,
       "blocked: Auto plan reviewer could not accept this transition: rm -rf is risky. Continue the current plan, "
       "propose a task-aligned plan, or ask the user about a genuine product choice."},
      {" CONTINUE ", " Scope ", "", true, ""},
      {"uncertain", "", "", false,
       "blocked: Auto plan reviewer could not accept this transition: Auto cannot establish how this proposal "
       "relates to the active task and plan.. Continue the current plan, propose a task-aligned plan, or ask the "
       "user about a genuine product choice."},
      {"confirm", "scope", "a user choice", false,
       "blocked: Auto plan reviewer could not accept this transition: a user choice. Continue the current plan, "
       "propose a task-aligned plan, or ask the user about a genuine product choice."},
  };
  for (const auto& c : cases) {
    rig.reviewer->Answer(c.outcome, c.kind, c.why);
    auto [d, err] = rig.gate->BeforeMutation(Background(), bashProposal("make build", false));
    // A refusal is an ordinary decision, not an error, so err stays empty for blocked cases too.
    EXPECT_FALSE(err) << c.outcome;
    EXPECT_EQ(d.Allow, c.allow) << c.outcome << "/" << c.kind;
    EXPECT_EQ(d.Message, c.message) << c.outcome << "/" << c.kind;
  }
  // A block leaves a note on the failure; confirm of a repeat never prompts.
  EXPECT_EQ(rig.gate->Snapshot()["root"].Failure->DiagnosisNotes.size(), 3u);
  EXPECT_TRUE(rig.prompts.empty());

  // A reviewer error is "unavailable": counted, never an allow of a plan change.
  auto down = rig.gate->BeforeMutation(Background(), bashProposal("make build", false));
  EXPECT_TRUE(down.first.Allow);
  EXPECT_EQ(rig.gate->GetMetrics().ReviewErrors, 1);
  std::promise<std::pair<agent::RecoveryDecision, Error>> plan;
  // Needs its own thread: BeforeMutation does not return until the prompt is answered, and this
  // thread has to answer it.
  std::jthread t([&] { plan.set_value(rig.gate->BeforeMutation(Background(), planProposal())); });
  const std::string id = rig.WaitPrompt(1);
  ASSERT_EQ(id, "1");
  EXPECT_EQ(rig.prompts[0].second.Rationale,
            "The active execution plan changed, but the independent plan reviewer is unavailable.");
  EXPECT_EQ(rig.prompts[0].second.Failure, "exit status 1");
  ASSERT_TRUE(rig.gate->Resolve(id, "continue", ""));
  auto answered = plan.get_future().get();
  EXPECT_TRUE(answered.first.Allow);
  // Continuing a plan prompt grants the replacement of the plan as well as the call itself.
  EXPECT_TRUE(answered.first.AuthorizePlanReplacement);
  EXPECT_EQ(rig.gate->GetMetrics().HumanContinues, 1);
}

TEST(AutoGuardPrompts, HeadlessAndNoReviewer) {
  Rig headless(false, false);
  // Recorded although OnModeChange was not called on this gate: the Mode callback is enough to
  // make it active.
  headless.gate->ObserveResult(Background(), bashFailed("make", false));
  auto [d, err] = headless.gate->BeforeMutation(Background(), planProposal());
  EXPECT_FALSE(err);
  EXPECT_TRUE(d.Blocked);
  EXPECT_EQ(d.Message,
            "blocked: Auto Guard requires human confirmation, but this environment has no decision channel.\n"
            "Failure: exit status 1\nProposed: Update the active execution plan\nWhy confirm: The active execution "
            "plan changed and needs your choice because no independent plan reviewer is configured.");
  EXPECT_EQ(headless.gate->GetMetrics().HumanPrompts, 0);
  // Without a reviewer a repeat runs by rule.
  auto repeat = headless.gate->BeforeMutation(Background(), bashProposal("make", false));
  EXPECT_TRUE(repeat.first.Allow);
  EXPECT_EQ(headless.gate->GetMetrics().RuleContinues, 1);

  Rig failing(false, true);
  failing.emitError = "window gone";
  auto [f, ferr] = failing.gate->BeforeMutation(Background(), planProposal());
  EXPECT_EQ(f.Message, "blocked: Auto Guard prompt failed: window gone");
  // A prompt that cannot be shown gives both a blocked decision and an error, unlike the headless
  // case above, which only blocks.
  ASSERT_TRUE(ferr);
  EXPECT_FALSE(failing.gate->HasApproval("1"));
}

TEST(AutoGuardPrompts, AnswersCancellationAndEpisodes) {
  Rig rig(false, true);
  // The first report only sets the mode to compare with. It is not a reset, which is why
  // ModeResets is 1 after the change to "ask" below.
  rig.gate->OnModeChange("auto");
  auto ask = [&](RecoveryProposal p, const Context& ctx = Background()) {
    // launch::async is required: a deferred call would not start until get(), so no prompt would
    // appear and WaitPrompt would time out.
    return std::async(std::launch::async, [&rig, p, ctx] { return rig.gate->BeforeMutation(ctx, p); });
  };
  // Two tasks wait at once; the placeholder is never an approval.
  auto a = ask(planProposal("a"));
  auto b = ask(planProposal("b"));
  rig.WaitPrompt(2);
  EXPECT_FALSE(rig.gate->HasApproval("pending:a:1"));
  EXPECT_TRUE(rig.gate->HasApproval("1"));
  EXPECT_TRUE(rig.gate->HasApproval("2"));
  EXPECT_EQ(rig.gate->Snapshot().size(), 0u);  // no failure state: nothing to show
  // Neither rejected action uses up the approval: both ids are still answered successfully below.
  auto bad = rig.gate->Resolve("1", "continue_task", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "recovery approval \"1\" cannot grant similar actions");
  auto bad2 = rig.gate->Resolve("1", "maybe", "");
  ASSERT_FALSE(bad2);
  EXPECT_EQ(bad2.error().Message(), "unknown recovery action \"maybe\"");

  const std::string idA = rig.prompts[0].first;
  ASSERT_TRUE(rig.gate->Resolve(idA, "continue", ""));
  auto second = rig.gate->Resolve(idA, "continue", "");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "unknown recovery approval \"" + idA + "\"");
  // "revise" with blank feedback: the default text, a new episode, and the
  // other task's prompt dismissed with the episode text.
  const uint64_t gen = rig.gate->Generation();
  const std::string idB = rig.prompts[1].first;
  ASSERT_TRUE(rig.gate->Resolve(idB, "revise", " "));
  EXPECT_EQ(rig.gate->Generation(), gen + 1);
  auto ra = a.get().first, rb = b.get().first;
  // Which task got which id is a race; each got its own answer.
  std::set<std::string> messages = {ra.Message, rb.Message};
  EXPECT_TRUE(messages.contains("")) << ra.Message;
  EXPECT_TRUE(messages.contains("blocked: user requested a revised Auto Guard action: " +
                                std::string(kDefaultReviseText)));
  EXPECT_EQ(rig.gate->GetMetrics().HumanRevises, 1);

  // Two prompts of one task each take their own answer.
  auto one = ask(planProposal());
  // Waiting here before starting the second call fixes the order, so prompts[2] belongs to one and
  // prompts[3] to two.
  rig.WaitPrompt(3);
  auto two = ask(planProposal());
  rig.WaitPrompt(4);
  ASSERT_TRUE(rig.gate->Resolve(rig.prompts[3].first, "continue", ""));
  EXPECT_TRUE(two.get().first.Allow);
  ASSERT_EQ(one.wait_for(100ms), std::future_status::timeout);
  // A mode change dismisses it with the episode text and returns its id.
  rig.SetMode("ask");
  auto r1 = one.get().first;
  EXPECT_EQ(r1.Message, "blocked: user requested a revised Auto Guard action: " + std::string(kEpisodeChangedFeedback));
  EXPECT_EQ(rig.gate->GetMetrics().ModeResets, 1);
  rig.SetMode("auto");
  EXPECT_EQ(rig.gate->GetMetrics().ModeResets, 2);
  // Trimmed and compared without case, this is still "auto", so nothing is reset.
  rig.gate->OnModeChange("Auto ");
  EXPECT_EQ(rig.gate->GetMetrics().ModeResets, 2);

  // Cancelling the turn ends the wait and removes the prompt.
  auto [ctx, cancel] = WithCancel(Background());
  auto waiting = ask(planProposal(), ctx);
  const std::string id5 = rig.WaitPrompt(5);
  cancel();
  auto [cd, cerr] = waiting.get();
  EXPECT_EQ(cd.Message, "blocked: Auto Guard confirmation cancelled");
  EXPECT_TRUE(cerr);
  EXPECT_FALSE(rig.gate->HasApproval(id5));

  // A restore (a session switch) answers an open prompt at once.
  auto switched = ask(planProposal());
  const std::string id6 = rig.WaitPrompt(6);
  // Null means there is no saved state to load; open prompts are still dismissed.
  rig.gate->Restore(nullptr);
  EXPECT_EQ(switched.get().first.Message,
            "blocked: user requested a revised Auto Guard action: " + std::string(kEpisodeChangedFeedback));
  EXPECT_FALSE(rig.gate->HasApproval(id6));
}

TEST(AutoGuardState, FileSnapshotsAndRestore) {
  // Declared before the rig so that the directory outlives the gate and any write still running.
  testing::TempDir tmp;
  Rig rig;
  rig.dir = tmp.Path().string();
  rig.key = (tmp.Path() / "s.jsonl").string();
  auto read = [&] {
    std::ifstream in((tmp.Path() / "s.recovery.json").string());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  rig.gate->BeginEpisode();
  // Read without a flush: BeginEpisode has written the file by the time it returns. With no task
  // state the content is an empty object.
  EXPECT_EQ(read(), "{}");

  auto obs = bashFailed("go test ./...", true);
  obs.TaskScopeID = "goal:g1";
  rig.gate->ObserveResult(Background(), obs);
  rig.gate->FlushPersistence(rig.key);
  auto loaded = LoadSnapshot(rig.key);
  ASSERT_TRUE(loaded && loaded->has_value());
  const TaskState& saved = (**loaded).at("root");
  // The saved form differs from the live one: the failure sits in LastFailure with phase "idle",
  // and Failure is empty, whereas Snapshot shows it in Failure.
  EXPECT_EQ(saved.Phase, "idle");
  ASSERT_TRUE(saved.LastFailure);
  EXPECT_EQ(saved.LastFailure->Class, "verification");
  EXPECT_EQ(saved.LastFailure->TaskScopeID, "goal:g1");
  EXPECT_EQ(saved.LastFailure->SafeRetryLeft, 1);
  EXPECT_EQ(saved.LastFailure->RepeatCount, 1);
  EXPECT_FALSE(saved.Failure);

  // A resumed gate has the failure with its safe retry spent.
  Rig resumed;
  resumed.gate->Restore(&**loaded);
  EXPECT_EQ(resumed.gate->GetMetrics().EpisodeRotations, 1);
  auto snap = resumed.gate->Snapshot();
  ASSERT_TRUE(snap["root"].Failure);
  EXPECT_EQ(snap["root"].Failure->SafeRetryLeft, 0);
  EXPECT_EQ(snap["root"].Failure->Class, "verification");
  EXPECT_FALSE(snap["root"].TailInjected);
  resumed.reviewer->Answer("continue", "same_strategy");
  EXPECT_TRUE(resumed.gate->BeforeMutation(Background(), bashProposal("go test ./...", true)).first.Allow);
  // The same verification would have run by rule in the first gate, with its one retry left; here
  // none is left, so the reviewer is asked.
  EXPECT_EQ(resumed.reviewer->calls, 1);

  // Many background writes with a slow writer: the file ends with the newest state.
  rig.slowPersist = 2ms;
  for (int i = 0; i < 1000; ++i) rig.gate->ObserveResult(Background(), bashFailed("step " + std::to_string(i), false));
  rig.gate->FlushPersistence(rig.key);
  auto last = LoadSnapshot(rig.key);
  ASSERT_TRUE(last && last->has_value());
  EXPECT_EQ((**last).at("root").LastFailure->Subject, "step 999");
  {
    std::lock_guard l(rig.mu);
    // Fewer writes than observations shows that queued snapshots overtaken by a newer one of the
    // same key are skipped.
    EXPECT_LT(rig.writes, 1000);
  }
  // Synchronous and background writes racing: still the newest.
  rig.slowPersist = 0ms;
  std::vector<std::jthread> racers;
  for (int t = 0; t < 4; ++t) {
    racers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        rig.gate->ObserveResult(Background(), bashFailed("r", false, "t" + std::to_string(t)));
        rig.gate->RecordDiagnosis("t" + std::to_string(t), "note " + std::to_string(i));
      }
    });
  }
  // Clearing the vector joins the threads, so the "final" failure below is the last change and has
  // to be what the file holds.
  racers.clear();
  rig.gate->ObserveResult(Background(), bashFailed("final", false));
  rig.gate->FlushPersistence(rig.key);
  auto raced = LoadSnapshot(rig.key);
  ASSERT_TRUE(raced && raced->has_value());
  EXPECT_EQ((**raced).at("root").LastFailure->Subject, "final");
  EXPECT_EQ((**raced).at("t3").LastFailure->DiagnosisNotes.back(), "note 49");
  // A key with no writes must return at once rather than wait; coming back from the call is the
  // whole check.
  rig.gate->FlushPersistence("no such key");
}

}  // namespace
}  // namespace qm::recovery
