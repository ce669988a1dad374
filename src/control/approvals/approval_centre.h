// The approval centre of one session: the approval round trip the agent's
// gate, sandbox escapes, config writes and MCP launches go through, the
// questions of the ask tool, plan decisions, the replay of open prompts,
// plan mode, the agent preset and the languages, the tool approval modes and
// the gates they install, and Auto Guard's prompts and per-task state. What
// it needs of the session comes through approvalSession.
//
//   ApprovalCentre& a = controller.Approvals();
//   a.EnableInteractiveApproval();
//   a.Approve("1", true, false, false);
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
#include "control/state/executor.h"
#include "control/approvals/headless_gate.h"
#include "control/approvals/remembered_rules.h"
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

struct decisionOptions {
  bool fresh = false;
  bool requireHuman = false;
};
inline decisionOptions freshDecision() { return {true, false}; }
inline decisionOptions requireHumanDecision() { return {false, true}; }

inline constexpr std::string_view kNestedExecutionReason =
    "This command uses nested or indirect shell execution. Auto and broad allow rules cannot verify the inner "
    "command; approve this exact command or use YOLO.";

struct ApprovalCentreOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<agent::Runner> Runner{};              // the executor when absent
  permission::Policy Policy{};
  Duration ApprovalTimeout{0};
  ::qm::Clock* Clock = nullptr;  // the default clock when null
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<SharedHeadlessGate> SubagentGate{};
  RememberFunc OnRemember{};
  recovery::GateFactory NewRecoveryGate{};  // none: no Auto Guard
  std::string RuntimeProfile{};             // "balanced" when empty
};

class ApprovalCentre {
 public:
  ApprovalCentre(std::unique_ptr<approvalSession> session, ApprovalCentreOptions options);

  // The centre as its approvers and tasks hold it; its owner's lifetime
  // (an aliasing pointer) so that a held centre keeps its session alive.
  // Builds the permission approver; call once, before anything else.
  void bindSelf(std::weak_ptr<ApprovalCentre> self);
  approvalManager& book() { return book_; }
  const approvalManager& book() const { return book_; }

  // ---- Approval requests (approvals.cc) ----
  approvalDecision requestApprovalDecisionWithOptions(const Context& ctx, std::string_view tool,
                                                      std::string_view subject, std::string_view reason,
                                                      std::string_view arguments_json, decisionOptions options);
  // The round trip, then the session grant and the persistence of the answer.
  approvalDecision requestApprovalWithReasonOptions(const Context& ctx, std::string_view tool, std::string_view subject,
                                                    std::string_view reason, std::string_view arguments_json,
                                                    decisionOptions options);
  approvalDecision requestApproval(const Context& ctx, std::string_view tool, std::string_view subject,
                                   std::string_view arguments_json);
  permission::ApproverAnswer approveWithPolicyReason(const Context& ctx, std::string_view tool,
                                                     std::string_view subject, std::string_view policy_reason,
                                                     std::string_view arguments_json);
  // Asks the remember policy; a low-risk call gets a one-use claim.
  bool allowLowRiskRemember(std::string_view arguments_json);
  void Approve(std::string_view id, bool allow, bool session, bool persist);
  void recordDecisionReceipt(std::string_view outcome, const pendingApproval& record);
  // Takes the prompt lock for a question; false when ctx ended first.
  bool lockPromptFor(const Context& ctx, std::string_view what);

  // ---- Questions, replay, plans, presets (questions.cc) ----
  Result<std::vector<event::AskAnswer>> Ask(const Context& ctx, const std::vector<event::AskQuestion>& questions);
  // A new asker over this centre, for the agents the session runs.
  std::shared_ptr<agent::Asker> asker() const;
  void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers);
  void recordAskDecisionReceipt(std::string_view id, const std::vector<event::AskQuestion>& questions,
                                const std::vector<event::AskAnswer>& answers);
  void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe);
  // The open prompts again into the session's own sink, to every subscriber.
  void ReplayPendingPrompts();
  Result<> ResolvePlanDecision(std::string_view id, std::string_view action);
  Error runWithPlannerApproval(const Context& ctx, std::string_view plan,
                               const std::function<Error(const Context&)>& run);
  void SetPlanMode(bool on);
  bool PlanMode() const;
  void SetAgentPreset(std::string_view preset);
  std::string AgentPreset() const;
  std::string RuntimeProfile() const;
  void SetResponseLanguage(std::string_view lang);
  void SetReasoningLanguage(std::string_view lang);
  // (response, reasoning)
  std::pair<std::string, std::string> displayLanguages() const;

  // ---- Gates and tool approval modes (modes.cc) ----
  void EnableInteractiveApproval();
  std::shared_ptr<permission::Gate> newInteractiveGate();
  // The ids of the approvals the new mode released.
  std::vector<std::string> ApplyToolApprovalMode(std::string_view mode);
  std::vector<std::string> ApplyMode(bool plan_mode, bool auto_approve);
  void SetToolApprovalMode(std::string_view mode) { (void)ApplyToolApprovalMode(mode); }
  std::string ToolApprovalMode() const { return book_.mode(); }
  void SetAutoApproveTools(bool on) { (void)ApplyToolApprovalMode(on ? "yolo" : "ask"); }
  bool AutoApproveTools() const { return ToolApprovalMode() == "yolo"; }
  // The "/bypass" switch: the same as auto-approving tools.
  void SetBypass(bool on) { SetAutoApproveTools(on); }
  bool Bypass() const { return AutoApproveTools(); }
  void SetMode(bool plan_mode, bool auto_approve) { (void)ApplyMode(plan_mode, auto_approve); }
  // For a controller without a window: the mode, and a headless gate on the
  // executor in place of the interactive one; Auto Guard is not told.
  void ApplyHeadlessApprovalMode(std::string_view mode);
  std::shared_ptr<gateApprover> permissionApprover() const { return gateApprover_; }

  // ---- Auto Guard (recovery_glue.cc) ----
  void initRecoveryGate(std::shared_ptr<recovery::Reviewer> reviewer, bool headless);
  std::shared_ptr<recovery::Gate> recoveryGate() const;
  Result<std::string> emitRecoveryPrompt(const Context& ctx, std::string_view task_id,
                                         const recovery::FailureEvent* failure,
                                         const recovery::PendingProposal& proposal);
  Result<> ResolveRecovery(std::string_view id, std::string_view action, std::string_view note);
  void beginRecoveryEpisode();
  void loadRecoveryState(std::string_view session_path);
  void carryRecoveryState(std::string_view new_session_path);
  void CarryRecoveryFrom(ApprovalCentre& other);
  void flushRecoveryPersistence(std::string_view session_path);
  void saveRecoveryState(std::string_view session_path);
  void persistRecoverySnapshot(std::string_view session_path, const recovery::TaskStates& tasks);
  recovery::Metrics RecoveryMetrics() const;
  std::string recoveryTaskSummary() const;
  // The runner turns run on and the permission policy, as given at construction.
  const std::shared_ptr<agent::Runner>& runner() const { return runner_; }
  const permission::Policy& policy() const { return policy_; }

 private:
  void emit(event::Event e) const;
  Clock& clock() const { return clock_ ? *clock_ : DefaultClock(); }
  void reportRemembered(const RememberResult& r);
  void emitOpenPromptsLocked(event::Sink& target);
  size_t messageCount() const;

  const std::unique_ptr<approvalSession> session_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<agent::Runner> runner_;
  const permission::Policy policy_;
  Clock* const clock_;
  const std::shared_ptr<HookRunner> hooks_;
  const std::shared_ptr<GuardianReviewer> guardian_;
  const std::shared_ptr<SharedHeadlessGate> subagentGate_;
  const RememberFunc onRemember_;
  const recovery::GateFactory newRecoveryGate_;
  approvalManager book_;
  std::weak_ptr<ApprovalCentre> self_;
  std::shared_ptr<gateApprover> gateApprover_;

  mutable std::mutex mu_;
  bool planMode_ = false;                         // under mu_
  std::string runtimeProfile_;                    // under mu_
  std::string responseLanguage_ = "auto";         // under mu_
  std::string reasoningLanguage_ = "auto";        // under mu_
  std::shared_ptr<recovery::Gate> recoveryGate_;  // under mu_
};

// The subject shown for an approval of these arguments.
std::string approvalDisplaySubject(std::string_view tool, std::string_view subject, std::string_view arguments_json);
std::string combineApprovalReasons(std::string_view a, std::string_view b);
// At most limit bytes, never ending inside a UTF-8 character.
std::string clipUTF8(std::string_view s, size_t limit);

}  // namespace qm::control
