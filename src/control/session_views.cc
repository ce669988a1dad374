// The controller as its session components see it: the narrow views the
// session lifecycle, the checkpoint keeper, the in-flight turns, the
// approval centre and the turn runner work through, and the steps that join
// a component's work to the rest of the session.
#include "control/controller.h"
#include "control/session/extension_session.h"
#include "control/approvals/project_hooks_trust.h"
#include "extension/runtime.h"

namespace qm::control {

// The controller as its checkpoints see it.
class controllerCheckpointSession : public checkpointSession {
 public:
  explicit controllerCheckpointSession(Controller& c) : c_(c) {}
  bool hasAgent() const override { return c_.executor_ != nullptr; }
  agent::SessionPtr conversation() const override { return c_.executor_ ? c_.executor_->Session() : nullptr; }
  void observeMutations(std::shared_ptr<checkpoint::MutationObserver> observer) override {
    if (c_.executor_) c_.executor_->SetMutationObserver(std::move(observer));
  }
  void conversationRewritten() override {
    if (c_.executor_) c_.executor_->InvalidateProjection();
  }
  std::pair<bool, Error> saveRewrite() override {
    return c_.lifecycle_.snapshotWithDurability(false, true, false, true);
  }
  std::string sessionPath() const override { return c_.SessionPath(); }
  Error beginChange() override { return c_.lifecycle_.beginRotation(); }
  void endChange() override { c_.lifecycle_.endRotation(); }
  void notice(event::Level level, std::string text) const override { c_.notice(level, std::move(text)); }
  Error summarizeAtBoundary(const Context& ctx, int64_t index, bool after) override {
    return c_.executor_->SummarizeAtBoundary(ctx, index, after);
  }

 private:
  Controller& c_;
};

std::unique_ptr<checkpointSession> newCheckpointSession(Controller& c) {
  return std::make_unique<controllerCheckpointSession>(c);
}

// The controller as its in-flight turns see it.
class controllerInFlightSession : public inFlightSession {
 public:
  explicit controllerInFlightSession(Controller& c) : c_(c) {}
  std::string sessionPath() const override { return c_.SessionPath(); }
  bool hasAgent() const override { return c_.executor_ != nullptr; }
  agent::SessionPtr conversation() const override { return c_.executor_ ? c_.executor_->Session() : nullptr; }
  std::pair<bool, Error> saveTurn(size_t before, turnCommit& commit) override {
    return c_.lifecycle_.snapshotActivityIfChanged(before, &commit);
  }
  std::pair<bool, Error> saveRewrite() override { return c_.lifecycle_.snapshotWithDurability(false, true, false); }
  void replaceAfterCut(std::vector<provider::Message> messages) override {
    c_.lifecycle_.replaceAfterCut(std::move(messages));
  }
  void notice(event::Level level, std::string text) const override { c_.notice(level, std::move(text)); }

 private:
  Controller& c_;
};

std::unique_ptr<inFlightSession> newInFlightSession(Controller& c) {
  return std::make_unique<controllerInFlightSession>(c);
}

// The controller as its session lifecycle sees it.
class controllerLifecycleSession : public lifecycleSession {
 public:
  explicit controllerLifecycleSession(Controller& c) : c_(c) {}
  bool go(std::function<void()> work) override {
    auto self = c_.shared_from_this();
    return c_.core_.tasks().Go([self, work = std::move(work)](const Context&) { work(); });
  }
  bool goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn, std::function<void()> after) override {
    std::weak_ptr<Controller> weak = c_.weak_from_this();
    return c_.core_.tasks().Go(ctx, [weak, fn = std::move(fn), after = std::move(after)](const Context& task) {
      if (auto c = weak.lock()) fn(task);
      after();
    });
  }
  void closeTasks() override { c_.core_.tasks().Close(); }
  std::function<std::string()> sessionIDSource() override {
    std::weak_ptr<Controller> weak = c_.weak_from_this();
    return [weak] {
      auto c = weak.lock();
      return c ? c->lifecycle_.parentSessionID() : std::string();
    };
  }
  void clearApprovals() override { c_.approvals_.book().clearAll(); }
  std::string systemPrompt() const override {
    return c_.turns_.SystemPrompt();
  }
  std::shared_ptr<extension::dispatch::Dispatcher> extensions() const override { return c_.extensions_.Dispatcher(); }
  void extensionWarn(std::string_view subject, const Error& err) const override { c_.extensions_.extensionWarn(subject, err); }
  void notice(event::Level level, std::string text, std::string code, std::string audience) const override {
    c_.notice(level, std::move(text), std::move(code), std::move(audience));
  }
  void enqueueHookContexts(const std::vector<std::string>& blocks) override { c_.turns_.enqueueHookContexts(blocks); }
  void trustProjectHooks(const Context& ctx) override { (void)askProjectHooksTrust(c_.hooksTrust_, ctx, false); }
  void pauseInbox() override { c_.inbox_.pauseOnRotate(); }
  void rebindInbox() override { c_.inbox_.rebind(); }
  void dispatchInbox() override { c_.inbox_.maybeDispatch(); }
  void clearGoal() override { c_.goals_.SetGoalWithResearchMode("", 0); }
  void restoreGoal(std::string_view path) override { c_.goals_.restoreForSession(path); }
  void loadRecovery(std::string_view path) override { c_.approvals_.loadRecoveryState(path); }
  void flushRecovery(std::string_view path) override { c_.approvals_.flushRecoveryPersistence(path); }
  void rebindCheckpoints(std::string_view path) override { c_.rebindCheckpoints(path); }
  void recoverCheckpointTransactions() override { c_.checkpoints_.recoverTransactions(); }
  void recoverInFlight(std::string_view path) override { c_.inFlight_.recover(path); }
  void transplantInFlight(std::string_view from, std::string_view to) override { c_.inFlight_.transplant(from, to); }

 private:
  Controller& c_;
};

// The controller as its approval centre sees it.
class controllerApprovalSession : public approvalSession {
 public:
  explicit controllerApprovalSession(Controller& c) : c_(c) {}
  event::SinkPtr sink() const override { return c_.sink(); }
  std::string sessionPath() const override { return c_.SessionPath(); }
  bool turnRunning() const override { return c_.turns_.TurnRunning(); }
  void cancelTurn() override { c_.turns_.Cancel(); }
  bool authorizeAutoRemember(std::string_view arguments_json) override {
    return c_.catalog_.services().Memory->AuthorizeAutoRemember(arguments_json);
  }
  void go(const Context& ctx, std::function<void(const Context&)> fn) override {
    c_.core_.tasks().Go(ctx, std::move(fn));
  }
  std::string seedPlanTodos(std::string_view plan) override { return c_.turns_.seedPlanTodos(plan); }
  bool hasTodoUpdateSince(int64_t index) const override { return c_.turns_.hasTodoUpdateSince(index); }
  void completePlanTodos(std::string_view seed) override { c_.turns_.completePlanTodos(seed); }

 private:
  Controller& c_;
};

std::unique_ptr<lifecycleSession> newLifecycleSession(Controller& c) {
  return std::make_unique<controllerLifecycleSession>(c);
}

std::unique_ptr<approvalSession> newApprovalSession(Controller& c) {
  return std::make_unique<controllerApprovalSession>(c);
}

void Controller::rebindCheckpoints(std::string_view path) {
  goals_.machine().setStatePath(goalStatePathFor(path));
  checkpoints_.rebind(path);
}

// The controller as its turn runner sees it.
class controllerTurnHost : public turnHost {
 public:
  explicit controllerTurnHost(Controller& c) : c_(c) {}
  std::shared_ptr<void> keepAlive() override { return c_.shared_from_this(); }
  void emit(event::Event e) const override { c_.emit(std::move(e)); }
  bool admitWritableInput() override { return c_.lifecycle_.admitWritableInput(); }
  bool rejectDraining() override { return c_.lifecycle_.generations().rejectDraining(); }
  Context turnBaseContext() override { return c_.withLaunchApproval(Background()); }
  Context callerTurnContext(const Context& parent) override {
    return c_.withLaunchApproval(extension::ContextWithRuntimeOwner(parent, c_.lifecycle_.generations().owner()));
  }
  Error ensureWriteAuthorityReady() override { return c_.lifecycle_.ensureWriteAuthorityReady(); }
  void recordTurnCompletion() override { event::RecordTurnCompletion(c_.sink()); }
  void autosaveWhileRunning(const Context& ctx) override { c_.lifecycle_.autosaveWhileRunning(ctx); }
  void clearAutoRemember() override { c_.catalog_.services().Memory->ClearAutoRemember(); }
  std::string activeInboxItemID() override { return c_.inbox_.activeItemID(); }
  std::optional<int64_t> checkpointTurn(const guardedTurnCompletion& completion) const override {
    return c_.validatedCheckpointTurn(completion);
  }
  void onInboxTurnDone(const Error& err) override { c_.inbox_.onTurnDone(err); }
  void maybeDispatchInbox() override { c_.inbox_.maybeDispatch(); }
  void cancelOpenPrompts() override { c_.approvals_.book().clearAll(); }
  // No turn runs: a cancel stops the goal.
  void cancelWhileIdle() override {
    if (c_.goals_.machine().active()) c_.stopGoal("stopped");
  }
  bool pendingPrompt() const override { return c_.PendingPrompt(); }
  int runningJobs() const override { return c_.runningJobs(); }
  composeSettings takeComposeSettings() override {
    composeSettings out;
    std::tie(out.response, out.reasoning) = c_.approvals_.displayLanguages();
    out.planMode = c_.approvals_.PlanMode();
    out.environment = c_.turns_.takeEnvironmentUpdate();
    return out;
  }
  std::pair<std::string, std::string> languages() const override { return c_.approvals_.displayLanguages(); }
  MemoryServices& memory() const override { return *c_.catalog_.services().Memory; }
  std::string takeBackgroundJobsNote() override { return c_.lifecycle_.takeCompletedJobsNote(); }
  bool planMode() const override { return c_.approvals_.PlanMode(); }
  std::string agentPreset() const override { return c_.approvals_.AgentPreset(); }
  goalUsageTee& usageTee() const override { return *c_.goals_.usageTee(); }
  std::vector<provider::Message> history() const override { return c_.History(); }

 private:
  Controller& c_;
};

std::unique_ptr<turnHost> newTurnHost(Controller& c) { return std::make_unique<controllerTurnHost>(c); }

}  // namespace qm::control
