// The turn gate: admission of turn functions, the guarded turn task with its
// autosave companion, the finish step with "turn_done" and the hand-over to
// the next parked turn, and the status queries.
#include <exception>
#include <thread>

#include "base/foreground.h"
#include "control/goals/goal_turn.h"
#include "control/state/executor.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "i18n/messages.h"
#include "log/log.h"
#include "tool/call_context.h"

namespace qm::control {
namespace {

void emitRefusal(const turnTaskHost& host, std::string_view text) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = event::Level::kWarn;
  e.Text = std::string(text);
  host.emit(std::move(e));
}

}  // namespace

std::pair<Context, CancelFunc> TurnRunner::newTurnContextLocked() {
  // A fresh background context: the turn outlives the request that started it.
  auto [ctx, cancel] = WithCancel(taskHost_->turnBaseContext());
  core_.turnCancelLocked() = cancel;
  core_.gateLocked().running = true;
  core_.gateLocked().canceling = false;
  (void)core_.takeTurnFailureLocked();
  ++activeTurnTasks_;
  return {ctx, cancel};
}

TurnAdmission TurnRunner::admitGuardedTurn(TurnFunc fn, RunningTurn whileRunning, FinishingTurn whileFinishing,
                                           std::function<void()> onAdmit) {
  const auto& msgs = i18n::Active();
  // Write authority is asked before the mutex: every entry point comes here.
  if (!taskHost_->admitWritableInput()) return TurnAdmission::NotWritable;
  Context ctx;
  CancelFunc cancel;
  // A turn that will be parked is admitted before it waits: what onAdmit
  // writes is there before the hand-over can start it. The gate is then
  // looked at again, as it may have moved meanwhile.
  bool admitted = false;
  for (;;) {
    auto lock = core_.lock();
    if (core_.gateLocked().closed) return TurnAdmission::Closed;
    if (taskHost_->rejectDraining()) {
      lock.unlock();
      emitRefusal(*taskHost_, msgs.InputDraining);
      return TurnAdmission::Draining;
    }
    if (core_.gateLocked().rotating) {
      lock.unlock();
      emitRefusal(*taskHost_, msgs.InputSessionChanging);
      return TurnAdmission::SessionChanging;
    }
    if (core_.gateLocked().running || core_.gateLocked().finishing) {
      const bool park = core_.gateLocked().running ? whileRunning == RunningTurn::parkBehind
                                                  : whileFinishing == FinishingTurn::parkBehind;
      if (!park) return TurnAdmission::Busy;
      if (onAdmit && !admitted) {
        lock.unlock();
        onAdmit();
        admitted = true;
        continue;
      }
      parkedTurns_.push_back(std::move(fn));
      return TurnAdmission::Parked;
    }
    std::tie(ctx, cancel) = newTurnContextLocked();
    break;
  }
  if (onAdmit && !admitted) onAdmit();
  spawnGuardedTurn(std::move(ctx), std::move(cancel), std::move(fn));
  return TurnAdmission::Started;
}

void TurnRunner::spawnGuardedTurn(Context ctx, CancelFunc cancel, TurnFunc fn) {
  auto completion = std::make_shared<guardedTurnCompletion>();
  ctx = withGuardedTurnCompletion(ctx, completion);
  // The session owns this runner: holding it holds both.
  auto hold = taskHost_->keepAlive();
  TurnRunner* self = this;
  // Both tasks count until they have returned, so waiters see them gone.
  auto taskDone = [self, hold] {
    auto lock = self->core_.lock();
    --self->activeTurnTasks_;
    self->turnsIdle_.notify_all();
  };
  {
    auto lock = core_.lock();
    ++activeTurnTasks_;
  }
  // The turn keeps its own context (its cancel is the turn's stop); closing
  // the controller cancels that turn and waits here for both tasks.
  if (!core_.tasks().Go([self, hold, ctx, taskDone](const Context&) {
        self->taskHost_->autosaveWhileRunning(ctx);
        taskDone();
      }))
    taskDone();
  auto turnTask = [self, hold, ctx, cancel, fn = std::move(fn), completion, taskDone]() mutable {
    {
      // Background upkeep of the process waits while the user does; the
      // wait ends before the task counts as done, so whoever waits for the
      // turns to be idle finds the upkeep free to run.
      const foreground::Scope userWaits;
      Error result;
      try {
        result = explainError(fn(ctx));
      } catch (const std::exception& ex) {
        result = Errorf("internal error: {}", ex.what());
      } catch (...) {
        result = Error::New("internal error: unknown failure");
      }
      fn = nullptr;
      self->finishGuardedTurn(std::move(result), completion);
      cancel();
    }
    taskDone();
  };
  auto shared = std::make_shared<decltype(turnTask)>(std::move(turnTask));
  if (!core_.tasks().Go([shared](const Context&) { (*shared)(); })) {
    // Closed while admitting: the turn ends without running.
    finishGuardedTurn(Error::New("session closed"), completion);
    cancel();
    taskDone();
  }
}

void TurnRunner::finishGuardedTurn(Error err, const std::shared_ptr<guardedTurnCompletion>& completion) {
  bool canceled = false;
  // The hand-over runs whatever the earlier steps do.
  auto handOver = [&] {
    Context next;
    CancelFunc cancel;
    TurnFunc fn;
    {
      auto lock = core_.lock();
      core_.gateLocked().finishing = false;
      if (core_.gateLocked().closed) {
        turnsIdle_.notify_all();
        return;
      }
      if (!parkedTurns_.empty()) {
        fn = std::move(parkedTurns_.front());
        parkedTurns_.pop_front();
        std::tie(next, cancel) = newTurnContextLocked();
      }
      turnsIdle_.notify_all();
    }
    if (fn) {
      spawnGuardedTurn(std::move(next), std::move(cancel), std::move(fn));
      return;
    }
    queueHost_->maybeDispatchInbox();
  };
  try {
    taskHost_->clearAutoRemember();
    {
      auto lock = core_.lock();
      canceled = core_.gateLocked().canceling;
      // A turn stopped for a reason ends with it, as the cut turn keeps it,
      // not with what the cancellation did to the step it was in.
      if (canceled && stopCause_) err = Error::WithCause("stopped: " + stopCause_.Message(), stopCause_);
      stopCause_ = Error();
      // What it did that could not be written is its error, whatever the
      // cancellation that followed made of the step it was in.
      if (Error failed = core_.takeTurnFailureLocked()) err = std::move(failed);
      core_.gateLocked().running = false;
      if (!core_.gateLocked().closed) core_.gateLocked().finishing = true;
      core_.turnCancelLocked() = CancelFunc();
      core_.gateLocked().canceling = false;
    }
    std::string item_id = queueHost_->activeInboxItemID();
    std::optional<readinessFailure> readiness = finalReadinessOf(err);

    event::Event e;
    e.Kind = event::Kind::kTurnDone;
    e.Err = err;
    e.Cancelled = canceled;
    if (readiness) {
      e.Outcome = "final_readiness";
      auto r = std::make_shared<event::FinalReadiness>();
      r->Attempts = readiness->Attempts;
      r->Missing = readiness->Missing;
      e.Readiness = std::move(r);
    }
    if (completion) e.CheckpointTurn = taskHost_->checkpointTurn(*completion);
    if (executor_) {
      if (auto receipt = executor_->CompletionReceipt())
        e.Receipt = std::make_shared<const event::CompletionReceipt>(std::move(*receipt));
    }
    e.ItemID = std::move(item_id);
    queueHost_->onInboxTurnDone(err);
    taskHost_->emit(std::move(e));
  } catch (const std::exception& ex) {
    log::Warn("controller: finish turn", {{"err", Error::New(ex.what())}});
  }
  handOver();
}

void TurnRunner::waitTurnsIdle() const {
  auto lock = core_.lock();
  turnsIdle_.wait(lock, [&] {
    return activeTurnTasks_ == 0 && !core_.gateLocked().running && !core_.gateLocked().finishing &&
           (parkedTurns_.empty() || core_.gateLocked().closed);
  });
}

bool TurnRunner::Running() const {
  auto lock = core_.lock();
  return core_.gateLocked().running || core_.gateLocked().finishing;
}

bool TurnRunner::RunningAfterHandOver(Duration limit) const {
  auto lock = core_.lock();
  turnsIdle_.wait_for(lock, limit, [&] { return !core_.gateLocked().finishing || core_.gateLocked().closed; });
  return core_.gateLocked().running || core_.gateLocked().finishing;
}

bool TurnRunner::CancelRequested() const {
  auto lock = core_.lock();
  return core_.gateLocked().canceling;
}

::qm::control::RuntimeStatus TurnRunner::RuntimeStatus() const {
  ::qm::control::RuntimeStatus st;
  bool running_only = false;
  {
    auto lock = core_.lock();
    st.Running = core_.gateLocked().running || core_.gateLocked().finishing;
    st.CancelRequested = core_.gateLocked().canceling;
    running_only = core_.gateLocked().running;
  }
  st.PendingPrompt = queueHost_->pendingPrompt();
  st.BackgroundJobs = queueHost_->runningJobs();
  st.Cancellable = running_only || st.PendingPrompt;
  return st;
}

int64_t TurnRunner::Turn() const {
  auto lock = core_.lock();
  return core_.turnCountLocked();
}

int64_t TurnRunner::nextTurnNumber() {
  auto lock = core_.lock();
  return ++core_.turnCountLocked();
}

Context TurnRunner::bindTurnScope(const Context& ctx, const goalContinuationSnapshot* snapshot) {
  std::string scope_id;
  if (snapshot) {
    scope_id = snapshot->scopeID;
  } else if (auto scope = goal_.vedidaduScope()) {
    scope_id = scope->first;
  }
  if (scope_id.empty()) return ctx;
  // A goal's budgets count from its start, not from the turns before it.
  if (scope_id != budgetScope_) {
    budgetScope_ = scope_id;
    if (executor_) executor_->ResetTaskBudget();
  }
  agent::TaskBudget budget;
  budget.Cost = std::max(0.0, taskBudget_.Cost);
  budget.Wall = std::max(Duration(0), taskBudget_.Wall);
  budget.Tokens = std::max<int64_t>(0, goalTokenBudget_);
  Context out = agent::WithTaskBudget(ctx, budget);
  out = agent::withRunStepLimit(out, static_cast<int>(std::min<int64_t>(goal_.limits().maxTurnRequests, 1 << 30)),
                                kGoalTurnRequestsKey);
  auto recorder = std::make_shared<goalTurnRecorder>(goal_, scope_id, goal_.continuationToken());
  composeHost_->usageTee().setActiveRecorder(recorder);
  return tool::WithGoalTurnRecorder(out, recorder);
}

}  // namespace qm::control
