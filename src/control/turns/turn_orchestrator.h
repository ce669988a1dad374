// The turn orchestrator: everything that happens around one call of the
// runner's Run for a turn (session start, references, images, composition,
// interception, checkpoint, hooks, in-flight marker, scopes, planner
// metadata, clean-up of a cancelled turn, plan approval), and the loops that
// decide whether the host goes on by itself afterwards. It asks the turn
// runner, goals, approvals, in-flight turns, checkpoints, the lifecycle and
// the executor through their own interfaces.
//
//   TurnRequest req{.prompt = text, .rawInput = text, .display = shown};
//   Error err = orchestrator.Run(ctx, req);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/goals/goal_machine.h"
#include "control/inflight/inflight.h"
#include "control/state/turn_types.h"
#include "event/event.h"
#include "skill/runner.h"
#include "skill/skill.h"
#include "store/eventlog.h"
#include "store/meta.h"

namespace qm::agent {
class Runner;
}

namespace qm::control {

class AutoStartHold;  // inbox_control.h

class AgentSettings;
class ApprovalCentre;
class checkpointKeeper;
class CommandCatalog;
class Executor;
class ExtensionControl;
class GoalControl;
class inFlightTurns;
class References;
class SessionCore;
class SessionLifecycle;
class TurnRunner;
class turnImageRouting;
struct inboxTurn;
struct preparedInvocationTurn;

// A turn's images: data URLs sent with the user message (none when the
// model does not read images), those sub-agents may read, and the refused.
struct turnImages {
  std::vector<std::string> user;
  std::vector<std::string> candidates;
  std::vector<Error> skipped;
};

struct preparedTurn {
  std::string promptText;
  std::string rawInput;
  std::string imageText;
  std::optional<turnImages> preparedImages;
  std::string displayText;
  std::string editedText;
  // The marker written when the turn was admitted; none for host turns.
  store::InFlightTurnMeta admitted;
  bool isContinuation = false;
  std::optional<goalContinuationSnapshot> goalSnapshot;
};

// The user's own words a turn is routed on, when the text the agent gets is a
// host wrapper (the documentation prompt, a rendered skill): routing the
// wrapper would let its fixed wording, or the running skill's own name, pick
// capabilities. Blank words route nothing.
Context withRouteText(const Context& ctx, std::string words);
const std::string* routeTextOf(const Context& ctx);

// The components a turn works through; each outlives the orchestrator.
struct TurnOrchestratorParts {
  SessionCore& Core;
  TurnRunner& Turns;
  GoalControl& Goals;
  ApprovalCentre& Approvals;
  const control::AgentSettings& AgentSettings;
  inFlightTurns& InFlight;
  checkpointKeeper& Checkpoints;
  SessionLifecycle& Lifecycle;
  CommandCatalog& Catalog;
  ExtensionControl& Extensions;
  const References& Refs;
  const turnImageRouting& Images;
  std::shared_ptr<::qm::control::Executor> Executor;  // may be absent
  std::shared_ptr<agent::Runner> Runner;              // what turns run on; may be absent
  // Asked before a goal's next turn starts by itself, as before a queued item.
  std::shared_ptr<AutoStartHold> AutoStart;
};

class turnOrchestrator {
 public:
  explicit turnOrchestrator(TurnOrchestratorParts parts);
  // The runner turns run on; null when the runtime has none.
  const std::shared_ptr<agent::Runner>& runner() const { return runner_; }

  // ---- Turns ----
  // The turn of req and the goal's turns after it.
  Error Run(const Context& ctx, const TurnRequest& req);
  // The same as a turn function, for the turn runner to admit or run.
  TurnFunc Turn(TurnRequest req);
  // Admits req's turn: it starts now, parks behind a turn that is handing
  // over, or is refused. A started turn's input is on disk when this
  // returns; when it could not be saved, err says why and the turn ends
  // with that error without running.
  Submitted Admit(TurnRequest req);
  // The turn fn, admitted as Admit admits one, with words, the user's own,
  // on disk first. A marker fn does not take (as runWithInput does) is
  // settled once fn returns.
  Submitted AdmitWith(std::string words, AdmittedTurnFunc fn);
  // Runs req as Run does, its turn settling the admitted marker it takes.
  Error runWithInput(const Context& ctx, const TurnRequest& req, store::InFlightTurnMeta& admitted);
  // One turn on the caller's task without the goal loop; the sink is told
  // when it ends.
  Error RunPlain(const Context& ctx, std::string_view input);
  // The turn of a typed message; prompt runs, raw is the user's own words.
  TurnFunc MessageTurn(std::string prompt, std::string raw, std::string display);
  // Admits a turn of the user's input with the workspace references it names.
  void AdmitUserRefTurn(std::string input, std::string display);
  // The turn of a message with the skills prepared for it, or why they could not be.
  Result<TurnFunc> InvocationTurn(Result<preparedInvocationTurn> prepared, std::string_view raw,
                                  std::string_view display);
  // A held-back delivery's recovery turn: it keeps the evidence its checks gathered.
  TurnFunc RecoveryTurn(std::string prompt, std::string display);
  // The turn of a stored inbox item.
  TurnFunc ItemTurn(inboxTurn turn);
  // The goal's continuation the hold kept back, with the goal's turns after it.
  TurnFunc HeldContinuationTurn(std::string prompt);
  bool ContinuationHeld() const;
  // Starts the continuation the hold kept back; false when none is held or
  // another turn took the session first (the continuation then waits on).
  bool StartHeldContinuation();
  // Inline skills go in front of the text; sub-agent skills take it as their task.
  Error RunInvocation(const Context& ctx, const preparedInvocationTurn& prepared, std::string_view raw,
                      std::string_view display, const std::vector<std::string>& frozen_images);
  // Admits the host-run turn of a sub-agent skill's slash command.
  Submitted AdmitSubagentSkillSlash(std::string task, std::string raw, std::string display, skill::Skill s);
  // A sub-agent skill run for its answer, outside the conversation.
  Result<std::string> RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                         bool read_only);
  // Opens the turn's checkpoint before the agent runs, and records the turn's message with the generation.
  void beginCheckpoint(const Context& ctx, std::string_view prompt);

  // ---- The steps and loops of a turn ----
  Error runTurnLoopWithPreparedTurn(const Context& ctx, const preparedTurn& turn);
  Error runOrchestratedTurn(const Context& ctx, const preparedTurn& turn);
  Error runComposedSyntheticTurn(const Context& ctx, std::string_view text);
  // The host hands the prompt to each sub-agent skill in turn and writes the
  // answers as run_skill results (skill_turn.cc); the goal loop around it.
  Error runSubagentSkillTurnsGoalLoop(const Context& ctx, const std::vector<skill::Skill>& skills,
                                      std::string_view prompt, const skill::SubagentRunner& runner,
                                      std::string_view raw_input, std::string_view display, bool plan_mode);
  Error runSubagentSkillTurns(const Context& ctx, const std::vector<skill::Skill>& skills, std::string_view prompt,
                              const skill::SubagentRunner& runner, std::string_view raw_input,
                              std::string_view display, bool plan_mode, const turnImages& images);
  Error continueUntilReady(const Context& ctx, Error err);
  // Runs the goal's own turns while the goal machine says to go on.
  Error continueGoal(const Context& ctx, uint64_t token, Error err);
  // The decision on the turn taken at token; empty when it does not count.
  goalAdvanceResult advanceGoalAfterTurn(const Context& ctx, uint64_t token, const Error& err);
  // Whether a turn ran, and its error.
  std::pair<bool, Error> runGoalContinuationTurnWithRawDisplay(const Context& ctx, std::string_view prompt,
                                                               std::string_view raw_input, std::string_view display,
                                                               const goalAdvanceResult& decision);

 private:
  // An edited message's turn ends without the readiness loop.
  Error runEditedGoalLoop(const Context& ctx, const preparedTurn& turn);
  Error run(const Context& ctx, const TurnRequest& req, const store::InFlightTurnMeta& admitted);
  // The steps of one orchestrated turn; marker is the turn's, written here
  // when the admission did not.
  Error runTurnSteps(const Context& ctx, const preparedTurn& turn, int64_t start, store::InFlightTurnMeta& marker);
  Error approvePlanAfterTurn(const Context& ctx, std::vector<std::function<void()>>& finishers);
  // Ends the goal a cancelled turn was pursuing.
  void stopGoal();
  void notice(event::Level level, std::string text) const;
  void noticeWithDetail(std::string text, std::string detail) const;
  std::string lastAssistantText() const;
  int64_t messageCount() const;

  SessionCore& core_;
  TurnRunner& turns_;
  GoalControl& goals_;
  ApprovalCentre& approvals_;
  const control::AgentSettings& agentSettings_;
  inFlightTurns& inFlight_;
  checkpointKeeper& checkpoints_;
  SessionLifecycle& lifecycle_;
  CommandCatalog& catalog_;
  ExtensionControl& extensions_;
  const References& refs_;
  const turnImageRouting& images_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<agent::Runner> runner_;
  const std::shared_ptr<AutoStartHold> autoStart_;
};

// Whether a goal turn's error leaves the goal running (a failed readiness
// check or the goal's own spend budget).
bool goalTurnErrorAbsorbable(const Error& err);

// A task-budget pause the host owns, or a goal turn stopped at its request
// limit, as the goal machine takes it.
struct goalRunPause {
  std::string code;  // "budget_spend" or "turn_request_limit"
  std::string reason;
  bool paused = false;
};
goalRunPause goalPauseFromRunError(const Error& err);

}  // namespace qm::control
