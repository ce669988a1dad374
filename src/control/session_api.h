// SessionAPI: the operations through which the HTTP layer drives a pane's
// session controller, the adapter that puts the controller behind it, and the
// per-pane PaneLeaseKeeper that holds the cross-process session lease.
//
//   auto api = control::NewControllerSessionAPI(ctrl, {.SessionDir = dir, .Session = session});
//   api->SubmitHTTPFormat("fix the test", "");
//
// The adapter runs a submitted line as one agent turn (turn_started, the
// runner, turn_done) until turn orchestration's own SubmitHTTPFormat takes
// over through SessionAPIOptions::Submit.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "agent/session.h"
#include "base/context.h"
#include "base/error.h"
#include "control/controller.h"
#include "control/lease_keeper.h"
#include "control/turn_types.h"
#include "event/payload.h"
#include "event/sink.h"
#include "provider/message.h"
#include "store/lease.h"

namespace qm::control {

class SessionAPI {
 public:
  virtual ~SessionAPI() = default;
  // True while a turn runs or is being started or finished.
  virtual bool Running() const = 0;
  virtual control::RuntimeStatus RuntimeStatus() const = 0;
  virtual std::string SessionPath() const = 0;
  virtual std::string SessionDir() const = 0;
  virtual std::string WorkspaceRoot() const = 0;
  virtual std::string ModelRef() const = 0;
  // Admits the input as a turn (or handles a note or command); no result.
  virtual void SubmitHTTPFormat(std::string_view raw, std::string_view format) = 0;
  virtual void Cancel() = 0;
  virtual void Approve(std::string_view id, bool allow, bool session, bool persist) = 0;
  virtual void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) = 0;
  virtual bool PlanMode() const = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual std::string Goal() const = 0;
  virtual std::string GoalStatus() const = 0;
  virtual void SetGoal(std::string_view text) = 0;
  virtual void ClearGoal() = 0;
  virtual Error Compact(const Context& ctx, std::string_view focus) = 0;
  virtual Error Snapshot() = 0;
  virtual Error SummarizeFrom(const Context& ctx, int64_t turn) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t turn) = 0;
  virtual Error Rewind(int64_t turn, RewindScope scope) = 0;
  virtual Error ForgetMemory(std::string_view name) = 0;
  virtual Error NewSession() = 0;
  virtual std::vector<provider::Message> History() const = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe) = 0;
  // Ends a running turn and waits for it; once.
  virtual void Close() = 0;
};
using SessionAPIPtr = std::shared_ptr<SessionAPI>;

// Optional: gives a session without a path its new path in the session folder.
class SessionPathEnsurer {
 public:
  virtual ~SessionPathEnsurer() = default;
  virtual void EnsureSessionPath() = 0;
};

// Optional: the concrete controller's hooks that the lease keeper binds.
class SessionAuthorityHost {
 public:
  virtual ~SessionAuthorityHost() = default;
  // Called with the new path whenever the session path changes.
  virtual void SetOnSessionPathChanged(std::function<void(const std::string&)> fn) = 0;
  // Binds (or with null, clears) the session's write authority.
  virtual void BindWriteAuthority(store::SessionWriteAuthorityPtr authority) = 0;
};

// Runs one submitted line; the turn orchestration's SubmitHTTPFormat.
using SubmitFunc = std::function<void(std::string_view raw, std::string_view format)>;

struct SessionAPIOptions {
  std::string SessionDir;  // empty: sessions are not kept
  agent::SessionPtr Session;  // the conversation the runner appends to; may be null
  // Saves the session durably to the path; none: nothing is saved.
  std::function<Error(const agent::SessionPtr&, const std::string& path)> Save;
  // Replaces the stand-in turn runner.
  SubmitFunc Submit;
};

// The controller behind SessionAPI. The adapter also offers SessionPathEnsurer
// and SessionAuthorityHost.
SessionAPIPtr NewControllerSessionAPI(ControllerPtr controller, SessionAPIOptions options);

// A new transcript path in the folder: "<folder>/<UTC stamp>-<random>.jsonl".
std::string NewSessionPathIn(std::string_view folder);

// SessionInUseMessage (lease_keeper.h) gives the user text for a lease error.

// The pane server's holder of the session lease, over SessionAPI.
class PaneLeaseKeeper {
 public:
  PaneLeaseKeeper() = default;
  ~PaneLeaseKeeper();
  PaneLeaseKeeper(const PaneLeaseKeeper&) = delete;
  PaneLeaseKeeper& operator=(const PaneLeaseKeeper&) = delete;

  // Blank: releases the lease. A path the lease already covers changes
  // nothing. Otherwise takes (or reclaims) that lease; on success the old one
  // is released and the old controller unbound; on failure the lease error
  // is given and the old state kept.
  Error Rebind(std::string_view path);
  // Binds the controller's write authority to the held lease and remembers it.
  Error BindControllerAuthority(const std::shared_ptr<SessionAuthorityHost>& controller);
  // Releases the lease and unbinds the controller.
  void Release();
  // The canonical path of the held lease; empty without one.
  std::string Path() const;

 private:
  mutable std::mutex mu_;
  store::SessionLeasePtr lease_;
  std::weak_ptr<SessionAuthorityHost> bound_;
  uint64_t generation_ = 0;
};

}  // namespace qm::control
