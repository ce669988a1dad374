// The inbox's view of its session, and the sink that hands the agent's
// steer reports to the inbox.
#include "control/inbox_glue.h"

#include "agent/agent.h"
#include "control/controller.h"
#include "control/goals/goal_control.h"
#include "control/turns/skill_turn.h"
#include "control/turns/turn_orchestrator.h"

namespace qm::control {

// The inbox's view.
// One object serves as both of the inbox's views.
class controllerInboxSession : public inboxSession, public inboxTurns {
 public:
  // Keeps its own copy of the parts struct, so the caller's struct need not outlive the session.
  // Both views made from this object read through that one copy.
  explicit controllerInboxSession(const inboxSessionParts& p) : p_(p) {}
  std::string sessionPath() const override { return p_.lifecycle.place().path(); }
  std::string sessionID() const override { return p_.lifecycle.place().parentSessionID(); }
  std::function<void(event::Event)> detachedEmitter() const override { return p_.core.emitterWhileAlive(); }
  void later(Duration delay, std::function<void()> fn) override { p_.core.later(delay, std::move(fn)); }
  size_t messageCount() const override { return p_.lifecycle.saves().messageCount(); }
  Error saveTurn() override { return p_.lifecycle.saves().SnapshotActivity(); }

  bool approvalPending() const override { return p_.approvals.book().hasPending(); }
  bool turnRunning() const override { return p_.turns.Running(); }
  void cancelTurn() override { p_.turns.Cancel(); }
  // The inbox chooses refusal both for a turn that is running and for one that is finishing, and
  // learns the outcome from the returned TurnAdmission.
  TurnAdmission admit(TurnFunc fn, std::function<void()> on_admit) override {
    return p_.turns.admitGuardedTurn(std::move(fn), RunningTurn::refuse, FinishingTurn::refuse, std::move(on_admit));
  }
  Error runSynchronous(const Context& ctx, std::function<Error()> prepare, TurnFunc fn) override {
    return p_.turns.runSynchronousTurn(ctx, std::move(prepare), std::move(fn));
  }
  // False means the steer was not taken, whether there is no executor or the executor declined it.
  // DropSteer answers in the same way.
  bool steerItem(const std::string& id, std::function<Result<std::string>()> loader) override {
    return p_.executor && p_.executor->SteerItem(id, std::move(loader));
  }
  bool dropSteer(const std::string& id) override { return p_.executor && p_.executor->DropSteer(id); }
  TurnFunc itemTurn(inboxTurn turn) override { return p_.orchestrator.ItemTurn(std::move(turn)); }
  bool goalContinuationHeld() const override { return p_.orchestrator.ContinuationHeld(); }
  bool startHeldContinuation() override { return p_.orchestrator.StartHeldContinuation(); }

  std::optional<skill::Skill> resolveSkill(std::string_view slash_input) const override {
    return p_.catalog.resolveSkill(slash_input);
  }
  std::string renderSkill(const skill::Skill& s) const override { return p_.catalog.renderSkill("", s); }

 private:
  const inboxSessionParts p_;
};

inboxViews newInboxSession(const inboxSessionParts& parts) {
  auto session = std::make_shared<controllerInboxSession>(parts);
  // Both pointers share ownership of the one object, so it lives until the last of the two views
  // is released.
  return {.session = session, .turns = session};
}

// The inner sink gets the event first, so it has seen the steer report before the inbox reacts to
// it. The event is passed on as a copy, not moved, because its fields are still read below.
void inboxEventSink::Emit(event::Event e) {
  if (inner_) inner_->Emit(e);
  if (e.ItemID.empty()) return;
  // The inbox is held by plain reference, so the lock on the owner is kept until the call returns.
  // Once the owner is gone, events are still forwarded but settle nothing.
  auto hold = owner_.lock();
  if (!hold) return;
  // Other notices may carry an item ID too; the code must match before an item counts as
  // unapplied.
  if (e.Kind == event::Kind::kNotice && e.Code == "unapplied_steer")
    inbox_.onUnappliedSteer(e.ItemID);
  else if (e.Kind == event::Kind::kSteer)
    inbox_.onSteerConsumed(e.ItemID);
}

}  // namespace qm::control
