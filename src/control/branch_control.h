// Branches of one runtime's session: fork the conversation into a new
// transcript of the session folder, switch to another one, list them and
// draw their tree. A switch onto a transcript another runtime holds is
// refused; taking a branch on (the lease, the checkpoints, the inbox and
// the rest of the session) is the session's job, through the narrow view.
//
//   BranchControl branches(std::make_unique<myView>(), session_dir, "main");
//   auto path = branches.Branch("try-two");
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/context/session.h"
#include "base/error.h"
#include "event/event.h"
#include "store/listing.h"

namespace qm::control {

// What the branches need of the session they belong to.
class branchSession {
 public:
  virtual ~branchSession() = default;
  // The conversation; null without an agent (then no branch can be made).
  virtual agent::SessionPtr conversation() const = 0;
  virtual bool hasAgent() const = 0;
  virtual std::string sessionPath() const = 0;
  // The session-change guard; ErrTurnRunning during a turn.
  virtual Error beginChange() = 0;
  virtual void endChange() = 0;
  // A durable save of the current session.
  virtual Error save() = 0;
  virtual void notice(event::Level level, std::string text) const = 0;
  // Makes session at path current (loaded: restore its saved state) and moves the lease.
  virtual void adopt(const agent::SessionPtr& session, const std::string& path, bool loaded) = 0;
  // Before a saved session is read: what the start-up reconciliation guarantees for it.
  virtual Error ensureReconciled(const std::string& path) = 0;
};

class BranchControl {
 public:
  // session_dir "": session persistence is disabled. label names new transcripts.
  BranchControl(std::unique_ptr<branchSession> session, std::string session_dir, std::string label);

  // Forks the conversation into a new transcript that becomes current; its path.
  Result<std::string> Branch(std::string_view name);
  // The session folder's branches; saves the current session first.
  Result<std::vector<store::BranchInfo>> Branches();
  std::string BranchTreeText();
  // Makes the branch the query names current; refused while another runtime holds it.
  Result<store::BranchInfo> SwitchBranch(std::string_view query);

 private:
  // The warn notice of a failed branch operation; gives err back.
  Error failed(Error err) const;

  const std::unique_ptr<branchSession> session_;
  const std::string sessionDir_;
  const std::string label_;
};

// The in-use refusal when another runtime holds path's lease; none otherwise.
Error refuseLeasedElsewhere(std::string_view path);

}  // namespace qm::control
