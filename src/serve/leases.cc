// The pane's session write authority: the lease keeper follows every change
// of the controller's session path.
#include <filesystem>

#include "log/log.h"
#include "serve/server.h"

namespace qm::serve {

Error Server::SetSessionLeases(std::shared_ptr<control::PaneLeaseKeeper> keeper) {
  leases_ = std::move(keeper);
  auto c = ctl();
  auto host = std::dynamic_pointer_cast<control::SessionAuthorityHost>(c);
  if (!host) return Error();
  std::weak_ptr<Server> weak = weak_from_this();
  host->SetOnSessionPathChanged([weak](const std::string& path) {
    if (auto self = weak.lock()) self->followSessionLease(path);
  });
  if (leases_) return leases_->BindControllerAuthority(host);
  return Error();
}

void Server::followSessionLease(const std::string& path) {
  if (!leases_ || path.find_first_not_of(" \t\r\n") == std::string::npos) return;
  if (Error err = rebindSessionLease(path)) {
    log::Warn("serve: session is written by someone else; this pane holds no authority for it",
              {{"session", std::filesystem::path(path).filename().string()}, {"err", err}});
  }
}

Error Server::rebindSessionLease(const std::string& path) { return rebindSessionLeaseFor(path, ctl()); }

Error Server::rebindSessionLeaseFor(const std::string& path, const control::SessionAPIPtr& controller) {
  if (!leases_) return Error();
  if (Error err = leases_->Rebind(path)) return err;
  auto host = std::dynamic_pointer_cast<control::SessionAuthorityHost>(controller);
  if (host) return leases_->BindControllerAuthority(host);
  return Error();
}

}  // namespace qm::serve
