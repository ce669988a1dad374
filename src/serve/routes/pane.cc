// What a pane's Server keeps for the hub: the shared gate and stance, the
// build its controller came from, and the host's grants.
#include "control/session/session_lifecycle.h"
#include "log/log.h"
#include "serve/routes/provider_setup.h"
#include "serve/routes/server.h"

namespace qm::serve {

// Holds the pane's shared hub objects, its current build and its grants, and takes them down on
// close. lastBuild_ describes the running session only while its Controller equals ctrl_, so each
// reader here compares the two under mu_ before using the build. Calls into the controller are
// made without holding mu_.
void Server::joinHub(std::shared_ptr<authGate> gate, surface::Surface surface,
                     std::shared_ptr<approvalStance> stance, std::weak_ptr<const PaneList> panes) {
  std::unique_lock lock(mu_);
  // A null gate keeps the one the server already has, while the other three values are replaced
  // even when empty.
  if (gate) auth_ = std::move(gate);
  surface_ = std::move(surface);
  stance_ = std::move(stance);
  hubPanes_ = std::move(panes);
}

void Server::AdoptRuntime(BuildResult result) {
  // bindMu_ is taken before mu_; keep that order wherever both are held. The configuration is
  // stamped before result is moved into lastBuild_, because the stamp reads its Controller and
  // Runtime.
  std::lock_guard bind(bindMu_);
  if (result.Controller) stampConfigLocked(*result.Controller, result.Runtime.get());
  std::unique_lock lock(mu_);
  lastBuild_ = std::move(result);
}

void Server::SetRuntimeFactory(RuntimeFactory factory, std::string version) {
  std::unique_lock lock(mu_);
  factory_ = std::move(factory);
  version_ = std::move(version);
}

void Server::AllowWorkspaceSwitch() { grants_.workspaceSwitch = true; }
bool Server::workspaceSwitchAllowed() const { return grants_.workspaceSwitch; }
void Server::AllowProviderEdit() { grants_.providerEdit = true; }
void Server::AllowAccountAuth() { grants_.accountAuth = true; }

bool Server::granted(Grant g) const {
  switch (g) {
    case Grant::WorkspaceSwitch:
      return grants_.workspaceSwitch;
    case Grant::ProviderEdit:
      return grants_.providerEdit;
    case Grant::AccountAuth:
      return grants_.accountAuth;
  }
  // Reached only for a value outside the enumerators, which is then refused.
  return false;
}

std::shared_ptr<const boot::BuildResult> Server::runtimeOf(const control::SessionAPIPtr& c) const {
  std::shared_lock lock(mu_);
  // The test of c matters: a null c would otherwise equal the empty Controller of a build not yet
  // adopted.
  return c && lastBuild_.Controller == c ? lastBuild_.Runtime : nullptr;
}

std::vector<std::string> Server::loadWarnings() const {
  std::vector<std::string> out;
  {
    std::shared_lock lock(mu_);
    if (lastBuild_.Controller == ctrl_) out = lastBuild_.LoadWarnings;
  }
  // A provider whose key is missing, told before a turn finds out.
  if (auto [setup, enabled] = providerSetupSnapshot(); enabled && setup.Required && setup.ConfigFile.empty()) {
    out.push_back(missingKeyText(setup));
  }
  return out;
}

RewindOps Server::rewindOps() const {
  std::shared_lock lock(mu_);
  return lastBuild_.Controller == ctrl_ ? lastBuild_.Rewind : RewindOps{};
}

std::string Server::ToolApprovalMode() const {
  auto c = ctl();
  return c ? c->Approvals().ToolApprovalMode() : std::string();
}

void Server::SetToolApprovalMode(std::string_view mode) {
  if (auto c = ctl()) (void)c->Approvals().SetToolApprovalMode(mode);
}

void Server::ClosePane(bool after_destroy) {
  {
    // A held queued start that has not begun its rebuild makes none now.
    std::lock_guard bind(bindMu_);
    closed_ = true;
  }
  BuildResult build;
  control::SessionAPIPtr c;
  {
    std::unique_lock lock(mu_);
    c = ctrl_;
    // The build is taken out under the lock, so a second ClosePane does not run the same Close
    // again. A build of another controller stays where it is.
    if (lastBuild_.Controller == ctrl_) build = std::exchange(lastBuild_, BuildResult{});
  }
  if (c && after_destroy) {
    c->Lifecycle().teardown().CloseAfterDestroy();
  } else if (c) {
    c->Close();
  }
  // The build's own Close comes after the controller's, so what the build holds outlives the
  // session that uses it.
  if (build.Close) build.Close();
}

surface::Surface normalizeSurface(const surface::Surface& surface) { return surface.Or(surface::kServe); }

}  // namespace qm::serve
