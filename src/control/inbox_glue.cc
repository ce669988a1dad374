// The controller as its inbox sees it, the turns queued items run as, and
// the outermost sink that hands the agent's steer reports to the inbox.
#include "control/inbox_glue.h"

#include "agent/agent.h"
#include "control/controller.h"
#include "control/goals/goal_control.h"
#include "control/turns/skill_turn.h"
#include "control/turns/turn_orchestrator.h"

namespace qm::control {

// The controller as its inbox sees it.
class controllerInboxSession : public inboxSession {
 public:
  explicit controllerInboxSession(Controller& c) : c_(c) {}
  std::string sessionPath() const override { return c_.SessionPath(); }
  std::string sessionID() const override { return c_.lifecycle_.parentSessionID(); }
  std::function<void(event::Event)> detachedEmitter() const override {
    std::weak_ptr<Controller> weak = c_.shared_from_this();
    return [weak](event::Event e) {
      if (auto c = weak.lock()) c->emit(std::move(e));
    };
  }
  void later(Duration delay, std::function<void()> fn) override {
    std::weak_ptr<Controller> weak = c_.shared_from_this();
    c_.core_.tasks().Go([weak, delay, fn = std::move(fn)](const Context& ctx) {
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
  bool turnRunning() const override { return c_.turns_.Running(); }
  void cancelTurn() override { c_.turns_.Cancel(); }
  TurnAdmission admit(TurnFunc fn, std::function<void()> on_admit) override {
    return c_.turns_.admitGuardedTurn(std::move(fn), false, false, std::move(on_admit));
  }
  Error runSynchronous(const Context& ctx, std::function<Error()> prepare, TurnFunc fn) override {
    return c_.turns_.runSynchronousTurn(ctx, std::move(prepare), std::move(fn));
  }
  bool steerItem(const std::string& id, std::function<Result<std::string>()> loader) override {
    return c_.executor_ && c_.executor_->SteerItem(id, std::move(loader));
  }
  bool dropSteer(const std::string& id) override { return c_.executor_ && c_.executor_->DropSteer(id); }
  TurnFunc itemTurn(inboxTurn turn) override;
  bool goalContinuationHeld() const override { return c_.goals_.HeldContinuation().has_value(); }
  bool startHeldContinuation() override;

  std::optional<skill::Skill> resolveSkill(std::string_view slash_input) const override {
    auto found = c_.catalog_.resolveSkillInvocation(slash_input);
    if (!found) return std::nullopt;
    return std::move(found->skill);
  }
  std::string renderSkill(const skill::Skill& s) const override { return c_.catalog_.renderSkill("", s); }

 private:
  Controller& c_;
};

TurnFunc controllerInboxSession::itemTurn(inboxTurn turn) { return c_.orchestrator_.ItemTurn(std::move(turn)); }

bool controllerInboxSession::startHeldContinuation() {
  auto prompt = c_.goals_.TakeHeldContinuation();
  if (!prompt) return false;
  std::string kept = *prompt;
  if (c_.turns_.admitGuardedTurn(c_.orchestrator_.HeldContinuationTurn(std::move(*prompt)), false, false, nullptr) ==
      TurnAdmission::Started)
    return true;
  // Another turn took the session first: the goal's turn waits on.
  c_.goals_.HoldContinuation(std::move(kept));
  return false;
}

std::unique_ptr<inboxSession> newInboxSession(Controller& c) { return std::make_unique<controllerInboxSession>(c); }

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
