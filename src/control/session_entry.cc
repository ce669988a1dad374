// Entry points of the session interface for programmatic senders: a turn the
// caller waits for, a reference turn, the delivery recovery turn, and the
// executor's context maintenance view.
#include "control/controller.h"
#include "control/image_turn.h"
#include "control/turn_orchestrator.h"
#include "event/event.h"
#include "extension/runtime.h"
#include "i18n/messages.h"

namespace qm::control {

namespace {

std::shared_ptr<agent::Agent> executorAgent(const std::shared_ptr<Executor>& e) {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(e);
  return a ? a->agent() : nullptr;
}

}  // namespace

Error Controller::RunTurn(const Context& ctx, std::string_view text) {
  std::weak_ptr<Controller> weak = shared_from_this();
  return runSynchronousTurn(ctx, nullptr, [weak, t = std::string(text)](const Context& turn) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    return turnOrchestrator(*c).runTurnLoopWithImageRefsRawDisplay(turn, t, t, "", "");
  });
}

Error Controller::Run(const Context& ctx, std::string_view input) {
  if (Error err = ensureWriteAuthorityReady()) return err;
  return runReady(ctx, input);
}

Error Controller::runReady(const Context& parent, std::string_view input) {
  const Context ctx = extension::ContextWithRuntimeOwner(parent, RuntimeOwner());
  if (RuntimePhase() == "Draining") {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Level = event::Level::kWarn;
    e.Text = std::string(i18n::Active().InputDraining);
    emit(std::move(e));
    return Error::New("runtime is draining after rebuild");
  }
  // Told on every way out, as a guarded turn's end tells it.
  struct completion {
    const Controller& c;
    ~completion() { event::RecordTurnCompletion(c.sink()); }
  } done{*this};
  preparedTurn t;
  t.promptText = std::string(input);
  t.rawInput = std::string(input);
  t.preparedImages = resolveTurnImages(*this, t.rawInput);
  return turnOrchestrator(*this).runOrchestratedTurn(ctx, t);
}

void Controller::SubmitUserTurn(std::string_view display, std::string_view input) {
  std::weak_ptr<Controller> weak = shared_from_this();
  RefResolver plain = [weak](const Context& ctx, std::string_view text) {
    auto c = weak.lock();
    return c ? c->ResolveRefs(ctx, text) : RefResolution{};
  };
  (void)runRefTurnWithResolver(std::string(input), std::string(input), std::string(display), std::move(plain));
}

void Controller::SubmitVedidaduRecovery(std::string_view display, std::string_view prompt) {
  std::weak_ptr<Controller> weak = shared_from_this();
  TurnFunc fn = [weak, d = std::string(display), p = std::string(prompt)](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    // A held-back delivery keeps the evidence its checks already gathered.
    if (auto a = executorAgent(c->executor_)) (void)a->PrepareVedidaduRecovery();
    return turnOrchestrator(*c).runTurnLoopWithImageRefsRawDisplay(ctx, p, p, "", d);
  };
  (void)admitGuardedTurn(std::move(fn), false, true);
}

agent::ContextMaintenanceSnapshot Controller::ContextMaintenanceSnapshot() const {
  auto a = executorAgent(executor_);
  return a ? a->ContextMgr().ContextMaintenanceSnapshot() : agent::ContextMaintenanceSnapshot{};
}

}  // namespace qm::control
