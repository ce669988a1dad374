// The turn runner of one session: admission of turn functions (start, park
// behind the running turn, or refuse), the guarded turn task with its
// autosave companion and the hand-over to the next parked turn, the turn a
// caller runs on its own task, cancel, the shell escape, steering, input
// composition with the queued hook contexts, the planner metadata and plan
// todos of a turn, and the display record of a finished turn. What it needs
// of the session comes through the views of turnHostViews.
//
//   TurnRunner turns({host, host, host}, core, {.Executor = exec, .Goal = &goal});
//   turns.admitGuardedTurn(fn, RunningTurn::refuse, FinishingTurn::parkBehind);
//   turns.Cancel();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/budget.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "control/state/session_core.h"
#include "control/state/turn_types.h"
#include "event/event.h"
#include "sandbox/shell.h"

namespace qm::control {

class Executor;
class MemoryServices;
class goalMachine;
class goalUsageTee;

// What the turn runner uses of the session it belongs to, in three small
// views: the turn task's life, the queue and cancel around it, and what a
// composed input carries.

// Admission and the life of a turn task.
class turnTaskHost {
 public:
  virtual ~turnTaskHost() = default;
  // Holds the session alive while a turn task runs.
  virtual std::shared_ptr<void> keepAlive() = 0;
  virtual void emit(event::Event e) const = 0;
  // The session's write authority; false refuses (and has said why).
  virtual bool admitWritableInput() = 0;
  // Asked with the session's lock held: a draining runtime takes no turn.
  virtual bool rejectDraining() = 0;
  // The base context of a turn started on a task of its own, and of one
  // the caller runs on its task under parent.
  virtual Context turnBaseContext() = 0;
  virtual Context callerTurnContext(const Context& parent) = 0;
  virtual Error ensureWriteAuthorityReady() = 0;
  // Tells the session's sink that a turn the caller ran has ended.
  virtual void recordTurnCompletion() = 0;
  virtual void autosaveWhileRunning(const Context& ctx) = 0;
  // The finish step of a guarded turn.
  virtual void clearAutoRemember() = 0;
  virtual std::optional<int64_t> checkpointTurn(const guardedTurnCompletion& completion) const = 0;
};

// The inbox the next turn comes from, and what a cancel ends.
class turnQueueHost {
 public:
  virtual ~turnQueueHost() = default;
  virtual std::string activeInboxItemID() = 0;
  virtual void onInboxTurnDone(const Error& err) = 0;
  virtual void maybeDispatchInbox() = 0;
  // Cancel: the open prompts of a cancelled turn end; with no turn running,
  // the idle cancel (the goal stops).
  virtual void cancelOpenPrompts() = 0;
  virtual void cancelWhileIdle() = 0;
  virtual bool pendingPrompt() const = 0;
  virtual int runningJobs() const = 0;
};

// What a composed input carries of the session.
class turnComposeHost {
 public:
  virtual ~turnComposeHost() = default;
  // The session's settings a composed input carries.
  struct composeSettings {
    std::string response;
    std::string reasoning;
    bool planMode = false;
    std::string environment;  // a completed environment section not yet sent; taken
  };
  virtual composeSettings takeComposeSettings() = 0;
  virtual std::pair<std::string, std::string> languages() const = 0;
  virtual MemoryServices& memory() const = 0;
  // The completed background jobs' note of the session, taken.
  virtual std::string takeBackgroundJobsNote() = 0;
  virtual bool planMode() const = 0;
  virtual std::string agentPreset() const = 0;
  virtual goalUsageTee& usageTee() const = 0;
  virtual std::vector<provider::Message> history() const = 0;
};

// The three views; one object may serve as all of them.
struct turnHostViews {
  std::shared_ptr<turnTaskHost> task;
  std::shared_ptr<turnQueueHost> queue;
  std::shared_ptr<turnComposeHost> compose;
};

// What admission does with a turn that comes while another one runs, and
// while one hands over (its finish step): refuse it, or park it behind.
enum class RunningTurn { refuse, parkBehind };
enum class FinishingTurn { refuse, parkBehind };

struct TurnRunnerOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  goalMachine* Goal = nullptr;                          // required
  std::string WorkspaceRoot{};
  sandbox::Shell Shell{};  // an empty path: the resolved default shell
  Duration ShellTimeout = std::chrono::minutes(2);
  agent::TaskBudget TaskBudget{};
  int64_t GoalTokenBudget = 0;
  std::string SystemPrompt{};  // the prompt fresh sessions start with
};

class TurnRunner {
 public:
  // The turn gate is the core's, read under its lock with state of the
  // session that must not change between the check and its use. Turns run
  // on the core's tasks, which the session closes.
  TurnRunner(turnHostViews host, SessionCore& core, TurnRunnerOptions options);

  // ---- Admission ----
  // Starts fn now on a task of its own, parks it behind the current turn or
  // refuses it. onAdmit runs once the turn is to start or be parked, before
  // its task starts or it joins the parked ones, with no lock held.
  TurnAdmission admitGuardedTurn(TurnFunc fn, RunningTurn whileRunning, FinishingTurn whileFinishing,
                                 std::function<void()> onAdmit = nullptr);
  // Runs fn on the caller's task under the turn gate; prepare (may be
  // empty) runs once the gate is held and can refuse the turn (turn_sync.cc).
  Error runSynchronousTurn(const Context& ctx, std::function<Error()> prepare, TurnFunc fn);
  // Blocks until no turn runs, finishes or waits parked (tests, shutdown).
  void waitTurnsIdle() const;

  // ---- The running turn ----
  // A turn the caller runs itself: its cancellable context.
  Context BeginTurn(const Context& parent);
  void FinishTurn();
  bool TurnRunning() const;
  // With a turn running, cancels it; else the idle cancel. A cause says why
  // (the cut turn keeps it for whoever reads the session later).
  void Cancel(Error cause = Error());
  bool Running() const;
  // Running, after a turn that is handing over has done so (waiting at most
  // limit): "turn_done" goes out before the hand-over, and a client that
  // answers it at once must find the session free.
  bool RunningAfterHandOver(Duration limit) const;
  bool CancelRequested() const;
  ::qm::control::RuntimeStatus RuntimeStatus() const;
  // The number of the last turn the prompt-submit hooks saw.
  int64_t Turn() const;
  int64_t nextTurnNumber();

  // A turn is running or handing over (the core's lock held).
  bool busyLocked() const { return core_.gateLocked().running || core_.gateLocked().finishing; }

  // ---- Goal scope of a turn ----
  Context bindTurnScope(const Context& ctx, const goalContinuationSnapshot* snapshot);

  // ---- Shell escape: the outcome arrives as events ----
  void RunShell(std::string_view command);
  Error runShellTask(const Context& ctx, std::string command);

  // ---- Steering a running turn ----
  bool TrySteer(std::string_view text);
  void Steer(std::string_view text);
  TurnAdmission submitSteerFallback(std::string text);
  bool SteerConsumed() const;

  // ---- Input composition ----
  std::string Compose(std::string_view text);
  std::string compose(std::string_view prompt, std::string_view raw_input, bool fresh);
  std::string composeWithGoal(std::string_view prompt, std::string_view raw_input, bool fresh, std::string_view goal,
                              std::string_view status);
  std::string ComposeSynthetic(std::string_view text) const;
  void enqueueHookContexts(const std::vector<std::string>& items);
  std::vector<std::string> drainHookContexts();
  std::string drainHookContextBlock();
  std::string activeGoalBlockForTurn(std::string_view goal);
  // The system prompt fresh sessions start with.
  std::string SystemPrompt() const;
  // The executor starts over with prompt as its only message (none for "");
  // nothing without an executor.
  void ApplyExtensionSystemPrompt(std::string_view prompt);
  // The environment section, composed from what was known at build, now
  // complete: fresh sessions start with it; the current session takes it in
  // its system prompt when nothing was sent yet and no turn runs, else in
  // the next turn's input, so that a prompt a provider has cached stays as
  // it was. No turn waits for it.
  void CompleteEnvironmentSection(std::string_view partial, std::string_view complete);
  // The environment section the next turn takes, once.
  std::string takeEnvironmentUpdate();
  // What a composed input carries: the display languages, plan mode and the
  // environment section not yet sent, taken.
  turnComposeHost::composeSettings takeComposeSettings(std::pair<std::string, std::string> languages, bool plan_mode);
  bool needsFullGoalContract(std::string_view goal);

  // ---- Planner route metadata and plan todos ----
  Context withPlannerTurnMetadata(const Context& ctx, std::string_view raw_input, bool synthetic) const;
  std::string seedPlanTodos(std::string_view plan);
  void completePlanTodos(std::string_view seed);
  bool hasTodoUpdateSince(int64_t index) const;

  // ---- Turn finishers: the display text and the pre-edit text of the first
  // user message at or after the index ----
  void SetDisplayRecorder(DisplayRecorder recorder);
  void recordDisplayForNewUser(int64_t start, std::string_view display);
  void markEditedForNewUser(int64_t start, std::string_view pre_edit);

 private:
  friend struct TurnTestAccess;
  std::pair<Context, CancelFunc> newTurnContextLocked();
  void spawnGuardedTurn(Context ctx, CancelFunc cancel, TurnFunc fn);
  void finishGuardedTurn(Error err, const std::shared_ptr<guardedTurnCompletion>& completion);
  void emitSeedCall(std::string_view args, std::string_view output) const;
  void completeEnvironmentSectionLocked(std::string_view partial, std::string_view complete);

  const std::shared_ptr<turnTaskHost> taskHost_;
  const std::shared_ptr<turnQueueHost> queueHost_;
  const std::shared_ptr<turnComposeHost> composeHost_;
  SessionCore& core_;
  const std::shared_ptr<Executor> executor_;
  goalMachine& goal_;
  const std::string workspaceRoot_;
  const sandbox::Shell shell_;
  const Duration shellTimeout_;
  const agent::TaskBudget taskBudget_;
  const int64_t goalTokenBudget_;
  // The goal run whose budgets the executor's task counters hold; only the
  // turn task touches it.
  std::string budgetScope_;

  // Under the core's lock.
  std::deque<TurnFunc> parkedTurns_;
  int activeTurnTasks_ = 0;
  // Why the running turn was stopped, when a cause was given (under the core's lock).
  Error stopCause_;
  mutable std::condition_variable turnsIdle_;
  std::vector<std::string> hookContexts_;
  DisplayRecorder displayRecorder_;
  std::string systemPrompt_;
  std::string environmentUpdate_;
};

}  // namespace qm::control
