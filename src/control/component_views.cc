// The narrow views the query, command, goal and branch components work
// through, each wired to the components that own what it asks for.
#include "control/controller.h"
#include "control/session/guardian_memory.h"
#include "control/approvals/project_hooks_trust.h"

namespace qm::control {

// Holds bare references to its four collaborators, so each of them must outlive the view. No
// answer is kept between calls: sessionPath() asks the lifecycle again each time, so a session
// that has moved to another path is reported at its new one.
class controllerQueryView : public sessionQueryView {
 public:
  controllerQueryView(SessionLifecycle& life, TurnRunner& turns, ApprovalCentre& approvals,
                      const turnImageRouting& images)
      : life_(life), turns_(turns), approvals_(approvals), images_(images) {}
  std::string sessionPath() const override { return life_.place().path(); }
  std::string sessionID() const override { return life_.place().parentSessionID(); }
  std::string systemPrompt() const override { return turns_.SystemPrompt(); }
  std::vector<std::string> sessionAuthorizations() const override {
    return approvals_.book().snapshotSessionAuthorizations();
  }
  void restoreSessionAuthorizations(const std::vector<std::string>& grants) override {
    approvals_.book().restoreSessionAuthorizations(grants);
  }
  bool imageInputEnabled() const override { return images_.inputEnabled(); }
  // The error from beginRotation() goes back to the caller unchanged. No guard object closes the
  // change, so the caller has to pair this with endChange() itself.
  Error beginChange() override { return life_.switching().beginRotation(); }
  void endChange() override { life_.switching().endRotation(); }

 private:
  SessionLifecycle& life_;
  TurnRunner& turns_;
  ApprovalCentre& approvals_;
  const turnImageRouting& images_;
};

std::unique_ptr<sessionQueryView> newQueryView(SessionLifecycle& life, TurnRunner& turns, ApprovalCentre& approvals,
                                               const turnImageRouting& images) {
  return std::make_unique<controllerQueryView>(life, turns, approvals, images);
}

// Does not own the MCP control, the trust parts or the catalog; they must stay alive as long as
// this view does.
class controllerCatalogSession : public commandCatalogSession {
 public:
  controllerCatalogSession(SessionCore& core, TurnRunner& turns, const std::unique_ptr<MCPAdminControl>& mcp,
                           const projectHooksTrustParts& trust, const CommandCatalog& catalog)
      : core_(core), turns_(turns), mcp_(mcp), trust_(trust), catalog_(catalog) {}
  // The level is fixed at info here, unlike the branch view below, where the caller picks it.
  void notice(std::string text) const override { core_.notice(event::Level::kInfo, std::move(text)); }
  event::SinkPtr sink() const override { return core_.sink(); }
  bool turnRunning() const override { return turns_.Running(); }
  // Dereferences mcp_ without a null test, as askHooksTrust() does too, so a control must be in
  // place before either is called.
  Result<int> connectConfiguredMCP(std::string_view name) override { return mcp_->ConnectConfiguredMCPServer(name); }
  Result<int> askHooksTrust() override { return askProjectHooksTrustLater(trust_, *mcp_); }
  // The returned function is built by the catalog from core_.owner() alone, so it takes no
  // reference to this view.
  std::function<std::string(std::string_view, const skill::Skill&)> skillRenderer() const override {
    return catalog_.skillRendererWhileAlive(core_.owner());
  }

 private:
  SessionCore& core_;
  TurnRunner& turns_;
  // A reference to the owner's unique_ptr, not to the object inside: a control set or replaced
  // after construction is seen by the next call. The unique_ptr itself must therefore outlive the
  // view.
  const std::unique_ptr<MCPAdminControl>& mcp_;
  const projectHooksTrustParts& trust_;
  const CommandCatalog& catalog_;
};

std::unique_ptr<commandCatalogSession> newCatalogSession(SessionCore& core, TurnRunner& turns,
                                                         const std::unique_ptr<MCPAdminControl>& mcp,
                                                         const projectHooksTrustParts& trust,
                                                         const CommandCatalog& catalog) {
  return std::make_unique<controllerCatalogSession>(core, turns, mcp, trust, catalog);
}

class controllerGoalSession : public goalSession {
 public:
  explicit controllerGoalSession(SessionCore& core) : core_(core) {}
  void emit(event::Event e) const override { core_.emit(std::move(e)); }

 private:
  SessionCore& core_;
};

std::unique_ptr<goalSession> newGoalSession(SessionCore& core) { return std::make_unique<controllerGoalSession>(core); }

// Shares ownership of the executor but only borrows the core and the lifecycle, which must outlive
// it.
class controllerBranchSession : public branchSession {
 public:
  controllerBranchSession(SessionCore& core, SessionLifecycle& life, std::shared_ptr<Executor> executor)
      : core_(core), life_(life), executor_(std::move(executor)) {}
  agent::SessionPtr conversation() const override { return conversationOf(executor_); }
  bool hasAgent() const override { return executor_ != nullptr; }
  std::string sessionPath() const override { return life_.place().path(); }
  // Uses the same switching() object as the query view when both are built on one lifecycle, so
  // the two compete for a single rotation.
  Error beginChange() override { return life_.switching().beginRotation(); }
  void endChange() override { life_.switching().endRotation(); }
  // A save can move the session to a recovery branch, as the conflict tests show, so a path read
  // before this call should be read again after it.
  Error save() override { return life_.saves().Snapshot(); }
  void notice(event::Level level, std::string text) const override { core_.notice(level, std::move(text)); }
  void adopt(const agent::SessionPtr& session, const std::string& path, bool loaded) override {
    life_.switching().adoptBranch(session, path, loaded);
  }
  Error ensureReconciled(const std::string& path) override { return life_.teardown().EnsureReconciled(path); }

 private:
  SessionCore& core_;
  SessionLifecycle& life_;
  // Const, so it cannot be pointed elsewhere and hasAgent() gives the same answer for the whole
  // life of the view.
  const std::shared_ptr<Executor> executor_;
};

// A null executor is accepted; it makes hasAgent() false.
std::unique_ptr<branchSession> newBranchSession(SessionCore& core, SessionLifecycle& life,
                                                std::shared_ptr<Executor> executor) {
  return std::make_unique<controllerBranchSession>(core, life, std::move(executor));
}

}  // namespace qm::control
