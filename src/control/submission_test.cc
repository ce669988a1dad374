// Submission alone, over a scripted host and a turn runner on a scripted
// host: where each kind of line goes (notes, goal and shell lines, the
// built-in commands, custom commands, plain text), which entry points scope
// or format a turn, and that the write-authority gate comes after the notes.
#include "control/submission.h"

#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/state/fakes_test.h"
#include "control/turns/fake_services_test.h"
#include "control/turns/fake_turn_host_test.h"
#include "control/goals/goal_machine.h"
#include "control/turns/turn_runner.h"
#include "i18n/messages.h"

namespace qm::control {
namespace {

// Records each call the submission makes as one line.
struct FakeSubmissionHost : submissionCatalog,
                            submissionAdmission,
                            sessionVerbs,
                            submissionGoals,
                            testfakes::CallLog {
  // Set by Rig to the turn host's own sink, so notices from the submission and events from the
  // runner end up in one list.
  std::shared_ptr<event::RecordingSink> sink;
  // Borrowed from the fake turn host. It is null until Rig sets it, and memory() dereferences it.
  FakeMemory* mem = nullptr;
  FakeDocs docsFake;
  // Drives both gates: admitWritableInput for submitted lines and ensureWriteAuthorityReady for a
  // plain run.
  bool writable = true;
  bool runner = true;
  // Written by setGoal and read by goalActive, which counts a non-empty text as an active goal.
  std::string goal;
  std::vector<evidence::TodoItem> todoList;
  // The real runner, borrowed from Rig. admitTurnWith needs it set before a command's turn is
  // submitted.
  TurnRunner* turns = nullptr;
  void emit(event::Event e) const override { sink->Emit(std::move(e)); }
  bool admitWritableInput() override { return writable; }
  MemoryServices& memory() const override { return *mem; }
  // The interface wants a mutable reference from a const method, hence the cast on the member.
  DocsServices& docs() const override { return const_cast<FakeDocs&>(docsFake); }
  bool hasRunner() const override { return runner; }
  // Leaves one line when the turn is built and another when it runs, so a log with "messageTurn:"
  // but no "run:" shows a turn that was refused.
  TurnFunc messageTurn(std::string prompt, std::string raw, std::string display) override {
    note("messageTurn:" + prompt + "|" + raw + "|" + display);
    return [this, prompt](const Context&) {
      note("run:" + prompt);
      return Error();
    };
  }
  // A command's turn, admitted through the runner with the typed words.
  Submitted admitTurnWith(std::string words, AdmittedTurnFunc fn) override {
    // Noted before admission is tried, so a busy runner still leaves the "admit:" line.
    note("admit:" + words);
    Submitted out{.turn = true};
    // Admission is decided by the real TurnRunner, so a test sees a true Started or Busy here,
    // unlike admitTurn below, which reports Started without running anything.
    out.admission = turns->admitGuardedTurn(
        [fn = std::move(fn)](const Context& ctx) {
          // The marker lives on the turn's stack for the length of fn. The fake runAdmittedTurn
          // ignores it.
          store::InFlightTurnMeta marker;
          return fn(ctx, marker);
        },
        RunningTurn::refuse, FinishingTurn::parkBehind);
    return out;
  }
  Error runAdmittedTurn(const Context&, const TurnRequest& req, store::InFlightTurnMeta&) override {
    // Only the prompt's first line is logged, which keeps long built-in prompts out of the
    // expected values. With no newline, find gives npos and substr keeps the whole prompt.
    // Display, pre-edit text and format follow, so "/deploy" sent plainly ends in three bars.
    note("run:" + req.prompt.substr(0, req.prompt.find('\n')) + "|" + req.display + "|" + req.preEdit + "|" +
         req.format);
    return Error();
  }
  Submitted admitTurn(TurnRequest req) override {
    // Six fields in a fixed order: prompt, reference line, display, pre-edit text, format, scope.
    // A JSON front-end "hello" thus reads "refTurn:hello|hello|||json|scoped", with the display
    // and pre-edit fields empty.
    note("refTurn:" + req.prompt + "|" + req.refLine + "|" + req.display + "|" + req.preEdit + "|" + req.format + "|" +
         (req.refs == TurnRequest::RefScope::Scoped ? "scoped" : "plain"));
    return {.turn = true, .admission = TurnAdmission::Started};
  }
  Submitted admitSubagentSkillSlash(std::string task, std::string, std::string, skill::Skill s) override {
    note("subagent:" + s.Name + ":" + task);
    return {.turn = true, .admission = TurnAdmission::Started};
  }
  // Runs fn at once on the caller's thread, so the steps of a compaction are logged in order
  // before Submit returns.
  void runSessionTask(std::function<void(const Context&)> fn) override {
    note("task");
    fn(Background());
  }
  TurnFunc recoveryTurn(std::string prompt, std::string display) override {
    note("recoveryTurn:" + prompt + "|" + display);
    return [this](const Context&) {
      note("run:recovery");
      return Error();
    };
  }
  Result<TurnFunc> invocationTurn(std::string_view input, std::string_view,
                                  const std::vector<InboxInvocationRequest>& invocations) override {
    // Reads the first invocation without a size check, so the list must not be empty; the
    // submission sends an empty list down the typed-input path instead. The failure comes before
    // the note, which leaves the log empty for an unknown skill.
    if (invocations[0].Name == "nosuch") return Fail(Error::New("unknown skill: nosuch"));
    note("invocationTurn:" + std::string(input) + "|" + invocations[0].Name);
    return TurnFunc([this](const Context&) {
      note("run:invocation");
      return Error();
    });
  }
  void admitUserRefTurn(std::string input, std::string display) override {
    note("userRefTurn:" + input + "|" + display);
  }
  Error ensureWriteAuthorityReady() override { return writable ? Error() : Error::New("not writable"); }
  // Runs fn directly, without the runner's gate, so "synchronous" is logged before the turn's own
  // "run:" line.
  Error runSynchronous(const Context& ctx, TurnFunc fn) override {
    note("synchronous");
    return fn(ctx);
  }
  Error runPlainTurn(const Context&, std::string_view input) override {
    note("plain:" + std::string(input));
    return Error();
  }
  // Only the first string shows up in the expectations, since Notices() collects event text and
  // nothing else.
  std::pair<std::string, std::string> contextReportText() const override { return {"context: 1%", "table"}; }
  void runFreshSession(FreshSession kind, RunOn) override { note(kind == FreshSession::clearOld ? "fresh:clear" : "fresh:new"); }
  Error compact(const Context&, std::string_view instructions) override {
    note("compact:" + std::string(instructions));
    return Error();
  }
  Error snapshotRewrite() override {
    note("snapshotRewrite");
    return Error();
  }
  std::string branchTreeText() override { return "the tree"; }
  void branch(std::string_view name) override { note("branch:" + std::string(name)); }
  void switchBranch(std::string_view query) override { note("switch:" + std::string(query)); }
  // Accepts exactly "2". For "/rewind soon" the error text here is not what the user sees: the
  // test expects the usage notice.
  Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args) const override {
    if (args != "2") return Fail(Error::New("no such turn"));
    return std::pair<int64_t, RewindScope>{2, RewindScope::Both};
  }
  void rewind(int64_t turn, RewindScope) override { note("rewind:" + std::to_string(turn)); }
  // Claims "/models" without emitting a notice, so an empty log and no notices prove that the
  // submission stops there and adds nothing of its own.
  bool managementNotice(std::string_view command) override { return command == "/models"; }
  bool isBuiltinDocsSlash(std::string_view) const override { return false; }
  // Matches the whole line, so "/deploy" with arguments would count as unknown here.
  std::pair<std::string, bool> customCommand(std::string_view command) const override {
    if (command == "/deploy") return {"deploy the site", true};
    return {"", false};
  }
  // No line names a skill in this fake. With the custom command lookup and the MCP prompt also
  // finding nothing, "/nosuch thing" falls through to the model with a notice.
  std::optional<skillInvocation> resolveSkillInvocation(std::string_view) const override { return std::nullopt; }
  std::string renderSkill(std::string_view, const skill::Skill&) const override { return {}; }
  mcpPromptResult mcpPrompt(const Context&, std::string_view) const override { return {}; }
  void leavePlanMode() override { note("leavePlan"); }
  // Keeps the text as well as logging it, so goalActive and goalText agree with the last call. The
  // research mode comes last: "/goal ship it" gives "setGoal:ship it:0", and "/goal off" gives
  // "setGoal::0".
  void setGoal(std::string_view text, int research_mode) override {
    goal = std::string(text);
    note("setGoal:" + goal + ":" + std::to_string(research_mode));
  }
  void goalStrict(bool strict) override { note(strict ? "strict:1" : "strict:0"); }
  bool pauseGoal() override { return false; }
  bool resumeGoal() override { return false; }
  bool goalActive() const override { return !goal.empty(); }
  std::string goalText() const override { return goal; }
  GoalRuntimeView goalRuntime() const override { return {}; }
  std::vector<evidence::TodoItem> todos() const override { return todoList; }
  std::vector<std::string> projectModules() const override { return {}; }
};

// Wires a real TurnSubmission and a real TurnRunner to fakes. Member order matters: members are
// destroyed in reverse, so the submission goes before the runner it refers to, and the runner
// before the goal and the core it was built with.
struct Rig {
  // This and host below are plain pointers into objects owned through the shared views, kept so
  // that tests can set flags and read logs.
  testfakes::FakeTurnHost* turnHost = nullptr;
  FakeSubmissionHost* host = nullptr;
  SessionCore core{nullptr};
  goalMachine goal;
  std::unique_ptr<TurnRunner> turns;
  std::unique_ptr<TurnSubmission> submission;

  Rig() {
    auto th = std::make_shared<testfakes::FakeTurnHost>();
    turnHost = th.get();
    turns = std::make_unique<TurnRunner>(turnHostViews{th, th, th}, core, TurnRunnerOptions{.Goal = &goal});
    auto h = std::make_shared<FakeSubmissionHost>();
    host = h.get();
    // The fake host and the runner need each other, so the host is made first and its pointers are
    // filled in before the submission can call it.
    host->turns = turns.get();
    host->sink = turnHost->sink;
    host->mem = &turnHost->mem;
    // The returned name is what fills the "remembered" notice, so the note cases expect
    // "AGENTS.md" in its text.
    turnHost->mem.rememberProjectNote = [](std::string_view) -> Result<std::string> { return "AGENTS.md"; };
    submission = std::make_unique<TurnSubmission>(submissionViews{h, h, h, h}, *turns, "/ws");
  }
  // Turns must be idle before the tasks are closed and the members go, because a running turn
  // still uses the fakes and the core.
  ~Rig() {
    turns->waitTurnsIdle();
    core.tasks().Close();
  }
  // Picks out notice events alone and keeps their order; other events in the shared sink are left
  // out of the comparison.
  std::vector<std::string> Notices() {
    std::vector<std::string> out;
    for (const auto& e : testfakes::OfKind(turnHost->sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
};

// The way a line enters. The HTTP kinds go through FrontEndTurnRequest, which is what scopes
// references and turns the shell escape down; the others use the plain entry points.
enum class Via { Submit, HTTP, HTTPJSON, Display, Edited, HTTPEdited };

// Checks exact logs and notices, so an extra call fails a case as surely as a missing one.
TEST(TurnSubmission, EachKindOfLineGoesItsWay) {
  // Expected notices are built from the active message catalog, so the table holds in whatever
  // language is active.
  const auto& m = i18n::Active();
  struct Case {
    const char* input;
    Via via;
    bool writable;
    std::vector<std::string> log;
    std::vector<std::string> notices;
  };
  // An empty log means that no recorded host call was made. The read-only "hello" has no notice
  // either, because the fake's gate refuses silently. In "/goal ship it" the order counts: plan
  // mode is left and the goal set before the turn is admitted, so the turn starts with the goal in
  // place. For the edited "/deploy" the prompt comes from the command, while "shown" and "before"
  // come from the request.
  const Case cases[] = {
      {"# keep tabs", Via::Submit, true, {}, {msgf(m.QuickRememberDoneFmt, "AGENTS.md")}},
      // Notes are not input to the session: they pass without write authority.
      {"/remember  use tabs ", Via::HTTP, false, {}, {msgf(m.QuickRememberDoneFmt, "AGENTS.md")}},
      {"hello", Via::Submit, true, {"refTurn:hello|hello||||plain"}, {}},
      {"hello", Via::HTTP, true, {"refTurn:hello|hello||||scoped"}, {}},
      {"hello", Via::HTTPJSON, true, {"refTurn:hello|hello|||json|scoped"}, {}},
      {"hello", Via::Submit, false, {}, {}},
      // Shown text and an edit's pre-edit text reach the turn; HTTP input
      // keeps the scoped resolver when it is an edit.
      {"hello", Via::Display, true, {"refTurn:hello|hello|shown|||plain"}, {}},
      {"hello", Via::Edited, true, {"refTurn:hello|hello|shown|before||plain"}, {}},
      {"hello", Via::HTTPEdited, true, {"refTurn:hello|hello||before|json|scoped"}, {}},
      {"/deploy", Via::Edited, true, {"admit:/deploy", "run:deploy the site|shown|before|"}, {}},
      {"!ls", Via::HTTPEdited, true, {}, {std::string(m.ShellUnavailableFrontend)}},
      {"!ls", Via::HTTP, true, {}, {std::string(m.ShellUnavailableFrontend)}},
      {"/goal off", Via::Submit, true, {"setGoal::0"}, {std::string(m.GoalCleared)}},
      {"/goal ship it",
       Via::Submit,
       true,
       {"leavePlan", "setGoal:ship it:0", "strict:0", "admit:/goal ship it",
        "run:Start pursuing the active goal now.|||"},
       {msgf(m.GoalSetFmt, "ship it")}},
      // A format is dropped for a line that does not run as a turn.
      {"/compact the tests",
       Via::HTTPJSON,
       true,
       {"task", "compact:the tests", "snapshotRewrite"},
       {std::string(m.CompactDone)}},
      {"/context", Via::HTTP, true, {}, {"context: 1%"}},
      {"/new", Via::Submit, true, {"fresh:new"}, {}},
      {"/clear", Via::Submit, true, {"fresh:clear"}, {}},
      {"/tree", Via::Submit, true, {}, {"the tree"}},
      {"/branch feature x", Via::Submit, true, {"branch:feature x"}, {}},
      {"/switch main", Via::Submit, true, {"switch:main"}, {}},
      {"/rewind 2", Via::Submit, true, {"rewind:2"}, {}},
      {"/rewind soon", Via::Submit, true, {}, {std::string(m.RewindUsage)}},
      {"/models", Via::Submit, true, {}, {}},
      {"/deploy", Via::Submit, true, {"admit:/deploy", "run:deploy the site|||"}, {}},
      {"/nosuch thing",
       Via::Submit,
       true,
       {"refTurn:/nosuch thing|/nosuch thing||||plain"},
       {msgf(m.UnknownCommandSentFmt, "/nosuch thing")}},
      {"/plan-exec", Via::Submit, true, {}, {std::string(m.PlanExecNoTodos)}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    // A fresh rig for each case keeps goals, logs and notices of one line from reaching the next.
    Rig rig;
    rig.host->writable = tc.writable;
    switch (tc.via) {
      case Via::Submit: rig.submission->Submit(tc.input); break;
      case Via::HTTP: rig.submission->Submit(FrontEndTurnRequest(tc.input)); break;
      // The format is padded on purpose: the log expects plain "json", so the spaces must be gone
      // by the time the turn is admitted.
      case Via::HTTPJSON: rig.submission->Submit(FrontEndTurnRequest(tc.input, "", " json ")); break;
      case Via::Display: rig.submission->SubmitDisplay("shown", tc.input); break;
      case Via::Edited: rig.submission->SubmitEditedDisplay("shown", tc.input, "before"); break;
      // Gives pre-edit text but no display, which is why the display field stays empty in this
      // kind's expected log.
      case Via::HTTPEdited: rig.submission->Submit(FrontEndTurnRequest(tc.input, "before", " json ")); break;
    }
    // A command's turn may still be running when Submit returns; without this wait its "run:" line
    // could be missing from the log.
    rig.turns->waitTurnsIdle();
    EXPECT_EQ(rig.host->Log(), tc.log);
    EXPECT_EQ(rig.Notices(), tc.notices);
  }
}

// Covers the entry points that code calls directly. Trouble arrives in two ways: the caller gets
// an Error from Run, while the entry points returning nothing report through a notice.
TEST(TurnSubmission, ProgrammaticEntryPoints) {
  struct Case {
    const char* name;
    // Each call returns an Error so that one table fits both sorts; entry points without a result
    // return an empty one.
    std::function<Error(TurnSubmission&)> call;
    bool writable;
    std::vector<std::string> log;
    std::vector<std::string> notices;
    // Last and defaulted, so only the read-only plain run has to spell it out.
    bool failed = false;
  };
  const Case cases[] = {
      {"a turn waited for",
       [](TurnSubmission& s) { return s.RunTurn(Background(), "go"); },
       true,
       {"messageTurn:go|go|", "synchronous", "run:go"},
       {}},
      {"a plain run", [](TurnSubmission& s) { return s.Run(Background(), "go"); }, true, {"plain:go"}, {}},
      // A plain run needs write authority first.
      {"a plain run, read-only", [](TurnSubmission& s) { return s.Run(Background(), "go"); }, false, {}, {}, true},
      {"a reference turn",
       [](TurnSubmission& s) {
         // The display comes first in the call, but the log prints the input first. The two texts
         // differ so that a swap would show.
         s.SubmitUserTurn("see the notes", "see @notes.txt");
         return Error();
       },
       true,
       {"userRefTurn:see @notes.txt|see the notes"},
       {}},
      {"the recovery turn",
       [](TurnSubmission& s) {
         s.SubmitVedidaduRecovery("retry", "deliver again");
         return Error();
       },
       true,
       {"recoveryTurn:deliver again|retry", "run:recovery"},
       {}},
      // Without invocations the message is typed input.
      {"no invocations",
       [](TurnSubmission& s) {
         // With an empty list the text takes the ordinary route, and "Hi" still reaches the turn
         // as its display.
         s.SubmitInvocationDisplay("Hi", "hello", {});
         return Error();
       },
       true,
       {"refTurn:hello|hello|Hi|||plain"},
       {}},
      {"an invocation",
       [](TurnSubmission& s) {
         // The fake looks at the name alone; the other two values of the invocation do not affect
         // the result.
         s.SubmitInvocationDisplay("/greet please", "please", {{"greet", "skill", 0}});
         return Error();
       },
       true,
       {"invocationTurn:please|greet", "run:invocation"},
       {}},
      {"an unknown invocation",
       [](TurnSubmission& s) {
         // The turn cannot be built, so nothing is admitted, and the error's text becomes the
         // notice. The call itself still counts as not failed.
         s.SubmitInvocationDisplay("", "x", {{"nosuch", "", 0}});
         return Error();
       },
       true,
       {},
       {"unknown skill: nosuch"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    rig.host->writable = tc.writable;
    Error err = tc.call(*rig.submission);
    rig.turns->waitTurnsIdle();
    // An Error converts to true when it holds a failure, so this compares whether the call failed
    // and not its text.
    EXPECT_EQ(static_cast<bool>(err), tc.failed);
    EXPECT_EQ(rig.host->Log(), tc.log);
    EXPECT_EQ(rig.Notices(), tc.notices);
  }
}

// Uses one rig for two checks: first what a busy runner does to new turns, then the plan's turn
// once the runner is idle again.
TEST(TurnSubmission, TurnsGoThroughTheRunnersAdmission) {
  Rig rig;
  // While a turn runs, a typed message and a command's turn are refused as busy; neither runs.
  std::latch started(1), release(1);
  // Occupies the runner with a turn that blocks until released. Asserted, since the checks below
  // mean nothing unless this turn started.
  ASSERT_EQ(rig.turns->admitGuardedTurn(
                [&](const Context&) {
                  started.count_down();
                  release.wait();
                  return Error();
                },
                RunningTurn::refuse, FinishingTurn::refuse),
            TurnAdmission::Started);
  // Returns once the blocking turn is inside its body, so the submissions below surely meet a
  // running turn.
  started.wait();
  EXPECT_EQ(rig.submission->submitMessageTurn("hi", "hi", "Hi"), TurnAdmission::Busy);
  const Submitted command = rig.submission->Submit("/deploy");
  // turn stays true although nothing ran: it says that the line was one for a turn, and admission
  // says what became of it.
  EXPECT_TRUE(command.turn);
  EXPECT_EQ(command.admission, TurnAdmission::Busy);
  // Must come before the wait, which would otherwise never return. The wait in turn must come
  // before the test ends, as the blocked turn holds references to the local latches.
  release.count_down();
  rig.turns->waitTurnsIdle();
  // Both turns were built or offered, but neither has a "run:" line, which is the proof that the
  // refused turns were not run later.
  EXPECT_EQ(rig.host->Log(), (std::vector<std::string>{"messageTurn:hi|hi|Hi", "admit:/deploy"}));

  // The plan's todos become the conductor turn under a goal.
  rig.host->todoList = {{.Content = "step one", .Status = "completed"}, {.Content = "step two"}};
  // Drops the lines of the busy check, so the exact comparison below sees the plan command alone.
  rig.host->clearLog();
  rig.submission->Submit("/plan-exec --strict");
  rig.turns->waitTurnsIdle();
  EXPECT_EQ(rig.host->Log(), (std::vector<std::string>{
                                 "leavePlan", "setGoal:execute plan: step one:0", "strict:1",
                                 "admit:/plan-exec --strict",
                                 "run:You are the execution conductor. Route each step to the right sub-agent by "
                                 "module.|||"}));
}

}  // namespace
}  // namespace qm::control
