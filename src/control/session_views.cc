// The narrow views the session lifecycle, the checkpoint keeper, the
// in-flight turns, the approval centre and the turn runner work through,
// each wired to the components that own what it asks for.
#include "control/controller.h"
#include "control/approvals/project_hooks_trust.h"
#include "control/session/extension_session.h"
#include "extension/runtime.h"
#include "netclient/http.h"

namespace qm::control {

// The checkpoints' view.
class controllerCheckpointSession : public checkpointSession {
 public:
  controllerCheckpointSession(SessionCore& core, SessionLifecycle& life, std::shared_ptr<Executor> executor)
      : core_(core), life_(life), executor_(std::move(executor)) {}
  // The pointer is fixed at construction, so the answer stays the same for the life of the view.
  bool hasAgent() const override { return executor_ != nullptr; }
  agent::SessionPtr conversation() const override { return conversationOf(executor_); }
  void observeMutations(std::shared_ptr<checkpoint::MutationObserver> observer) override {
    // Without an executor the observer is simply dropped; no error tells the caller.
    if (executor_) executor_->SetMutationObserver(std::move(observer));
  }
  void conversationRewritten() override {
    if (executor_) executor_->InvalidateProjection();
  }
  // EmptySession::save is passed explicitly, because a rewind can leave a conversation with
  // nothing in it. The in-flight view's saveRewrite leaves this argument at its default.
  std::pair<bool, Error> saveRewrite() override { return life_.saves().snapshotWithDurability(SaveKind::rewrite, EmptySession::save); }
  std::string sessionPath() const override { return life_.place().path(); }
  // A checkpoint change uses the same rotation bracket as the lifecycle's switching part, and
  // endChange is its closing half. An error from here is handed to the keeper unchanged.
  Error beginChange() override { return life_.switching().beginRotation(); }
  void endChange() override { life_.switching().endRotation(); }
  void notice(event::Level level, std::string text) const override { core_.notice(level, std::move(text)); }
  Error summarizeAtBoundary(const Context& ctx, int64_t index, bool after) override {
    // Needs an executor, so hasAgent() must be true before this call. The two executor calls above
    // do nothing without one.
    return executor_->SummarizeAtBoundary(ctx, index, after);
  }

 private:
  // The core and the lifecycle are borrowed and must outlive this view; the executor is shared and
  // kept alive by it.
  SessionCore& core_;
  SessionLifecycle& life_;
  const std::shared_ptr<Executor> executor_;
};

// The concrete class stays private to this source file; callers own the view and know it only as
// the interface.
std::unique_ptr<checkpointSession> newCheckpointSession(SessionCore& core, SessionLifecycle& life,
                                                        std::shared_ptr<Executor> executor) {
  return std::make_unique<controllerCheckpointSession>(core, life, std::move(executor));
}

// The in-flight turns' view.
class controllerInFlightSession : public inFlightSession {
 public:
  controllerInFlightSession(SessionCore& core, SessionLifecycle& life, std::shared_ptr<Executor> executor)
      : core_(core), life_(life), executor_(std::move(executor)) {}
  std::string sessionPath() const override { return life_.place().path(); }
  bool hasAgent() const override { return executor_ != nullptr; }
  agent::SessionPtr conversation() const override { return conversationOf(executor_); }
  std::pair<bool, Error> saveTurn(size_t before, turnCommit& commit) override {
    // The saver takes a pointer where this interface takes a reference, so from here it is never
    // null. The commit stays owned by the caller.
    return life_.saves().snapshotActivityIfChanged(before, &commit);
  }
  std::pair<bool, Error> saveRewrite() override { return life_.saves().snapshotWithDurability(SaveKind::rewrite); }
  // Differs from saveRewrite in both arguments: a plain save, with the empty-session choice
  // spelled out.
  std::pair<bool, Error> saveEmpty() override { return life_.saves().snapshotWithDurability(SaveKind::plain, EmptySession::save); }
  // The cut goes through the lifecycle's saves rather than straight to the conversation, so the
  // part that writes the transcript also makes the replacement.
  void replaceAfterCut(std::vector<provider::Message> messages) override { life_.saves().replaceAfterCut(std::move(messages)); }
  void notice(event::Level level, std::string text) const override { core_.notice(level, std::move(text)); }

 private:
  SessionCore& core_;
  SessionLifecycle& life_;
  const std::shared_ptr<Executor> executor_;
};

std::unique_ptr<inFlightSession> newInFlightSession(SessionCore& core, SessionLifecycle& life,
                                                    std::shared_ptr<Executor> executor) {
  return std::make_unique<controllerInFlightSession>(core, life, std::move(executor));
}

// The session lifecycle's views: what follows the session's path, the
// session's surroundings, and its tasks.
class controllerSessionFollowers : public sessionFollowers {
 public:
  // The view keeps its own copy of the parts bundle. The const on p_ fixes which components it
  // works with; it does not stop calls that change them.
  explicit controllerSessionFollowers(const lifecycleParts& p) : p_(p) {}
  void pauseInbox() override { p_.inbox.pauseOnRotate(); }
  void rebindInbox() override { p_.inbox.rebind(); }
  void dispatchInbox() override { p_.inbox.maybeDispatch(); }
  // Clearing has no call of its own here: it is setting an empty goal.
  void clearGoal() override { p_.goals.SetGoalWithResearchMode("", 0); }
  void restoreGoal(std::string_view path) override { p_.goals.restoreForSession(path); }
  void restoreTerminalGoalTodos(std::string_view path) override { p_.goals.restoreTerminalGoalTodos(path); }
  // For this and the two recovery calls below, the path comes from the caller and not from the
  // lifecycle's current place, so the caller decides which session's Auto Guard state is meant.
  void loadRecovery(std::string_view path) override { p_.approvals.AutoGuard().loadRecoveryState(path); }
  void carryRecovery(std::string_view path) override { p_.approvals.AutoGuard().carryRecoveryState(path); }
  void flushRecovery(std::string_view path) override { p_.approvals.AutoGuard().flushRecoveryPersistence(path); }
  // The goal state file and the checkpoint folder both follow the path.
  void rebindCheckpoints(std::string_view path) override {
    // Both rebinds belong to one call. If only one were made, goal state and checkpoints would
    // follow different session paths.
    p_.goals.followSession(path);
    p_.checkpoints.rebind(path);
  }
  void recoverCheckpointTransactions() override { p_.checkpoints.recoverTransactions(); }
  void recoverInFlight(std::string_view path) override { p_.inFlight.recover(path); }
  void transplantInFlight(std::string_view from, std::string_view to) override { p_.inFlight.transplant(from, to); }

 private:
  const lifecycleParts p_;
};

class controllerSessionSurroundings : public sessionSurroundings {
 public:
  explicit controllerSessionSurroundings(const lifecycleParts& p) : p_(p) {}
  std::string systemPrompt() const override { return p_.turns.SystemPrompt(); }
  std::shared_ptr<extension::dispatch::Dispatcher> extensions() const override { return p_.extensions.Dispatcher(); }
  void extensionWarn(std::string_view subject, const Error& err) const override {
    p_.extensions.extensionWarn(subject, err);
  }
  void notice(event::Level level, std::string text, std::string code, std::string audience) const override {
    p_.core.notice(level, std::move(text), std::move(code), std::move(audience));
  }
  void enqueueHookContexts(const std::vector<std::string>& blocks) override { p_.turns.enqueueHookContexts(blocks); }
  // The outcome of the question is discarded, so neither a refusal nor an error reaches the
  // lifecycle through this call.
  void trustProjectHooks(const Context& ctx) override {
    (void)askProjectHooksTrust(p_.hooksTrust, ctx, HooksTrustAsk::UnlessDeclined);
  }

 private:
  const lifecycleParts p_;
};

class controllerSessionTasks : public sessionTaskHost {
 public:
  explicit controllerSessionTasks(const lifecycleParts& p) : p_(p) {}
  // The core's bool is passed back, unlike the approval view's go(), which returns nothing to its
  // caller.
  bool go(std::function<void()> work) override { return p_.core.goHeld(std::move(work)); }
  bool goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn, std::function<void()> after) override {
    return p_.core.goWhileAlive(ctx, std::move(fn), std::move(after));
  }
  // The approval view starts its work through the core's tasks() as well, so closing them here
  // concerns that work too and not just the lifecycle's own.
  void closeTasks() override { p_.core.tasks().Close(); }
  // Clears the same book that the turn host's cancelOpenPrompts clears and pendingPrompt asks.
  void clearApprovals() override { p_.approvals.book().clearAll(); }

 private:
  const lifecycleParts p_;
};

lifecycleViews newLifecycleViews(const lifecycleParts& parts) {
  // Three separate objects are made, each with its own copy of parts, so one view can be released
  // without the others. Designated initializers must stay in the order in which lifecycleViews
  // declares its members.
  return {.followers = std::make_shared<controllerSessionFollowers>(parts),
          .surroundings = std::make_shared<controllerSessionSurroundings>(parts),
          .tasks = std::make_shared<controllerSessionTasks>(parts)};
}

// The approval centre's view.
class controllerApprovalSession : public approvalSession {
 public:
  // The turn host below reaches the approval centre, and this view reaches the turn runner.
  // Holding plain references here keeps that circle from becoming one of ownership, but the
  // components must outlive the view.
  controllerApprovalSession(SessionCore& core, SessionLifecycle& life, TurnRunner& turns, MemoryServices& memory)
      : core_(core), life_(life), turns_(turns), memory_(memory) {}
  // The sink is asked of the core on each call rather than stored, so a chain installed later is
  // picked up.
  event::SinkPtr sink() const override { return core_.sink(); }
  std::string sessionPath() const override { return life_.place().path(); }
  bool turnRunning() const override { return turns_.TurnRunning(); }
  void cancelTurn() override { turns_.Cancel(); }
  bool authorizeAutoRemember(std::string_view arguments_json) override {
    return memory_.AuthorizeAutoRemember(arguments_json);
  }
  void go(const Context& ctx, std::function<void(const Context&)> fn) override { core_.tasks().Go(ctx, std::move(fn)); }
  // The returned string is the seed that completePlanTodos takes back later, so the approval
  // centre has to keep it between the two calls.
  std::string seedPlanTodos(std::string_view plan) override { return turns_.seedPlanTodos(plan); }
  bool hasTodoUpdateSince(int64_t index) const override { return turns_.hasTodoUpdateSince(index); }
  void completePlanTodos(std::string_view seed) override { turns_.completePlanTodos(seed); }

 private:
  SessionCore& core_;
  SessionLifecycle& life_;
  TurnRunner& turns_;
  MemoryServices& memory_;
};

std::unique_ptr<approvalSession> newApprovalSession(SessionCore& core, SessionLifecycle& life, TurnRunner& turns,
                                                    MemoryServices& memory) {
  return std::make_unique<controllerApprovalSession>(core, life, turns, memory);
}

// The turn runner's view.
// One object serves as all three of the runner's views.
class controllerTurnHost : public turnTaskHost, public turnQueueHost, public turnComposeHost {
 public:
  explicit controllerTurnHost(const turnHostParts& p) : p_(p) {}
  // The handle is type-erased: its holder can keep it or let it go, but cannot reach the object
  // through it.
  std::shared_ptr<void> keepAlive() override { return p_.core.keepAlive(); }
  void emit(event::Event e) const override { p_.core.emit(std::move(e)); }
  bool admitWritableInput() override { return p_.lifecycle.saves().admitWritableInput(); }
  bool rejectDraining() override { return p_.lifecycle.generations().rejectDraining(); }
  // Starts from Background(), so no caller's cancellation or values reach the turn. The launch
  // approval is added first and the request notice is wrapped around it.
  Context turnBaseContext() override { return withRequestWritten(p_.mcp->WithLaunchApproval(Background())); }
  // Starts from the caller's context, so its cancellation and values carry into the turn. It also
  // adds the runtime owner, which turnBaseContext does not, before the launch approval and the
  // request notice.
  Context callerTurnContext(const Context& parent) override {
    return withRequestWritten(
        p_.mcp->WithLaunchApproval(extension::ContextWithRuntimeOwner(parent, p_.lifecycle.generations().owner())));
  }
  Error ensureWriteAuthorityReady() override { return p_.lifecycle.saves().ensureWriteAuthorityReady(); }
  // Records on whatever sink the core has at this moment, not on the one it had when the host was
  // made.
  void recordTurnCompletion() override { event::RecordTurnCompletion(p_.core.sink()); }
  void autosaveWhileRunning(const Context& ctx) override { p_.lifecycle.saves().autosaveWhileRunning(ctx); }
  void clearAutoRemember() override { p_.memory.ClearAutoRemember(); }
  std::string activeInboxItemID() override { return p_.inbox.activeItemID(); }
  // An empty optional means that the keeper gave no turn for this completion, so callers must test
  // it before using the number.
  std::optional<int64_t> checkpointTurn(const guardedTurnCompletion& completion) const override {
    return p_.checkpoints.validatedTurn(completion);
  }
  // Reporting the end of a turn and asking for the next queued message are separate calls, so the
  // turn runner decides when the next dispatch may happen.
  void onInboxTurnDone(const Error& err) override { p_.inbox.onTurnDone(err); }
  void maybeDispatchInbox() override { p_.inbox.maybeDispatch(); }
  void cancelOpenPrompts() override { p_.approvals.book().clearAll(); }
  // No turn runs: a cancel stops the goal.
  void cancelWhileIdle() override { p_.goals.StopIfActive("stopped"); }
  bool pendingPrompt() const override { return p_.approvals.book().hasPending(); }
  // Counts the jobs that the queries list at the time of the call; the number is not kept up to
  // date afterwards.
  int runningJobs() const override { return static_cast<int>(p_.queries.Jobs().size()); }
  composeSettings takeComposeSettings() override {
    // The request returns to the turn runner that asked, now with the languages and plan mode
    // filled in from the components that own them. The runner therefore needs no direct link to
    // either.
    return p_.turns.takeComposeSettings(p_.agentSettings.displayLanguages(), p_.approvals.PlanMode());
  }
  std::pair<std::string, std::string> languages() const override { return p_.agentSettings.displayLanguages(); }
  MemoryServices& memory() const override { return p_.memory; }
  std::string takeBackgroundJobsNote() override { return p_.lifecycle.saves().takeCompletedJobsNote(); }
  bool planMode() const override { return p_.approvals.PlanMode(); }
  std::string agentPreset() const override { return p_.agentSettings.AgentPreset(); }
  // Dereferences the goal control's tee, so one must exist whenever this is called. The caller
  // gets a reference and no share in its lifetime.
  goalUsageTee& usageTee() const override { return *p_.goals.usageTee(); }
  std::vector<provider::Message> history() const override { return historyOf(p_.executor); }

 private:
  // Every model request of a turn carries the runtime's notice.
  Context withRequestWritten(Context ctx) const {
    // With no callback set the context passes through unchanged. Both context builders above end
    // here, so a new one must do the same for its requests to carry the notice.
    return p_.requestWritten ? netclient::WithRequestWritten(ctx, p_.requestWritten) : ctx;
  }

  const turnHostParts p_;
};

turnHostViews newTurnHost(const turnHostParts& parts) {
  // The three views share one host, which lives until the last of them is released.
  auto host = std::make_shared<controllerTurnHost>(parts);
  return {.task = host, .queue = host, .compose = host};
}

}  // namespace qm::control
