// The controller as its inbox sees it, the turns queued items run as, and
// the outermost sink that hands the agent's steer reports to the inbox.
#include "control/inbox_glue.h"

#include "agent/agent.h"
#include "control/controller.h"
#include "control/skill_turn.h"
#include "control/turn_orchestrator.h"

namespace qm::control {

// The controller as its inbox sees it.
class controllerInboxSession : public inboxSession {
 public:
  explicit controllerInboxSession(Controller& c) : c_(c) {}
  std::string sessionPath() const override { return c_.SessionPath(); }
  std::string sessionID() const override { return c_.lifecycle_.parentSessionID(); }
  event::SinkPtr sink() const override { return c_.sink(); }
  std::function<void(event::Event)> detachedEmitter() const override {
    std::weak_ptr<Controller> weak = c_.shared_from_this();
    return [weak](event::Event e) {
      if (auto c = weak.lock()) c->emit(std::move(e));
    };
  }
  void later(Duration delay, std::function<void()> fn) override {
    std::weak_ptr<Controller> weak = c_.shared_from_this();
    c_.background_.Go([weak, delay, fn = std::move(fn)](const Context& ctx) {
      if (delay > Duration::zero() && !Sleep(ctx, delay)) return;  // closing
      // Held while fn runs: the inbox is the controller's member.
      auto c = weak.lock();
      if (!c) return;
      fn();
    });
  }
  size_t messageCount() const override { return c_.sessionMessageCount(); }
  Error saveTurn() override { return c_.lifecycle_.SnapshotActivity(); }

  bool approvalPending() const override { return c_.approvals_.book().hasPending(); }
  turnGate gate() const override {
    std::lock_guard lock(c_.mu_);
    return c_.turns_.gateLocked();
  }
  bool turnRunning() const override { return c_.turns_.Running(); }
  void cancelTurn() override { c_.turns_.Cancel(); }
  TurnAdmission admit(TurnFunc fn, std::function<void()> on_admit) override {
    return c_.turns_.admitGuardedTurn(std::move(fn), false, false, std::move(on_admit));
  }
  Error runSynchronous(const Context& ctx, std::function<Error()> prepare, TurnFunc fn) override {
    return c_.turns_.runSynchronousTurn(ctx, std::move(prepare), std::move(fn));
  }
  bool steerRunningTurn(const std::string& id, std::function<Result<std::string>()> loader,
                        const std::function<void()>& on_accepted) override {
    std::lock_guard lock(c_.mu_);
    const turnGate& g = c_.turns_.gateLocked();
    if (g.closed || g.rotating || !g.running || !c_.executor_) return false;
    if (!c_.executor_->SteerItem(id, std::move(loader))) return false;
    on_accepted();
    return true;
  }
  bool dropSteer(const std::string& id) override {
    std::shared_ptr<Executor> exec;
    {
      std::lock_guard lock(c_.mu_);
      exec = c_.executor_;
    }
    return exec && exec->DropSteer(id);
  }
  TurnFunc itemTurn(inboxTurn turn) override;

  std::optional<skill::Skill> resolveSkill(std::string_view slash_input) const override {
    auto found = c_.catalog_.resolveSkillInvocation(slash_input);
    if (!found) return std::nullopt;
    return std::move(found->skill);
  }
  std::string renderSkill(const skill::Skill& s) const override { return c_.catalog_.renderSkill("", s); }

 private:
  Controller& c_;
};

TurnFunc controllerInboxSession::itemTurn(inboxTurn turn) {
  std::weak_ptr<Controller> weak = c_.shared_from_this();
  return [weak, turn = std::move(turn)](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    Context turn_ctx = turn.format.empty() ? ctx : agent::WithResponseFormat(ctx, turn.format);
    if (turn.invocation)
      return runPreparedInvocationTurn(*c, turn_ctx, *turn.invocation, turn.raw, turn.display, turn.images);
    preparedTurn t;
    t.promptText = turn.submit;
    t.rawInput = turn.raw;
    t.displayText = turn.display;
    t.preparedImages = frozenTurnImages(*c, turn.images);
    return turnOrchestrator(*c).runTurnLoopWithPreparedTurn(turn_ctx, t);
  };
}

std::unique_ptr<inboxSession> newInboxSession(Controller& c) { return std::make_unique<controllerInboxSession>(c); }

turnImages frozenTurnImages(const Controller& c, const std::vector<std::string>& images) {
  // Frozen at enqueue: the files are not read again when the item runs.
  turnImages out;
  out.candidates = images;
  if (c.imageInputEnabled()) out.user = images;
  return out;
}

Error runPreparedInvocationTurn(Controller& c, const Context& ctx, const preparedInvocationTurn& prepared,
                                std::string_view raw, std::string_view display,
                                const std::vector<std::string>& frozen_images) {
  if (!prepared.subagents.empty())
    return turnOrchestrator(c).runSubagentSkillTurnsGoalLoop(ctx, prepared.subagents, prepared.composed,
                                                             subagentSkillRunnerOf(c.services()), raw, display,
                                                             c.Approvals().PlanMode());
  preparedTurn t;
  t.promptText = prepared.composed;
  t.rawInput = std::string(raw);
  t.displayText = std::string(display);
  t.preparedImages = frozenTurnImages(c, frozen_images);
  return turnOrchestrator(c).runTurnLoopWithPreparedTurn(ctx, t);
}

void inboxEventSink::Emit(event::Event e) {
  if (inner_) inner_->Emit(e);
  auto c = c_.lock();
  if (!c || e.ItemID.empty()) return;
  if (e.Kind == event::Kind::kNotice && e.Code == "unapplied_steer")
    c->Inbox().onUnappliedSteer(e.ItemID);
  else if (e.Kind == event::Kind::kSteer)
    c->Inbox().onSteerConsumed(e.ItemID);
}

}  // namespace qm::control
