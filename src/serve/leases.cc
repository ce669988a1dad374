// The pane's session write authority: the lease keeper follows every change
// of the controller's session path.
#include <filesystem>

#include "log/log.h"
#include "serve/server.h"

namespace qm::serve {

Error Server::SetSessionLeases(std::shared_ptr<control::SessionLeaseKeeper> keeper) {
  leases_ = std::move(keeper);
  auto host = ctl();
  if (!host) return Error();
  // The callback is stored with the controller; a weak reference keeps it from holding this server
  // alive, and it does nothing once the server is gone.
  std::weak_ptr<Server> weak = weak_from_this();
  host->Lifecycle().place().SetOnSessionPathChanged([weak](std::string_view path) {
    if (auto self = weak.lock()) self->followSessionLease(std::string(path));
  });
  // The path callback above is installed even without a keeper, since followSessionLease returns
  // early then; the recovery callback is not.
  if (!leases_) return Error();
  // The lease follows the session onto a recovery branch.
  std::weak_ptr<control::SessionLeaseKeeper> keeperRef = leases_;
  host->Lifecycle().place().SetOnSessionRecovered([keeperRef](const control::SessionRecoveryInfo& info) {
    auto k = keeperRef.lock();
    return k ? k->HandleSessionRecovered(info) : Error();
  });
  return leases_->BindControllerAuthority(host);
}

void Server::followSessionLease(const std::string& path) {
  if (!leases_ || path.find_first_not_of(" \t\r\n") == std::string::npos) return;
  // A path change has no caller to hand the error to, so it is logged, with just the file name of
  // the session.
  if (Error err = rebindSessionLease(path)) {
    log::Warn("serve: session is written by someone else; this pane holds no authority for it",
              {{"session", std::filesystem::path(path).filename().string()}, {"err", err}});
  }
}

Error Server::rebindSessionLease(const std::string& path) { return rebindSessionLeaseFor(path, ctl()); }

Error Server::rebindSessionLeaseFor(const std::string& path, const control::SessionAPIPtr& controller) {
  if (!leases_) return Error();
  // The lease comes first: if it cannot be had, the controller's authority is not bound anew.
  if (Error err = leases_->Rebind(path)) return err;
  return leases_->BindControllerAuthority(controller);
}

}  // namespace qm::serve
