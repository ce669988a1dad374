// The controller as its query, command, goal and branch components see it:
// the narrow views they work through, each over the controller's own state.
#include "control/controller.h"
#include "control/session/guardian_memory.h"
#include "control/approvals/project_hooks_trust.h"

namespace qm::control {

class controllerQueryView : public sessionQueryView {
 public:
  explicit controllerQueryView(Controller& c) : c_(c) {}
  std::string sessionPath() const override { return c_.SessionPath(); }
  std::string sessionID() const override { return c_.lifecycle_.parentSessionID(); }
  std::string systemPrompt() const override {
    return c_.turns_.SystemPrompt();
  }
  std::vector<std::string> sessionAuthorizations() const override {
    return c_.approvals_.book().snapshotSessionAuthorizations();
  }
  void restoreSessionAuthorizations(const std::vector<std::string>& grants) override {
    c_.approvals_.book().restoreSessionAuthorizations(grants);
  }
  bool imageInputEnabled() const override { return c_.images_.inputEnabled(); }
  Error beginChange() override { return c_.lifecycle_.beginRotation(); }
  void endChange() override { c_.lifecycle_.endRotation(); }

 private:
  Controller& c_;
};

std::unique_ptr<sessionQueryView> newQueryView(Controller& c) { return std::make_unique<controllerQueryView>(c); }

class controllerCatalogSession : public commandCatalogSession {
 public:
  explicit controllerCatalogSession(Controller& c) : c_(c) {}
  void notice(std::string text) const override { c_.notice(std::move(text)); }
  event::SinkPtr sink() const override { return c_.sink(); }
  bool turnRunning() const override { return c_.turns_.Running(); }
  Result<int> connectConfiguredMCP(std::string_view name) override {
    return c_.mcpAdmin_->ConnectConfiguredMCPServer(name);
  }
  Result<int> askHooksTrust() override {
    if (!projectHooksAwaitTrust(c_.hooksTrust_)) return 0;
    // The user's own request: asked even after an earlier decline. The command
    // does not wait for the answer, which comes as a notice.
    if (!c_.mcpAdmin_->StartApprovalTask([&trust = c_.hooksTrust_](const Context& ctx) { (void)askProjectHooksTrust(trust, ctx, true); })) {
      return Fail(Error::New("the session is closing"));
    }
    return 1;
  }
  std::function<std::string(std::string_view, const skill::Skill&)> skillRenderer() const override {
    return [self = c_.weak_from_this()](std::string_view args, const skill::Skill& s) {
      auto c = self.lock();
      return c ? c->Catalog().renderSkill(args, s) : skill::Render(args, s);
    };
  }

 private:
  Controller& c_;
};

std::unique_ptr<commandCatalogSession> newCatalogSession(Controller& c) {
  return std::make_unique<controllerCatalogSession>(c);
}

class controllerGoalSession : public goalSession {
 public:
  explicit controllerGoalSession(Controller& c) : c_(c) {}
  void emit(event::Event e) const override { c_.emit(std::move(e)); }

 private:
  Controller& c_;
};

std::unique_ptr<goalSession> newGoalSession(Controller& c) { return std::make_unique<controllerGoalSession>(c); }

class controllerBranchSession : public branchSession {
 public:
  explicit controllerBranchSession(Controller& c) : c_(c) {}
  agent::SessionPtr conversation() const override { return c_.executor_ ? c_.executor_->Session() : nullptr; }
  bool hasAgent() const override { return c_.executor_ != nullptr; }
  std::string sessionPath() const override { return c_.SessionPath(); }
  Error beginChange() override { return c_.lifecycle_.beginRotation(); }
  void endChange() override { c_.lifecycle_.endRotation(); }
  Error save() override { return c_.lifecycle_.snapshotWithDurability(false, false, false).second; }
  void notice(event::Level level, std::string text) const override { c_.notice(level, std::move(text)); }
  void adopt(const agent::SessionPtr& session, const std::string& path, bool loaded) override;
  Error ensureReconciled(const std::string& path) override { return c_.lifecycle_.EnsureReconciled(path); }

 private:
  Controller& c_;
};

void controllerBranchSession::adopt(const agent::SessionPtr& session, const std::string& path, bool loaded) {
  auto& life = c_.lifecycle_;
  {
    std::lock_guard snap(life.snapshotMutex());
    // A session under a lease keeps needing one: its saves wait for the
    // keeper to take the new path's lease.
    auto old = c_.executor_->Session();
    if (old && old->WriteAuthorityRequired()) session->RequireWriteAuthority();
    life.executorSetSession(session);
    life.assignPath(path);
    life.executorBindPath(path, loaded);
    life.ResetPlannerSession();
    life.setActiveJobSession(path);
    c_.rebindCheckpoints(path);
    if (loaded) {
      c_.goals_.restoreTerminalGoalTodos(path);
      c_.approvals_.loadRecoveryState(path);
      resumeGuardian(life.guardian(), path);
    } else {
      c_.approvals_.carryRecoveryState(path);
      resetGuardian(life.guardian());
    }
    life.sessionTemp().Rotate();
  }
  // The old session's inbox stays paused with its items; the new one's opens.
  c_.inbox_.rebind();
  if (life.hooks()) life.hooks()->SetSessionID(life.parentSessionID());
  if (auto fn = life.sessionPathChangedHandler()) fn(path);
}

std::unique_ptr<branchSession> newBranchSession(Controller& c) { return std::make_unique<controllerBranchSession>(c); }

}  // namespace qm::control
