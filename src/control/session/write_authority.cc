// The session lifecycle's side of the write lease: the authority the lease
// issues bound into the session, and the refusal of input once it is gone.
#include <atomic>
#include <string>

#include "control/session/session_saves.h"
#include "store/lease.h"

namespace qm::control {
namespace {

constexpr std::string_view kNotWritableNotice =
    "input was not accepted: this session is no longer writable — reopen it and try again";

// One counter for the whole process, so each bind gets a higher generation than the one before,
// whichever session it is for.
std::atomic<uint64_t> authorityGeneration{0};

}  // namespace

Error SessionSaves::BindSessionWriteAuthority(const store::SessionLeasePtr& lease) {
  const uint64_t generation = ++authorityGeneration;
  if (!executor_) return Error();
  auto session = executor_->Session();
  if (!session) return Error();
  // Set before the lease is looked at: with no lease, or one that refuses, the session still
  // requires an authority but has none, and input is refused.
  session->RequireWriteAuthority();
  if (!lease) {
    session->ClearWriteAuthority();
    return Error();
  }
  auto authority = lease->IssueWriteAuthority(generation);
  if (!authority) {
    session->ClearWriteAuthority();
    return authority.error();
  }
  session->BindWriteAuthority(*authority);
  return Error();
}

Error SessionSaves::ensureWriteAuthorityReady() const {
  if (!executor_) return Error();
  const std::string path = place_.path();
  if (path.empty()) return Error();
  auto session = executor_->Session();
  if (!session) return Error();
  // A bound authority must cover the current path, whether or not one is required. Without one,
  // only a session that requires it is refused; a session never bound passes.
  auto [required, authority] = session->writeAuthBinding();
  if (authority) {
    if (!authority->Covers(path)) return store::ErrSessionWriteAuthorityStale;
    return Error();
  }
  if (required) return store::ErrSessionWriteAuthorityMissing;
  return Error();
}

bool SessionSaves::admitWritableInput() const {
  if (!ensureWriteAuthorityReady()) return true;
  notice(event::Level::kWarn, std::string(kNotWritableNotice));
  return false;
}

}  // namespace qm::control
