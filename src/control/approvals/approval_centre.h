// The approval centre of one session: the approval round trip the agent's
// gate, sandbox escapes, config writes and MCP launches go through, the
// questions of the ask tool, plan decisions, the replay of open prompts,
// plan mode, the tool approval mode and the gates it installs. Auto Guard's
// prompts and per-task state are its part AutoGuard(). What it needs of the
// session comes through approvalSession.
//
//   ApprovalCentre& a = controller.Approvals();
//   a.EnableInteractiveApproval();
//   a.Approve("1", ApprovalAnswer::AllowOnce);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/approvals/approval_manager.h"
#include "control/approvals/headless_gate.h"
#include "control/approvals/recovery_glue.h"
#include "control/approvals/remembered_rules.h"
#include "control/state/executor.h"
#include "control/state/session_hooks.h"
#include "event/event.h"
#include "event/sink.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "recovery/recovery.h"

namespace qm::control {

class ApprovalCentre;

// Turns an allow rule into a persistent one.
using RememberFunc = std::function<RememberResult(std::string_view rule)>;

// What the approval centre uses of the session it belongs to.
class approvalSession {
 public:
  virtual ~approvalSession() = default;
  // Where the prompts, notices and receipts go.
  virtual event::SinkPtr sink() const = 0;
  // The key Auto Guard's per-task state is saved under.
  virtual std::string sessionPath() const = 0;
  virtual bool turnRunning() const = 0;
  // Cancels the running turn.
  virtual void cancelTurn() = 0;
  // Asks the memory's remember policy; a low-risk call gets a one-use claim.
  virtual bool authorizeAutoRemember(std::string_view arguments_json) = 0;
  // Runs fn on the session's short-lived tasks, ending with ctx.
  virtual void go(const Context& ctx, std::function<void(const Context&)> fn) = 0;
  // The approved plan's todo list: seeded, then closed when the run left it untouched.
  virtual std::string seedPlanTodos(std::string_view plan) = 0;
  virtual bool hasTodoUpdateSince(int64_t index) const = 0;
  virtual void completePlanTodos(std::string_view seed) = 0;
};

// ---- Approvers (each holds the centre weakly: the agents that hold them
// may outlive the session) ----

class gateApprover : public permission::Approver,
                     public permission::ReasonedApprover,
                     public permission::PolicyReasonedApprover {
 public:
  explicit gateApprover(std::weak_ptr<ApprovalCentre> c) : c_(std::move(c)) {}
  permission::ApproverAnswer Approve(const Context& ctx, std::string_view tool, std::string_view subject,
                                     std::string_view arguments_json) override;
  permission::ApproverAnswer ApproveWithReason(const Context& ctx, std::string_view tool, std::string_view subject,
                                               std::string_view arguments_json) override;
  permission::ApproverAnswer ApproveWithPolicyReason(const Context& ctx, std::string_view tool,
                                                     std::string_view subject, std::string_view policy_reason,
                                                     std::string_view arguments_json) override;

 private:
  std::weak_ptr<ApprovalCentre> c_;
};

class controllerAsker : public agent::Asker {
 public:
  explicit controllerAsker(std::weak_ptr<ApprovalCentre> c) : c_(std::move(c)) {}
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx,
                                            const std::vector<event::AskQuestion>& questions) override;

 private:
  std::weak_ptr<ApprovalCentre> c_;
};

class sandboxEscapeApprover : public sandbox::EscapeApprover, public sandbox::EscapeSessionChecker {
 public:
  explicit sandboxEscapeApprover(std::weak_ptr<ApprovalCentre> c) : c_(std::move(c)) {}
  Result<sandbox::EscapeDecision> ApproveSandboxEscape(const Context& ctx, const sandbox::EscapeRequest& req) override;
  bool SandboxEscapeSessionAllowed(const Context& ctx, const sandbox::EscapeRequest& req) override;

 private:
  std::weak_ptr<ApprovalCentre> c_;
};

class managedConfigWriteApprover : public tool::ConfigWriteApprover, public tool::ConfigWriteSessionChecker {
 public:
  explicit managedConfigWriteApprover(std::weak_ptr<ApprovalCentre> c) : c_(std::move(c)) {}
  Result<tool::ConfigWriteDecision> ApproveManagedConfigWrite(const Context& ctx,
                                                              const tool::ConfigWriteRequest& req) override;
  bool ManagedConfigWriteSessionAllowed(const Context& ctx, const tool::ConfigWriteRequest& req) override;

 private:
  std::weak_ptr<ApprovalCentre> c_;
};

class plannerPlanApprover : public PlannerPlanApprover {
 public:
  explicit plannerPlanApprover(std::weak_ptr<ApprovalCentre> c) : c_(std::move(c)) {}
  Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run) override;

 private:
  std::weak_ptr<ApprovalCentre> c_;
};

// The outcome of one approval round trip.
struct approvalDecision {
  bool allow = false;
  bool session = false;
  bool persist = false;
  Error err;

  static approvalDecision allowed() { return {true, false, false, Error()}; }
  static approvalDecision failed(Error e) { return {false, false, false, std::move(e)}; }
};

inline constexpr std::string_view kNestedExecutionReason =
    "This command uses nested or indirect shell execution. Auto and broad allow rules cannot verify the inner "
    "command; approve this exact command or use YOLO.";

struct ApprovalCentreOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  // The runner turns run on (the executor when absent): the centre keeps
  // only the approvers and the plan mode a runner in front of the executor takes.
  std::shared_ptr<agent::Runner> Runner{};
  permission::Policy Policy{};
  Duration ApprovalTimeout{0};
  ::qm::Clock* Clock = nullptr;  // the default clock when null
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<SharedHeadlessGate> SubagentGate{};
  RememberFunc OnRemember{};
  recovery::GateFactory NewRecoveryGate{};  // none: no Auto Guard
};

class ApprovalCentre {
 public:
  ApprovalCentre(std::unique_ptr<approvalSession> session, ApprovalCentreOptions options);

  // The centre as its approvers and tasks hold it; its owner's lifetime
  // (an aliasing pointer) so that a held centre keeps its session alive.
  // Builds the permission approver; call once, before anything else.
  void bindSelf(const std::shared_ptr<ApprovalCentre>& self);
  approvalManager& book() { return book_; }
  const approvalManager& book() const { return book_; }
  // Auto Guard's prompts and per-task state (recovery_glue.h).
  AutoGuardGlue& AutoGuard() { return guard_; }

  // ---- Approval requests (approvals.cc) ----
  approvalDecision requestApprovalDecisionWithOptions(const Context& ctx, std::string_view tool,
                                                      std::string_view subject, std::string_view reason,
                                                      std::string_view arguments_json, HumanDecision human);
  // The round trip, then the session grant and the persistence of the answer.
  approvalDecision requestApprovalWithReasonOptions(const Context& ctx, std::string_view tool, std::string_view subject,
                                                    std::string_view reason, std::string_view arguments_json,
                                                    HumanDecision human);
  permission::ApproverAnswer approveWithPolicyReason(const Context& ctx, std::string_view tool,
                                                     std::string_view subject, std::string_view policy_reason,
                                                     std::string_view arguments_json);
  // Asks the remember policy; a low-risk call gets a one-use claim.
  bool allowLowRiskRemember(std::string_view arguments_json);
  void Approve(std::string_view id, ApprovalAnswer answer);

  // ---- Questions, replay, plans (questions.cc) ----
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx, const std::vector<event::AskQuestion>& questions);
  // A new asker over this centre, for the agents the session runs.
  std::shared_ptr<agent::Asker> asker() const;
  void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers);
  void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe);
  // The open prompts again into the session's own sink, to every subscriber.
  void ReplayPendingPrompts();
  Result<> ResolvePlanDecision(std::string_view id, std::string_view action);
  Error runWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run);
  void SetPlanMode(bool on);
  bool PlanMode() const;

  // ---- Gates and the tool approval mode (modes.cc) ----
  void EnableInteractiveApproval();
  // The mode, normalised ("ask", "auto", "dontAsk" or "yolo"), and the gate
  // it installs on the executor. Interactive: Auto Guard is told, and the
  // interactive gate comes with the asker and the approvers. Headless: a
  // headless gate in place of the interactive one; Auto Guard is not told.
  // The ids of the approvals the new mode released.
  std::vector<std::string> SetToolApprovalMode(std::string_view mode, Prompting prompting = Prompting::Interactive);
  std::string ToolApprovalMode() const { return book_.mode(); }
  std::shared_ptr<gateApprover> permissionApprover() const { return gateApprover_; }
  // The permission policy, as given at construction.
  const permission::Policy& policy() const { return policy_; }

 private:
  // Takes the prompt lock for a question; false when ctx ended first.
  bool lockPromptFor(const Context& ctx, std::string_view what);
  void recordAskDecisionReceipt(std::string_view id, const std::vector<event::AskQuestion>& questions,
                                const std::vector<event::AskAnswer>& answers);
  std::shared_ptr<permission::Gate> newInteractiveGate();
  void emit(event::Event e) const;
  Clock& clock() const { return clock_ ? *clock_ : DefaultClock(); }
  void reportRemembered(const RememberResult& r);
  void emitOpenPromptsLocked(event::Sink& target);
  size_t messageCount() const;

  const std::unique_ptr<approvalSession> session_;
  const std::shared_ptr<Executor> executor_;
  // What the runner in front of the executor takes itself; each null when
  // it does not, or when turns run on the executor.
  const std::shared_ptr<SandboxEscapeApproverSetter> frontEscapes_;
  const std::shared_ptr<ConfigWriteApproverSetter> frontConfigWrites_;
  const std::shared_ptr<PlannerPlanApproverSetter> frontPlans_;
  const std::shared_ptr<AskerSetter> frontAsker_;
  const std::shared_ptr<PlanModeSetter> frontPlanMode_;
  const permission::Policy policy_;
  Clock* const clock_;
  const std::shared_ptr<HookRunner> hooks_;
  const std::shared_ptr<GuardianReviewer> guardian_;
  const std::shared_ptr<SharedHeadlessGate> subagentGate_;
  const RememberFunc onRemember_;
  approvalManager book_;
  AutoGuardGlue guard_;
  std::weak_ptr<ApprovalCentre> self_;
  std::shared_ptr<gateApprover> gateApprover_;

  mutable std::mutex mu_;
  bool planMode_ = false;  // under mu_
};

// Writes the decision on an approval into the conversation and tells the sink.
void recordDecisionReceipt(Executor* executor, event::Sink& sink, std::string_view outcome,
                           const pendingApproval& record);

// The subject shown for an approval of these arguments.
std::string approvalDisplaySubject(std::string_view tool, std::string_view subject, std::string_view arguments_json);
std::string combineApprovalReasons(std::string_view a, std::string_view b);
// At most limit bytes, never ending inside a UTF-8 character.
std::string clipUTF8(std::string_view s, size_t limit);

}  // namespace qm::control
