// Submission of typed input: a line is routed through memory notes, the
// remember command, the goal command and the shell escape, then through the
// built-in slash commands (compaction, /context, /new, /clear, branches,
// /rewind, /plan-exec, /prometheus, docs, custom commands, skills, MCP
// prompts), and what is left goes to the model as a turn. The turns are
// admitted by the turn runner; what a command does to the session goes
// through the small views below.
//
//   TurnSubmission s({.catalog = c, .admission = a, .verbs = v, .goals = g}, turns, root);
//   s.Submit("/goal ship the release");
//   Submitted r = s.Submit(FrontEndTurnRequest("fix the test"));  // r.err: not saved
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/commands/commands.h"
#include "control/goals/goal_machine.h"
#include "control/inflight/inflight.h"
#include "control/inbox/inbox.h"
#include "control/session/session_place.h"
#include "control/state/turn_types.h"
#include "event/event.h"
#include "evidence/todo.h"
#include "skill/skill.h"

namespace qm::control {

// ---- Commands as input ----
std::pair<std::string, bool> MemoryQuickAddNote(std::string_view input);
std::pair<std::string, bool> RememberCommandNote(std::string_view input);
enum class GoalCommandAction : int { Status = 0, Set = 1, Clear = 2, Pause = 3, Resume = 4 };
struct GoalCommand {
  GoalCommandAction Action = GoalCommandAction::Status;
  std::string Text;
  bool Strict = false;
  int ResearchMode = 0;  // 0 no flag, 1 research, 2 no research
  bool DeprecatedBudgetFlag = false;
};
std::optional<GoalCommand> ParseGoalCommand(std::string_view input);
struct leadingGoalFlags {
  bool strict = false;
  int researchMode = 0;
  std::string rest;
};
leadingGoalFlags parseLeadingGoalFlags(std::string_view text);
// The body with $$, $ARGUMENTS and $N replaced from the arguments.
std::string renderCustomCommand(std::string_view body, const std::vector<std::string>& args);
// After trimming: empty, a memory note, a remember command, or "!" or "/" first.
bool isNonTurnHTTPInput(std::string_view input);

class TurnRunner;
class MemoryServices;
class DocsServices;

// What the submission paths use of the session they belong to, in four
// small views: the command catalog, the orchestrator's admission, the
// session verbs and the goal with plan mode.

// The catalogs a line is looked up in.
class submissionCatalog {
 public:
  virtual ~submissionCatalog() = default;
  virtual MemoryServices& memory() const = 0;
  virtual DocsServices& docs() const = 0;
  // True when the line was a management command (its notice emitted).
  virtual bool managementNotice(std::string_view command) = 0;
  virtual bool isBuiltinDocsSlash(std::string_view name) const = 0;
  virtual std::pair<std::string, bool> customCommand(std::string_view command) const = 0;
  virtual std::optional<skillInvocation> resolveSkillInvocation(std::string_view command) const = 0;
  virtual std::string renderSkill(std::string_view args, const skill::Skill& s) const = 0;
  virtual mcpPromptResult mcpPrompt(const Context& ctx, std::string_view command) const = 0;
  virtual std::vector<std::string> projectModules() const = 0;
};

// The turns the orchestrator builds and admits, and those run on the caller's task.
class submissionAdmission {
 public:
  virtual ~submissionAdmission() = default;
  // The session's write authority; false refuses (and has said why).
  virtual bool admitWritableInput() = 0;
  virtual Error ensureWriteAuthorityReady() = 0;
  // Whether a model runs turns at all.
  virtual bool hasRunner() const = 0;
  // A typed message as one orchestrated turn loop.
  virtual TurnFunc messageTurn(std::string prompt, std::string raw, std::string display) = 0;
  // A text or reference turn (the references of its line are resolved
  // first), its input on disk before this returns.
  virtual Submitted admitTurn(TurnRequest req) = 0;
  // The turn fn with words, the user's own, on disk before this returns.
  virtual Submitted admitTurnWith(std::string words, AdmittedTurnFunc fn) = 0;
  // Runs req's turn as promptTurn's does, settling the admitted marker it takes.
  virtual Error runAdmittedTurn(const Context& ctx, const TurnRequest& req, store::InFlightTurnMeta& admitted) = 0;
  virtual Submitted admitSubagentSkillSlash(std::string task, std::string raw, std::string display,
                                            skill::Skill s) = 0;
  // The delivery recovery turn: it keeps the evidence its checks gathered.
  virtual TurnFunc recoveryTurn(std::string prompt, std::string display) = 0;
  // The turn of a message with the skills the composer named, or why it cannot run.
  virtual Result<TurnFunc> invocationTurn(std::string_view input, std::string_view display,
                                          const std::vector<InboxInvocationRequest>& invocations) = 0;
  // A turn of the input with its references resolved, shown as display.
  virtual void admitUserRefTurn(std::string input, std::string display) = 0;
  // Runs fn under the turn gate on the caller's task; its end is told as a guarded turn's is.
  virtual Error runSynchronous(const Context& ctx, TurnFunc fn) = 0;
  // The input as one plain turn, outside admission.
  virtual Error runPlainTurn(const Context& ctx, std::string_view input) = 0;
};

// The session verbs: new, clear, branch, rewind, compact.
class sessionVerbs {
 public:
  virtual ~sessionVerbs() = default;
  // Runs fn on the session's own task group (outside the turn gate), while the session lives.
  virtual void runSessionTask(std::function<void(const Context&)> fn) = 0;
  virtual std::pair<std::string, std::string> contextReportText() const = 0;
  // /new or /clear on a task of its own; the outcome becomes a notice. On
  // the caller's task it is done when this returns (what the front end
  // sends next finds the new session).
  virtual void runFreshSession(FreshSession kind, RunOn where) = 0;
  virtual Error compact(const Context& ctx, std::string_view instructions) = 0;
  virtual Error snapshotRewrite() = 0;
  // The branch and rewind commands announce their own outcome.
  virtual std::string branchTreeText() = 0;
  virtual void branch(std::string_view name) = 0;
  virtual void switchBranch(std::string_view query) = 0;
  // The turn and scope of "/rewind" arguments over the session's checkpoints.
  virtual Result<std::pair<int64_t, RewindScope>> parseRewind(std::string_view args) const = 0;
  virtual void rewind(int64_t turn, RewindScope scope) = 0;
};

// The goal, plan mode and the plan's todos, and the events the commands emit.
class submissionGoals {
 public:
  virtual ~submissionGoals() = default;
  virtual void emit(event::Event e) const = 0;
  virtual void leavePlanMode() = 0;
  virtual void setGoal(std::string_view text, int research_mode) = 0;
  virtual void goalStrict(bool strict) = 0;
  virtual bool pauseGoal() = 0;
  virtual bool resumeGoal() = 0;
  virtual bool goalActive() const = 0;
  virtual std::string goalText() const = 0;
  virtual GoalRuntimeView goalRuntime() const = 0;
  virtual std::vector<evidence::TodoItem> todos() const = 0;
};

// The four views; one object may serve as several.
struct submissionViews {
  std::shared_ptr<submissionCatalog> catalog;
  std::shared_ptr<submissionAdmission> admission;
  std::shared_ptr<sessionVerbs> verbs;
  std::shared_ptr<submissionGoals> goals;
};

class TurnSubmission {
 public:
  TurnSubmission(submissionViews views, TurnRunner& turns, std::string workspace_root);

  // ---- Entry points: the outcome arrives as events ----
  void Send(std::string_view text) { SendWithRaw(text, text); }
  void SendWithRaw(std::string_view prompt, std::string_view raw);
  // The input routed through notes, goal commands, the shell escape and
  // the built-in commands; what is left is admitted as a turn, whose input
  // is on disk when this returns. A front end's input runs no shell escape,
  // names only scoped references, and keeps its format only for a turn.
  Submitted Submit(TurnRequest req);
  Submitted Submit(std::string_view input) {
    std::string text(input);
    return Submit(TurnRequest{.prompt = text, .rawInput = text});
  }
  // The transcript shows display for the new message instead of the composed prompt.
  void SubmitDisplay(std::string_view display, std::string_view input) {
    std::string text(input);
    (void)Submit(TurnRequest{.prompt = text, .rawInput = text, .display = std::string(display)});
  }
  // An edited and re-sent message: the new message is marked edited and keeps
  // pre_edit, the text it had before the edit, as its original.
  void SubmitEditedDisplay(std::string_view display, std::string_view input, std::string_view pre_edit) {
    std::string text(input);
    (void)Submit(
        TurnRequest{.prompt = text, .rawInput = text, .display = std::string(display), .preEdit = std::string(pre_edit)});
  }
  // A typed message as one orchestrated turn loop, parked behind a turn that hands over.
  TurnAdmission submitMessageTurn(std::string prompt, std::string raw_input, std::string display_text);
  // A turn of the input with its references resolved, shown as display.
  void SubmitUserTurn(std::string_view display, std::string_view input);
  // The turn that retries a delivery its readiness check held back.
  void SubmitVedidaduRecovery(std::string_view display, std::string_view prompt);
  // The input with the skills the composer named in it: inline skills go in
  // front of the text, sub-agent skills take it as their task.
  void SubmitInvocationDisplay(std::string_view display, std::string_view input,
                               const std::vector<InboxInvocationRequest>& invocations);

  // ---- Turns on the caller's task ----
  // One turn of the text, for callers that wait for its error.
  Error RunTurn(const Context& ctx, std::string_view text);
  // The input as one plain turn outside admission: no turn flag, no
  // "turn_done"; the error as the runner gave it.
  Error Run(const Context& ctx, std::string_view input);

  // ---- Built-in command dispatch (commands.cc) ----
  // command: the request's input trimmed.
  Submitted submitCommandOrTurnReady(std::string_view command, const TurnRequest& req);
  // What came of a goal command (applied); none when the line is not one.
  std::optional<Submitted> applyGoalCommand(std::string_view command, std::string_view display);

 private:
  void rememberProjectNote(std::string_view note);
  Submitted startGoalCommandTurn(std::string_view command, std::string_view display);
  void compactAndReport(const Context& ctx, std::string_view instructions);
  Submitted applyPlanExec(std::string_view command, std::string_view display);
  Submitted applyPrometheus(std::string_view command, std::string_view display);
  // A command's turn of turn's prompt, with words (the typed command) on
  // disk before it returns.
  Submitted admitPromptTurn(std::string words, TurnRequest turn);
  void notice(std::string text, std::string detail = "") const;

  const std::shared_ptr<submissionCatalog> catalog_;
  const std::shared_ptr<submissionAdmission> admission_;
  const std::shared_ptr<sessionVerbs> verbs_;
  const std::shared_ptr<submissionGoals> goals_;
  TurnRunner& turns_;
  const std::string workspaceRoot_;
};

}  // namespace qm::control
