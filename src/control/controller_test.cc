/*
 * Runs a controller built by New against a fake executor, a recording sink and a fake recovery
 * gate, and checks what users and callers would see: prompts, notices, receipts and verdicts. The
 * blocking cases follow one pattern: start the call with std::async, wait until its prompt shows
 * up in the sink, answer by the prompt's ID, then collect the future. Skipping the wait would mean
 * answering a prompt that does not exist yet. Other cases register entries in the approval book
 * directly or test pure helpers, and need no second thread.
 */
#include "control/controller.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "permission/policy.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::BashArgs;
using testfakes::CountKind;
using testfakes::Eventually;
using testfakes::FakeExecutor;
using testfakes::FakeRecoveryGate;
using testfakes::OfKind;


// The controller is declared last and so is destroyed first, while mu and remembered, which its
// OnRemember callback reaches through this, still exist. That captured this also means a Rig has
// to stay where it was built; the mutex member already rules out copying and moving.
struct Rig {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<FakeExecutor> exec = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeRecoveryGate> guard = std::make_shared<FakeRecoveryGate>();
  std::mutex mu;
  std::vector<std::string> remembered;
  ControllerPtr c;

  explicit Rig(Clock* clock = nullptr, permission::Policy policy = permission::New("ask", {}, {}, {})) {
    ControllerOptions o{.Services = WaitingServices()};
    o.Sink = sink;
    o.Executor = exec;
    o.Policy = std::move(policy);
    o.Clock = clock;
    // Records the rule and reports it as saved. The path and rule returned here reappear in the
    // "permission saved to" notice that a test compares word for word. The lock is needed because
    // the callback may run on a different thread from the test's.
    o.OnRemember = [this](std::string_view rule) {
      std::lock_guard l(mu);
      remembered.emplace_back(rule);
      RememberResult r;
      r.Rule = std::string(rule);
      r.Path = "/state/permissions/ws.json";
      r.Saved = true;
      return r;
    };
    // Ignores its options and hands back the rig's own gate, so a test can inspect through guard
    // what the controller told it.
    o.NewRecoveryGate = [g = guard](recovery::Options) { return g; };
    c = New(std::move(o));
  }
  // Filters the whole recording, so answered prompts stay in the result. Tests can therefore wait
  // for the next prompt by waiting for the size to grow by one.
  std::vector<event::Event> Approvals() { return OfKind(sink->Events(), event::Kind::kApprovalRequest); }
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& e : OfKind(sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
};

// Checks two rules together: one prompt is open at a time however many calls wait, and a session
// grant also releases waiting calls that it covers, without prompting for them.
TEST(ControllerApprovals, EightConcurrentAsksOneAtATime) {
  Rig rig;
  rig.c->Approvals().SetToolApprovalMode("ask");
  auto gate = rig.exec->Gate();
  ASSERT_TRUE(gate);
  // The checks run under this turn's context, which is what lets Cancel reach the call still
  // waiting at the end.
  Context turn = rig.c->Turns().BeginTurn(Background());

  std::vector<std::string> cmds = {"go test ./a", "go test ./b", "go test ./c", "go test ./d",
                                   "make one",    "make two",    "make three",  "make four"};
  std::vector<std::future<tool::GateVerdict>> calls;
  // A Check that asks blocks until it is answered, so each call gets its own thread. The command
  // is copied into the task because i has moved on, or is gone, by the time the task runs.
  auto launch = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
      calls.push_back(std::async(std::launch::async,
                                 [&, cmd = cmds[i]] { return gate->Check(turn, "bash", BashArgs(cmd), false); }));
  };
  // The go tests ask first, so the one prompt whose grant covers the others
  // is never the one left open at the end; the make commands then pile up
  // behind it.
  launch(0, 4);
  ASSERT_TRUE(Eventually([&] { return rig.Approvals().size() == 1; }));
  launch(4, cmds.size());

  // Five prompts reach the user: one go test (its session grant covers the
  // other three) and the four make commands.
  size_t answered = 0;
  bool denied = false;
  std::string last_id;
  // Here answered is the number of prompts already dealt with, so the next one makes the total
  // answered + 1. The thread start order is not fixed, so the loop decides by the prompt's subject
  // and not by its position.
  while (answered < 5) {
    ASSERT_TRUE(Eventually([&] { return rig.Approvals().size() == answered + 1; })) << answered;
    // Gives a second prompt that wrongly slipped out time to arrive; without the pause the exact
    // count below could pass too early.
    std::this_thread::sleep_for(20ms);
    auto shown = rig.Approvals();
    ASSERT_EQ(shown.size(), answered + 1) << "a second prompt went out while one was open";
    const auto& a = shown.back().Approval;
    // The fifth prompt is left open on purpose, so that Cancel has a waiting call to abort.
    if (answered == 4) {
      last_id = a.ID;
      break;
    }
    if (a.Subject.starts_with("go test")) {
      rig.c->Approvals().Approve(a.ID, ApprovalAnswer::AllowSessionAndPersistent);
    } else if (!denied) {
      denied = true;
      rig.c->Approvals().Approve(a.ID, ApprovalAnswer::Deny);
      rig.c->Approvals().Approve(a.ID, ApprovalAnswer::AllowOnce);  // a second answer does nothing
    } else {
      rig.c->Approvals().Approve(a.ID, ApprovalAnswer::AllowOnce);
    }
    ++answered;
  }
  ASSERT_EQ(answered, 4u);
  // Without this the last call would still be waiting for its answer and the get() below would
  // block.
  rig.c->Turns().Cancel();

  int allowed = 0, declined = 0, aborted = 0;
  for (auto& f : calls) {
    auto v = f.get();
    if (v.Allowed)
      ++allowed;
    else if (v.Reason == permission::kApprovalAborted)
      ++aborted;
    else if (v.Reason == permission::kDeclinedReason)
      ++declined;
  }
  // Of the eight calls, the four go tests pass on one grant and two make commands are allowed
  // once, giving 4 + 2 = 6. One make is denied and the one left open is aborted.
  EXPECT_EQ(allowed, 6);
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(aborted, 1);
  EXPECT_EQ(rig.Approvals().size(), 5u);
  EXPECT_FALSE(rig.c->Approvals().book().isPending(last_id));
  {
    // Four calls used the grant but the rule was remembered once, because one prompt was answered.
    std::lock_guard l(rig.mu);
    EXPECT_EQ(rig.remembered, std::vector<std::string>{"Bash(go test:*)"});
  }
  auto notices = rig.Notices();
  // One persistent grant, one denial and two single grants make four receipts. The second answer
  // to the denied prompt adds none, or allow_once would count 3, and neither does the cancelled
  // prompt.
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Decision recorded: allow_persistent"), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Decision recorded: deny"), 1);
  EXPECT_EQ(std::count(notices.begin(), notices.end(), "Decision recorded: allow_once"), 2);
  EXPECT_EQ(
      std::count(notices.begin(), notices.end(), "permission saved to /state/permissions/ws.json: Bash(go test:*)"), 1);
  // Each receipt landed in the transcript.
  EXPECT_EQ(rig.exec->Session()->Len(), 4u);
}

// Follows a question that has to wait behind an open approval: the notice about the wait, what a
// late subscriber is shown, and what an empty answer does to the turn.
TEST(ControllerQuestions, QueuedNoticeReplayAndEmptyAnswer) {
  FakeClock clock;
  Rig rig(&clock);
  rig.c->Approvals().SetToolApprovalMode("ask");
  Context turn = rig.c->Turns().BeginTurn(Background());
  auto gate = rig.exec->Gate();
  auto approval = std::async(std::launch::async, [&] { return gate->Check(turn, "bash", BashArgs("make x"), false); });
  ASSERT_TRUE(Eventually([&] { return rig.Approvals().size() == 1; }));

  std::vector<event::AskQuestion> qs = {{"q1", "Pick", "Which one?", {{"A", ""}, {"B", ""}}, false}};
  auto asked = std::async(std::launch::async, [&] { return rig.c->Approvals().Ask(turn, qs); });
  // The fake clock moves only when told to, so the question's timer must exist before the clock
  // advances. Otherwise the three seconds would pass before the timer was set and the notice would
  // not come.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(3s);
  ASSERT_TRUE(Eventually([&] { return !rig.Notices().empty(); }));
  // Ten more seconds must bring no second notice. The real pause lets a stray one reach the sink
  // before the count.
  clock.Advance(10s);
  std::this_thread::sleep_for(20ms);
  auto notices = OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "A question is waiting for you to answer the prompt ahead of it.");
  EXPECT_EQ(notices[0].Code, "prompt_queued");

  // A late subscriber sees the open approval; the queued question is not shown yet.
  auto late = std::make_shared<event::RecordingSink>();
  rig.c->Approvals().ReplayPendingPromptsWith([&] { return late; });
  ASSERT_EQ(late->Events().size(), 1u);
  EXPECT_EQ(late->Events()[0].Kind, event::Kind::kApprovalRequest);

  // Answering the approval frees the prompt slot, and the question is then shown without any
  // further call.
  rig.c->Approvals().Approve(rig.Approvals()[0].Approval.ID, ApprovalAnswer::AllowOnce);
  EXPECT_TRUE(approval.get().Allowed);
  ASSERT_TRUE(Eventually([&] { return CountKind(rig.sink->Events(), event::Kind::kAskRequest) == 1; }));
  auto later = std::make_shared<event::RecordingSink>();
  rig.c->Approvals().ReplayPendingPromptsWith([&] { return later; });
  ASSERT_EQ(later->Events().size(), 1u);
  EXPECT_EQ(later->Events()[0].Kind, event::Kind::kAskRequest);
  EXPECT_EQ(later->Events()[0].Ask.Questions, qs);

  // Nothing selected while the turn runs: the turn is cancelled, no receipt.
  auto ask_id = later->Events()[0].Ask.ID;
  // The approval just answered leaves a receipt, which is also a notice, so the check compares
  // against a count taken here and not against a fixed number.
  size_t receipts_before = rig.Notices().size();
  rig.c->Approvals().AnswerQuestion(ask_id, {{"q1", {}}});
  auto got = asked.get();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(turn.Done());
  EXPECT_EQ(rig.Notices().size(), receipts_before);
}

TEST(ControllerQuestions, AnswerRecordsReceipt) {
  Rig rig;
  std::vector<event::AskQuestion> qs = {{"q1", "", "Color?", {{"red", ""}}, false},
                                        {"q2", "Size", "", {{"S", ""}}, false}};
  auto asked = std::async(std::launch::async, [&] { return rig.c->Approvals().Ask(Background(), qs); });
  ASSERT_TRUE(Eventually([&] { return CountKind(rig.sink->Events(), event::Kind::kAskRequest) == 1; }));
  auto id = OfKind(rig.sink->Events(), event::Kind::kAskRequest)[0].Ask.ID;
  // One question is answered and the other left blank. That still counts as an answer, unlike the
  // case above where nothing at all was selected.
  rig.c->Approvals().AnswerQuestion(id, {{"q1", {"red"}}, {"q2", {}}});
  auto got = asked.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)[0].Selected, std::vector<std::string>{"red"});
  auto receipts = OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].Text, "Decision recorded: answered");
  // Each part is labelled with whichever text its question has: "Color?" for the first and "Size"
  // for the second. A question without a selection shows a dash.
  EXPECT_EQ(receipts[0].DecisionReceipt->Subject, "Color?: red · Size: —");
  EXPECT_EQ(receipts[0].DecisionReceipt->Kind, "ask");
}

// An accepted plan opens a window in which a file write is approved in advance, and the window
// closes once the planned work returns.
TEST(ControllerPlans, StartExecutionRunsInPlanWindow) {
  Rig rig;
  // Written on the other thread and read after run.get(), which orders the two accesses, so no
  // lock is needed.
  bool window_open = false;
  auto run = std::async(std::launch::async, [&] {
    return rig.c->Approvals().runWithPlannerApproval(Background(), "1. do it", [&](const Context&) {
      window_open = rig.c->Approvals().book().preApproved("write_file", "src/x.cc", "");
      return Error();
    });
  });
  ASSERT_TRUE(Eventually([&] { return rig.Approvals().size() == 1; }));
  auto a = rig.Approvals()[0].Approval;
  EXPECT_EQ(a.Tool, "exit_plan_mode");
  EXPECT_EQ(a.Reason, "Planner requested host approval before execution.");
  // Decision names must match exactly, including case. A refused name leaves the plan pending,
  // which is why the correct one still works afterwards.
  auto bad = rig.c->Approvals().ResolvePlanDecision(a.ID, "Start_Execution");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown plan decision \"Start_Execution\"");
  ASSERT_TRUE(rig.c->Approvals().ResolvePlanDecision(a.ID, "start_execution"));
  // An Error tests true when something failed, so false here means that the planned work ran and
  // succeeded.
  EXPECT_FALSE(run.get());
  EXPECT_TRUE(window_open);
  EXPECT_FALSE(rig.c->Approvals().book().preApproved("write_file", "src/x.cc", ""));
  auto again = rig.c->Approvals().ResolvePlanDecision(a.ID, "start_execution");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "plan approval \"" + a.ID + "\" is no longer pending");
  auto receipts = OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].DecisionReceipt->Kind, "plan");
  EXPECT_EQ(receipts[0].DecisionReceipt->Outcome, "start_execution");
}

TEST(ControllerModes, YoloReleasesOrdinaryKeepsPlan) {
  Rig rig;
  auto& book = rig.c->Approvals().book();
  // Entries are registered straight in the book, so nothing blocks and the replies can be polled
  // with TryReceive.
  auto [plain, plain_reply] = book.registerWithInput("write_file", "a.txt", "", "");
  auto [plan, plan_reply] =
      book.registerDecisionKindWithInput("exit_plan_mode", "", "", HumanDecision::Optional, "", "plan", nullptr);
  // The mode name is accepted with surrounding spaces and in any case. The call returns the IDs it
  // released: the file write is among them, the plan is not, since a plan needs its own decision.
  auto ids = rig.c->Approvals().SetToolApprovalMode(" YOLO ");
  EXPECT_EQ(ids, std::vector<std::string>{plain});
  auto r = plain_reply->TryReceive();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->allow);
  EXPECT_TRUE(book.isPending(plan));
  EXPECT_FALSE(plan_reply->TryReceive());
  EXPECT_TRUE(rig.Notices().empty());  // no receipt for a release
  EXPECT_EQ(rig.c->Approvals().ToolApprovalMode(), "yolo");
  rig.c->Approvals().SetToolApprovalMode("ask");
  EXPECT_EQ(rig.c->Approvals().ToolApprovalMode(), "ask");
}

// Setting a mode is enough to equip the executor with its gate, asker and approvers; before that
// it has no asker.
TEST(ControllerModes, ApplyModeAloneInstallsAskerAndApprovers) {
  Rig rig;
  EXPECT_FALSE(rig.exec->Asker());
  rig.c->Approvals().SetToolApprovalMode("auto");
  EXPECT_TRUE(rig.exec->Gate());
  // The controller asks through a weak forwarder, so its agents never keep it alive.
  EXPECT_NE(dynamic_cast<controllerAsker*>(rig.exec->Asker().get()), nullptr);
  EXPECT_TRUE(rig.exec->SandboxEscapeApprover());
  EXPECT_TRUE(rig.exec->ConfigWriteApprover());
  EXPECT_EQ(rig.exec->RecoveryGate(), rig.guard);

  // Under "dontAsk" an ask rule's call is refused with the no-approver text.
  Rig strict(nullptr, permission::New("ask", {}, {"Bash(git push:*)"}, {}));
  strict.c->Approvals().SetToolApprovalMode("dontAsk");
  // Runs on the test's own thread, which works because the call is refused at once and does not
  // wait for a prompt.
  auto v = strict.exec->Gate()->Check(Background(), "bash", BashArgs("git push origin"), false);
  EXPECT_FALSE(v.Allowed);
  EXPECT_EQ(v.Reason, permission::kNoInteractiveApproverReason);
}

TEST(ControllerRecovery, StopResolvesAsRevise) {
  Rig rig;
  auto& book = rig.c->Approvals().book();
  // These six entries take the IDs 1 to 6, so the recovery prompt gets "7", which shows that it
  // draws on the same counter as ordinary approvals.
  for (int i = 0; i < 6; ++i) (void)book.registerWithInput("write_file", "x", "", "");
  recovery::PendingProposal p;
  p.Tool = "edit_file";
  auto id = rig.c->Approvals().AutoGuard().emitRecoveryPrompt(Background(), "root", nullptr, p);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "7");
  auto shown = rig.Approvals();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].Approval.Kind, "recovery");
  EXPECT_EQ(shown[0].Approval.Reason, "Plan change requires confirmation");
  // A replayed recovery prompt is worded differently from the first showing: its subject is the
  // tool's name and its reason is "Auto Guard".
  auto [replayed, asks] = book.snapshotPrompts();
  bool found = false;
  for (const auto& a : replayed) {
    if (a.ID != "7") continue;
    found = true;
    EXPECT_EQ(a.Subject, "edit_file");
    EXPECT_EQ(a.Reason, "Auto Guard");
  }
  EXPECT_TRUE(found);

  auto bad = rig.c->Approvals().AutoGuard().ResolveRecovery("7", "pause", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unknown recovery action \"pause\"");
  // The action is trimmed and lowercased, then reaches the gate as "revise" with a fixed
  // instruction to cancel. An unknown action, as above, leaves the prompt pending.
  ASSERT_TRUE(rig.c->Approvals().AutoGuard().ResolveRecovery("7", "STOP ", ""));
  {
    std::lock_guard l(rig.guard->mu);
    ASSERT_EQ(rig.guard->resolved.size(), 1u);
    EXPECT_EQ(rig.guard->resolved[0],
              std::make_tuple(std::string("7"), std::string("revise"), std::string("cancel this proposed action")));
  }
  auto receipts = OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(receipts.size(), 1u);
  EXPECT_EQ(receipts[0].Text, "Decision recorded: recovery_revise");
  EXPECT_EQ(receipts[0].DecisionReceipt->Kind, "recovery");
  EXPECT_FALSE(book.isPending("7"));
}

// A recovery prompt is tied to the context it was raised under: cancelling that withdraws the
// prompt though nobody answered it. The check polls because the withdrawal may finish after
// cancel() returns.
TEST(ControllerRecovery, CancelledTurnWithdrawsPrompt) {
  Rig rig;
  auto [ctx, cancel] = WithCancel(Background());
  recovery::PendingProposal p;
  p.Tool = "bash";
  auto id = rig.c->Approvals().AutoGuard().emitRecoveryPrompt(ctx, "root", nullptr, p);
  ASSERT_TRUE(id);
  EXPECT_TRUE(rig.c->Approvals().book().isPending(*id));
  cancel();
  EXPECT_TRUE(Eventually([&] { return !rig.c->Approvals().book().isPending(*id); }));
}

TEST(ControllerHelpers, ParseRewind) {
  std::vector<Checkpoint> cps = {{3, "a"}, {5, "b"}};
  // Empty input picks the last checkpoint, turn 5, and both scopes. With no checkpoints there is
  // nothing to pick and the same input fails, as the last line checks.
  auto empty = parseRewind("", cps);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, 5);
  EXPECT_EQ(empty->second, RewindScope::Both);
  // Turn 2 is not among the checkpoints 3 and 5, yet it parses: whether a named turn exists is not
  // decided here. The scope is matched without regard to case.
  auto code = parseRewind("2 CODE", cps);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->second, RewindScope::Code);
  auto foo = parseRewind("2 foo", cps);
  ASSERT_FALSE(foo);
  EXPECT_EQ(foo.error().Message(), "unknown scope \"foo\"");
  auto nan = parseRewind("two", cps);
  ASSERT_FALSE(nan);
  EXPECT_TRUE(nan.error().Message().starts_with("invalid turn: "));
  EXPECT_FALSE(parseRewind("", {}));
}

TEST(ControllerHelpers, DisplaySubjects) {
  struct Row {
    std::string tool, subject, args, want;
  };
  // Arguments that do not parse, or hold nothing useful, fall back to the given subject. Runs of
  // spaces in a memory name collapse to one, a type is lowercased, and a blank type is dropped.
  std::vector<Row> rows = {
      {"move_file", "s", R"({"source_path":"a.txt","destination_path":"b.txt"})", "a.txt -> b.txt"},
      {"move_file", "s", "not json", "s"},
      {"forget", "", R"({"name":"  old   fact "})", "Archive memory \"old fact\""},
      {"remember", "", R"({"name":"n","body":"b"})", "Save/update memory \"n\": body: b"},
      {"remember", "", R"({"name":"n","description":"d","body":"b"})", "Save/update memory \"n\": d | body: b"},
      {"remember", "", R"({"name":"n","type":"Feedback"})", "Save/update memory \"n\" [feedback]"},
      {"remember", "", R"({"name":"n","type":"  "})", "Save/update memory \"n\""},
      {"remember", "given", R"({})", "given"},
  };
  for (const auto& r : rows) EXPECT_EQ(approvalDisplaySubject(r.tool, r.subject, r.args), r.want) << r.args;
}

// The text is 799 one-byte letters, then a character in bytes 800 and 801. Cutting at 800 would
// split it, so the whole character goes and 799 letters remain before the ellipsis. Likewise "aé"
// is three bytes, and clipping it to two leaves "a".
TEST(ControllerHelpers, TaskSummaryCutsOnCharacterBoundary) {
  Rig rig;
  std::string text(799, 'a');
  text += "é and more";  // the two-byte character spans the 800-byte mark
  provider::Message m;
  m.Role = "user";
  m.Content = text;
  rig.exec->Session()->Add(m);
  EXPECT_EQ(rig.c->Approvals().AutoGuard().recoveryTaskSummary(), std::string(799, 'a') + "…");
  EXPECT_EQ(clipUTF8("aé", 2), "a");
}

}  // namespace
}  // namespace qm::control
