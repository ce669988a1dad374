// The controller with the real Auto Guard gate: its prompts become approval
// cards of kind "recovery", and every way a card closes ends the waiting call.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "recovery/gate.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;

// The text expected for a call whose card was closed by a session switch or a mode change instead
// of an answer.
constexpr std::string_view kReviseEpisode =
    "blocked: user requested a revised Auto Guard action: Tool approval mode or recovery episode changed. "
    "Re-evaluate under the new mode; the previous proposal was not approved.";

// A change to the plan and not a shell command. Preview and PlanAfter describe the same single
// item as the JSON in Args.
agent::RecoveryProposal planProposal() {
  agent::RecoveryProposal p;
  p.Tool = "todo_write";
  p.Args = R"({"todos":[{"content":"rewrite it","status":"pending"}]})";
  p.Subject = "Update the active execution plan";
  p.Preview = "1. rewrite it [pending]";
  p.Mutates = true;
  p.PlanTransition = true;
  p.PlanBefore = "1. fix it [in_progress]";
  p.PlanAfter = "1. rewrite it [pending]";
  return p;
}

// A controller over a fake executor but with the real gate. A test starts a proposal on another
// thread, waits for its card, closes the card in some way and then reads what the blocked call
// returned.
struct GuardRig {
  explicit GuardRig(bool headless = false) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.Policy = permission::New("ask", {}, {}, {});
    o.SessionDir = tmp.Path().string();
    o.SessionPath = (tmp.Path() / "s.jsonl").string();
    o.SystemPrompt = "sys";
    o.NewRecoveryGate = recovery::AutoGuardFactory();
    o.Headless = headless;
    c = New(std::move(o));
    // The controller puts the gate into the executor while it is built, so it can only be fetched
    // afterwards. The cast gives null for any other kind of gate.
    gate = std::dynamic_pointer_cast<recovery::AutoGuard>(exec->RecoveryGate());
    c->Approvals().SetToolApprovalMode("auto");
  }
  ~GuardRig() { c->Close(); }
  std::future<std::pair<agent::RecoveryDecision, Error>> Propose(Context ctx = Background()) {
    // BeforeMutation blocks while its card is open, so it needs a thread of its own. The future of
    // std::async also waits in its destructor, so a call that never ends would hang the test.
    return std::async(std::launch::async, [this, ctx] { return gate->BeforeMutation(ctx, planProposal()); });
  }
  // The id of the nth recovery card shown.
  std::string WaitCard(size_t n) {
    // Polls for up to 10 seconds, 2000 times 5 ms, and returns an empty id if the card does not
    // come. n counts from 1 over all recovery cards shown so far, closed ones included, so the
    // third proposal waits for card 3.
    for (int i = 0; i < 2000; ++i) {
      std::vector<std::string> ids;
      for (const auto& e : testfakes::OfKind(sink->Events(), event::Kind::kApprovalRequest))
        if (e.Approval.Kind == "recovery") ids.push_back(e.Approval.ID);
      if (ids.size() >= n) return ids[n - 1];
      std::this_thread::sleep_for(5ms);
    }
    return "";
  }
  // Declared first and so destroyed last: the directory outlives the controller whose session path
  // lies in it.
  qm::testing::TempDir tmp;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<testfakes::FakeExecutor> exec = std::make_shared<testfakes::FakeExecutor>();
  ControllerPtr c;
  std::shared_ptr<recovery::AutoGuard> gate;
};

TEST(ControllerAutoGuard, EveryWayACardClosesEndsTheCall) {
  GuardRig rig;
  ASSERT_TRUE(rig.gate);

  // Declined over Approve: the revise block; a second answer finds nothing.
  auto declined = rig.Propose();
  const std::string id1 = rig.WaitCard(1);
  ASSERT_FALSE(id1.empty());
  // An open card is known in two places, the gate and the approval book, and closing it has to
  // clear both.
  EXPECT_TRUE(rig.gate->HasApproval(id1));
  EXPECT_TRUE(rig.c->Approvals().book().isPending(id1));
  rig.c->Approvals().Approve(id1, ApprovalAnswer::Deny);
  auto [d1, e1] = declined.get();
  EXPECT_TRUE(d1.Blocked);
  EXPECT_EQ(d1.Message, "blocked: user requested a revised Auto Guard action: " +
                            std::string(recovery::kDefaultReviseText));
  EXPECT_FALSE(rig.c->Approvals().book().isPending(id1));
  // Goes to the gate directly, past the book, to show that the gate has dropped the id as well.
  auto again = rig.c->Approvals().AutoGuard().ResolveRecovery(id1, "continue", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "unknown recovery approval \"" + id1 + "\"");

  // A session switch while a card is open ends its call at once.
  auto switched = rig.Propose();
  const std::string id2 = rig.WaitCard(2);
  ASSERT_FALSE(rig.c->Lifecycle().switching().NewSession());
  // Nobody answers the second card; the switch alone has to release the call.
  ASSERT_EQ(switched.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(switched.get().first.Message, kReviseEpisode);
  EXPECT_FALSE(rig.c->Approvals().book().isPending(id2));

  // "auto" to "ask": the open card closes, the call ends, one mode reset.
  auto moded = rig.Propose();
  const std::string id3 = rig.WaitCard(3);
  // Read while the card is open, so the increase below can be put down to the mode change.
  const uint64_t gen = rig.gate->Generation();
  rig.c->Approvals().SetToolApprovalMode("ask");
  EXPECT_EQ(moded.get().first.Message, kReviseEpisode);
  EXPECT_FALSE(rig.c->Approvals().book().isPending(id3));
  EXPECT_GT(rig.gate->Generation(), gen);
  // One and not two: the switch to "auto" in the rig's constructor is not counted. Going back to
  // "auto" below is.
  EXPECT_EQ(rig.c->Approvals().AutoGuard().RecoveryMetrics().ModeResets, 1);
  rig.c->Approvals().SetToolApprovalMode("auto");
  EXPECT_EQ(rig.c->Approvals().AutoGuard().RecoveryMetrics().ModeResets, 2);

  // A cancelled turn: the confirmation is cancelled and its card withdrawn.
  auto [ctx, cancel] = WithCancel(Background());
  auto cancelled = rig.Propose(ctx);
  const std::string id4 = rig.WaitCard(4);
  // Cancelled only after the card is up, so the wait for an answer is what gets interrupted.
  cancel();
  auto [d4, e4] = cancelled.get();
  EXPECT_EQ(d4.Message, "blocked: Auto Guard confirmation cancelled");
  // A cancelled call returns an error in addition to the blocking message.
  EXPECT_TRUE(e4);
  // The call may return before its card is withdrawn, so the book is polled for up to 4 seconds.
  for (int i = 0; i < 400 && rig.c->Approvals().book().isPending(id4); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(rig.c->Approvals().book().isPending(id4));
}

TEST(ControllerAutoGuard, AHeadlessRuntimeBlocksWithoutACard) {
  GuardRig rig(true);
  // Called on the test's own thread, since without a decision channel it must return without
  // waiting. Being blocked is a decision and leaves the error empty.
  auto [d, err] = rig.gate->BeforeMutation(Background(), planProposal());
  EXPECT_FALSE(err);
  EXPECT_TRUE(d.Blocked);
  EXPECT_TRUE(d.Message.starts_with(
      "blocked: Auto Guard requires human confirmation, but this environment has no decision channel.\n"))
      << d.Message;
  EXPECT_TRUE(testfakes::OfKind(rig.sink->Events(), event::Kind::kApprovalRequest).empty());
}

// A failed check is on file beside the session; a branch starts with it and
// a runtime that resumes either session has it back, its safe retry spent.
TEST(ControllerAutoGuard, AFailureOnFileGoesWithABranchAndComesBackOnResume) {
  // Shared by all the runtimes below, so the later ones find the files that the first one left.
  qm::testing::TempDir dir;
  auto guarded = [&] {
    ControllerOptions o{.Services = WaitingServices()};
    o.SessionDir = dir.Path().string();
    o.Label = "main";
    o.NewRecoveryGate = recovery::AutoGuardFactory();
    return o;
  };
  auto gateOf = [](testrig::TurnRig& r) {
    return std::dynamic_pointer_cast<recovery::AutoGuard>(r.exec->RecoveryGate());
  };
  auto rootFailure = [](const recovery::TaskStates& tasks) -> std::optional<recovery::FailureEvent> {
    auto it = tasks.find("root");
    if (it == tasks.end()) return std::nullopt;
    // Prefers the failure still open and falls back to the last one, so the checks hold whichever
    // of the two fields has it.
    return it->second.Failure ? it->second.Failure : it->second.LastFailure;
  };
  auto onFile = [&](const std::string& session) {
    auto loaded = recovery::LoadSnapshot(session);
    EXPECT_TRUE(loaded) << session;
    // Separates two cases: a snapshot that cannot be read fails the test, while one that is absent
    // gives no failure.
    return loaded && loaded->has_value() ? rootFailure(**loaded) : std::nullopt;
  };

  std::string parent, branch;
  {
    testrig::TurnRig rig(guarded());
    rig.c->Approvals().SetToolApprovalMode("auto");
    auto gate = gateOf(rig);
    ASSERT_TRUE(gate);
    rig.Answer("a1");
    ASSERT_FALSE(rig.Turn("run the tests"));
    // Read after a finished turn, so it names a session that already has content to branch from.
    parent = rig.c->SessionPath();

    agent::RecoveryObservation failed;
    failed.Tool = "bash";
    failed.Args = R"({"command":"make test","verifies":"the tests pass"})";
    failed.Subject = "make test";
    failed.Verification = true;
    failed.ErrSummary = "exit status 1";
    failed.Output = "FAIL: TestParse";
    EXPECT_FALSE(gate->ObserveResult(Background(), failed).empty());
    // Brings the file up to date before it is read back on the next line.
    gate->FlushPersistence(parent);
    auto first = onFile(parent);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Subject, "make test");
    // One safe retry is left on file here; the resumed runtimes below must report none.
    EXPECT_EQ(first->SafeRetryLeft, 1);

    auto created = rig.c->BranchOps().Branch("retry");
    ASSERT_TRUE(created) << created.error().Message();
    branch = *created;
    ASSERT_NE(branch, parent);
    auto carried = onFile(branch);
    ASSERT_TRUE(carried) << "the branch has no failure on file";
    EXPECT_EQ(carried->Subject, "make test");
    EXPECT_EQ(carried->Class, "verification");
    // The running gate must keep the failure across the branch too, not just the file.
    auto live = rootFailure(gate->Snapshot());
    ASSERT_TRUE(live);
    EXPECT_EQ(live->Subject, "make test");
    // The parent's file is left as it was.
    ASSERT_TRUE(onFile(parent));
  }

  // Each pass starts a new runtime, so what its gate knows of the failure can only come from the
  // files. Parent and branch must restore alike.
  for (const std::string& path : {parent, branch}) {
    testrig::TurnRig next(guarded());
    next.c->Approvals().SetToolApprovalMode("auto");
    auto loaded = loadSessionFromStore(path);
    // Two checks in one: loading succeeded, and it produced a session.
    ASSERT_TRUE(loaded && *loaded) << path;
    ASSERT_FALSE(next.c->Lifecycle().switching().Resume(*loaded, path));
    auto restored = rootFailure(gateOf(next)->Snapshot());
    ASSERT_TRUE(restored) << path;
    EXPECT_EQ(restored->Subject, "make test") << path;
    EXPECT_EQ(restored->Class, "verification") << path;
    // Down from 1 on file, so resuming does not hand out the retry again.
    EXPECT_EQ(restored->SafeRetryLeft, 0) << path;
  }
}

}  // namespace
}  // namespace qm::control
