// Auto Guard's side of the approvals: its prompts become approvals of kind
// "recovery" in the centre's book, their answers go back into the gate, and
// the gate's per-task state follows the session file. A part of the approval
// centre, which builds it over its own book and session and hands it out.
//
//   AutoGuardGlue& guard = controller.Approvals().AutoGuard();
//   guard.loadRecoveryState(path);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/approvals/approval_manager.h"
#include "control/state/executor.h"
#include "control/state/session_hooks.h"
#include "recovery/recovery.h"

namespace qm::control {

class approvalSession;

class AutoGuardGlue {
 public:
  AutoGuardGlue(approvalSession& session, approvalManager& book, std::shared_ptr<Executor> executor,
                std::shared_ptr<HookRunner> hooks, recovery::GateFactory new_gate);

  // The glue as the gate's callbacks and tasks hold it: its owner's lifetime.
  void bindSelf(std::weak_ptr<AutoGuardGlue> self) { self_ = std::move(self); }
  // Builds the gate and gives it to the executor; nothing without an
  // executor or a gate factory.
  void initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, Prompting prompting);
  // Null until built.
  std::shared_ptr<recovery::Gate> recoveryGate() const;
  Result<std::string> emitRecoveryPrompt(const Context& ctx, std::string_view task_id,
                                         const recovery::FailureEvent* failure,
                                         const recovery::PendingProposal& proposal);
  Result<> ResolveRecovery(std::string_view id, std::string_view action, std::string_view note);
  void beginRecoveryEpisode();
  void loadRecoveryState(std::string_view session_path);
  void carryRecoveryState(std::string_view new_session_path);
  void CarryRecoveryFrom(AutoGuardGlue& other);
  void flushRecoveryPersistence(std::string_view session_path);
  void saveRecoveryState(std::string_view session_path);
  recovery::Metrics RecoveryMetrics() const;
  std::string recoveryTaskSummary() const;

 private:
  approvalSession& session_;
  approvalManager& book_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<HookRunner> hooks_;
  const recovery::GateFactory newGate_;
  std::weak_ptr<AutoGuardGlue> self_;

  mutable std::mutex mu_;
  std::shared_ptr<recovery::Gate> gate_;  // under mu_
};

}  // namespace qm::control
