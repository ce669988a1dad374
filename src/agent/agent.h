// The executor agent that drives one conversation turn by turn: it streams
// model responses from its provider, runs the requested tool calls, keeps
// its books on usage and appends everything to its Session.
//
//   auto agent = agent::New(provider, registry, session, sink, {.ModelRef = "p/m"});
//   Error err = agent->Run(ctx, "fix the failing test");
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ablation/ablation.h"
#include "agent/budget.h"
#include "agent/call_context.h"
#include "agent/context/context.h"
#include "agent/context/context_manager.h"
#include "agent/context/context_state.h"
#include "agent/context/fold.h"
#include "agent/context/prefix_shape.h"
#include "agent/readiness.h"
#include "agent/readiness_check.h"
#include "agent/reasoning_watch.h"
#include "agent/context/session.h"
#include "agent/steer.h"
#include "agent/tool_executor.h"
#include "agent/context/tool_hooks.h"
#include "agent/context/usage.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "completion/completion.h"
#include "event/event.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "evidence/outcome.h"
#include "evidence/todo.h"
#include "instruction/verify_check.h"
#include "plancontract/plan.h"
#include "provider/provider.h"
#include "recovery/agent_gate.h"
#include "sandbox/sandbox.h"
#include "taskcontract/taskcontract.h"
#include "taskpolicy/taskpolicy.h"
#include "tool/gate.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

// The memory queue, the job manager, the extension dispatcher and the
// capability ledger are declared with the tool round.
namespace qm::capability {
struct RouteDecision;
}  // namespace qm::capability

namespace qm::agent {

// ---- Interfaces through which the agent calls its host ----

class Runner {
 public:
  virtual ~Runner() = default;
  // No error: the turn ended with an accepted final answer.
  virtual Error Run(const Context& ctx, std::string_view input) = 0;
};

struct Options {
  int MaxSteps = 0;
  std::string MaxStepsKey{};
  int64_t ReasoningByteLimit = 0;
  int64_t MaxOutputTokens = 0;
  double Temperature = 0;
  std::shared_ptr<const provider::Pricing> Pricing{};
  std::string UsageSource{};
  std::string ModelRef{};
  int64_t ContextWindow = 0;
  double CompactRatio = 0;
  int RecentKeep = 0;
  int64_t UserTurnKeepTokens = 0;
  int64_t FirstTurnPinTokens = 0;
  double CheckpointCeilingRatio = 0;
  // Absent: errors and user-marked messages are both kept.
  std::optional<agent::KeepPolicy> KeepPolicy{};
  ablation::Set Ablation{};
  std::string SessionPath{};
  std::string WorkspaceID{};
  bool StrictAlternatingRoles = false;
  std::shared_ptr<ToolHooks> Hooks{};
  // Kept for the agent's life (none: every call ungated); an agent whose
  // host changes approval modes is given a tool::GateSwitch.
  std::shared_ptr<agent::Gate> Gate{};
  // The sub-agent scheduler's claims on the parent's writes; none claims nothing.
  std::shared_ptr<ParentWriteScheduler> WriteScheduler{};
  bool RequireVisibleFinal = false;
  std::string WriteWorkspaceRoot{};
  std::vector<instruction::VerifyCheck> ProjectChecks{};
  // Where the memory tools report their changes; none: a queue that drops
  // them, which hides an enclosing agent's queue from a sub-agent.
  std::shared_ptr<memory::Queue> MemoryQueue{};
  bool VedidaduProfile = false;
  std::string AgentPreset{};
  std::string ClassifierTaskText{};
  std::string ReasoningLanguage{};
  std::string ResponseLanguage{};
  int SubagentDepth = 0;
  int MaxSubagentDepth = 0;
  // Spilled tool outputs go to its "outputs" folder when no session path is set.
  std::string ArchiveDir{};
  // The agent's role: a read-only executor, and a planner that may run MCP tools.
  bool ReadOnlyExecution = false;
  bool PlannerMCPExecution = false;
  // Recovery identity for Auto Guard.
  std::string AgentID{};
  std::string TaskID{};
  std::string ScopeID{};
  // The runtime's workspace write lease; none lets every run write.
  workspacelease::OwnerPtr WorkspaceLease{};
  // The runtime's background jobs; none refuses background runs (a sub-agent).
  std::shared_ptr<jobs::Manager> Jobs{};
  // The agent's own task budget; a budget bound in the turn's context replaces it.
  agent::TaskBudget TaskBudget{};
  // The folder of the shared missing-reasoning state; blank keeps it in memory.
  std::string MissingReasoningWarnStateDir{};
  // Project paths whose changes count as risky.
  std::vector<std::string> ProjectSensitivePaths{};
  // Not kept by New: the sub-agent runner reads it back for readiness salvage.
  std::string RequireReviewReportKind{};
  // The small model that classifies shell segments; none classifies nothing.
  provider::ProviderPtr TriageProvider{};
  std::string TriageModelRef{};
  std::shared_ptr<const provider::Pricing> TriagePricing{};
  // A sub-agent's: the clone of its parent's checkpoint observer, and its Auto Guard gate.
  std::shared_ptr<checkpoint::MutationObserver> MutationObserver{};
  std::shared_ptr<agent::RecoveryGate> SubagentRecoveryGate{};
  // The agent's per-turn capability ledger (a fresh one when absent) and the
  // runtime's routing counters (none: nothing is counted).
  capability::LedgerPtr CapabilityLedger{};
  capability::AuditPtr CapabilityAudit{};
};

// The outcome of one attempt or of one whole model call.
struct samplingResult {
  std::string text;
  std::string reasoning;
  std::string reasoningSignature;
  std::string reasoningID;
  std::string reasoningStatus;
  std::vector<provider::ToolCall> toolCalls;
  std::vector<std::string> responsesItems;
  OptUsage usage;
  bool interrupted = false;
  bool sawToolActivity = false;
  std::vector<provider::ToolCall> partialToolCalls;
  int64_t maxArgChars = 0;
  std::string attemptID;
  // The response as the stream shows it, emitted once the session holds it.
  std::optional<event::Event> shown;
  Error err;
};

class deferredStreamSink;

struct frozenRequest {
  provider::Request request;
  bool overflowRecovered = false;
};

// Waits the back-off before the retry after the given attempt; false when
// ctx ended first. Tests replace it to record the waits and return at once.
using BackoffSleeper = std::function<bool(const Context&, int attempt)>;
BackoffSleeper& sleepStreamRetryBackoff();
// The default: the back-off plus jitter, slept on the default clock.
bool defaultStreamRetrySleep(const Context& ctx, int attempt);
// 0 to 249 ms added to each back-off.
std::function<int64_t()>& streamRetryJitterMillis();
// 500 ms doubling per attempt up to 8 s, before jitter.
Duration streamRetryBackoff(int attempt);

// "reasoning output exceeded client byte limit"
extern const Error errClientReasoningLimit;

inline constexpr int kMaxStreamAttempts = 6;
inline constexpr int64_t kDefaultReasoningByteLimit = 131072;
inline constexpr std::string_view kLocalOnlyToolName = "__quillmot_local_only__";

bool reasoningOnlyFinishHonoured(const provider::Provider* p, const OptUsage& usage, std::string_view reasoning);
std::string emptyFinalNoticeDetail(std::string_view provider_name, const OptUsage& usage, int64_t reasoning_len);

// The response format of a turn, carried in the call context.
Context WithResponseFormat(const Context& ctx, std::string_view format);
std::optional<provider::ResponseFormat> responseFormatFromRequest(const Context& ctx);

// The per-turn state, zeroed at every turn start.
struct turnRuntime {
  int runMaxSteps = 0;
  std::string runMaxStepsKey;
  bool runLimitHostOwned = false;
  int emptyFinalBlocks = 0;
  bool usedAnyTool = false;
  int contextToolRepairs = 0;
  bool executorHandoff = false;
  int handoffNudges = 0;
  std::string input;
  std::function<int64_t()> workDurationMs;
  std::string turnInput;
  taskpolicy::TaskPolicy policy;
  bool policySet = false;
  bool vedidaduCriteriaEstablished = false;
  bool graceRound = false;
  landCause cause;
  runBudget budget;
  bool vedidaduScopeActive = false;
  bool readinessRecovered = false;
  std::vector<std::string> reviewWarnings;
  // Set by emitTurnShadows at the turn's end.
  std::shared_ptr<const completion::Report> completion;
};

// Flags that carry over into the next turn.
struct pendingTurn {
  bool preserveEvidence = false;
  bool vedidaduRecovery = false;
};

class Agent;

// The agent's side of its tool round (tool_host.cc).
class agentToolHost final : public ToolRoundHost {
 public:
  explicit agentToolHost(Agent& agent) : a_(agent) {}
  SessionPtr Session() const override;
  std::shared_ptr<evidence::Ledger> Ledger() const override;
  bool planMode() const override;
  bool vedidaduProfile() const override;
  std::optional<taskpolicy::TaskPolicy> TurnPolicy() const override;
  bool vedidaduCriteriaEstablished() const override;
  void establishVedidaduCriteria() override;
  std::vector<evidence::TodoItem> CanonicalTodoState() const override;
  bool hasActiveCanonicalTodo() const override;
  void setTodoState(std::vector<evidence::TodoItem> todos) override;
  void advanceCanonicalTodo(std::string_view step) override;
  planTransition recoveryPlanTransition(std::string_view tool, std::string_view args) const override;
  bool mutationEscapesPlan(std::string_view tool, std::string_view args) const override;
  recoveryTask recoveryTaskFacts() const override;
  void steerHostNotice(std::string text) override;
  Context withTurnServices(const Context& ctx, bool planning) const override;
  tool::SnipHint snipStrategyFor(std::string_view tool_name) const override;
  std::string sessionPath() const override;
  void observeRoundOutcome(int64_t ledger_start) override;

 private:
  Agent& a_;
};

class Agent : public Runner,
              private ContextHost,
              private ReadinessView,
              public std::enable_shared_from_this<Agent> {
 public:
  Agent(AgentCollaborators services, ContextSettings context, ToolExecutorSettings tools,
        std::vector<instruction::VerifyCheck> project_checks, ablation::Set ablation);
  Error Run(const Context& ctx, std::string_view input) override;

  // ---- Host operations ----
  void SetPlanMode(bool on) { planMode_.store(on); }
  bool PlanMode() const { return planMode_.load(); }
  std::shared_ptr<tool::Registry> Tools() const override { return tools_; }
  void SetReasoningLanguage(std::string_view lang);
  void SetResponseLanguage(std::string_view lang);
  // The gate the agent was made with, and the sink, asker, approvers, Auto
  // Guard gate, checkpoint observer and extension dispatcher its host may
  // hand it again.
  AgentServices& Services() { return services_; }
  std::shared_ptr<ToolHooks> Hooks() const override { return exec_.Hooks(); }
  SessionPtr Session() const override;
  void SetSession(SessionPtr session);
  std::shared_ptr<const provider::Usage> LastUsage() const { return context_.Window().outputState().lastUsage(); }
  std::pair<int64_t, int64_t> SessionCache() const { return {cacheHit_.load(), cacheMiss_.load()}; }
  // The context handling: window, projection, budgets, folds, recall and compression.
  ContextManager& ContextMgr() { return context_; }
  const ContextManager& ContextMgr() const { return context_; }
  void SetAgentPreset(std::string_view name);
  std::string AgentPreset() const;
  std::optional<taskpolicy::TaskPolicy> TurnPolicy() const;
  std::shared_ptr<evidence::Ledger> Ledger() const override { return ledger_; }
  int64_t ActiveTurnCreatedAt() const override { return activeTurnCreatedAt_.load(); }

  // Mid-turn steering.
  bool Steer(std::string text);
  bool SteerHostNotice(std::string text);
  bool SteerItem(std::string item_id, std::function<Result<std::string>()> loader);
  bool SteerConsumed() { return steer_.drained(); }
  bool DropSteer(std::string_view item_id) { return steer_.remove(item_id); }
  void RecordUnappliedSteer(std::string_view text, const std::vector<std::string>& item_ids);

  // ---- Pieces of the turn ----
  std::string withTurnPreferences(std::string_view text) const;
  Result<provider::Request> buildSamplingRequest(const Context& ctx, std::string_view trigger);
  Result<provider::Request> prepareSamplingRequest(const Context& ctx);
  samplingResult streamWithSamplingRecovery(const Context& ctx, int step);
  void emitTurnUsage(const OptUsage& usage, const event::CacheDiagnostics& diag, std::string_view attempt_id);
  void recordInterruptedDisplay(std::string_view text, std::string_view reasoning,
                                const std::vector<provider::ToolCall>& calls, bool pending, int64_t work_ms);
  std::string systemPrompt() const;
  PrefixShape capturePrefixShape(const std::vector<provider::ToolSchema>& schemas) const;

  // ---- The tool pipeline ----
  // The round of tool calls, its dispatch events and its output bounding.
  ToolExecutor& ToolExec() { return exec_; }
  // The receipt index after which verification must happen.
  std::pair<int64_t, bool> mutationBaseline(bool proven) const override;
  evidence::ToolFacts toolFactsFor(std::string_view name) const override;

  // ---- Extension interceptors of the turn and the fold (intercept.cc) ----
  // Without a dispatcher, and when no extension replaced anything, each
  // hands back its inputs themselves, fields the extension form lacks
  // included; a block or a failure is the error of the operation that asked.
  Error interceptAgentStart(const Context& ctx);
  Result<provider::MessageList> interceptContextPrepare(const Context& ctx, provider::MessageList messages);
  // A replaced request carries no effort override.
  Result<provider::Request> interceptProviderRequest(const Context& ctx, provider::Request req);
  // The streamed answer, replaced in place; on failure everything is cleared.
  Error interceptProviderResponse(const Context& ctx, std::string& text, std::string& reasoning,
                                  std::string& signature, std::vector<provider::ToolCall>& calls, OptUsage& usage);
  bool interceptsCompaction() const override;
  Result<std::pair<std::vector<provider::Message>, std::string>> interceptCompactionPrepare(
      const Context& ctx, std::vector<provider::Message> messages, std::string guidance) override;
  Result<std::string> interceptCompactionComplete(const Context& ctx, std::string summary) override;

  bool recoverContextOverflow(const Context& ctx, frozenRequest& frozen, const Error& err);
  // ---- Canonical todo state (todo_state.cc) ----
  // A non-empty list replaces the held one; records nothing.
  void SeedTodoState(std::vector<evidence::TodoItem> todos);
  // Stores the list and records it as a host todo_write receipt.
  void ReplaceTodoState(std::vector<evidence::TodoItem> todos);
  std::vector<evidence::TodoItem> CanonicalTodoState() const;
  // Rebuilds the list from the current session's messages.
  void RebuildTodoState();
  void setTodoState(std::vector<evidence::TodoItem> todos);
  bool hasActiveCanonicalTodo() const;
  std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteCanonicalTodos() const override;
  bool hasIncompleteCanonicalCriteria() const;
  void advanceCanonicalTodo(std::string_view step);
  void rebuildTodoState(const std::vector<provider::Message>& messages);

  // ---- Budgets, step limits and the grace round (budget.cc) ----
  // Clears the task's counters and start time; keeps its limit.
  void ResetTaskBudget();
  // The progress signatures of the ledger's successful receipts.
  std::vector<std::string> HostProgressSignatures() const;
  void observeRunBudget(const OptUsage& usage);
  void armFinalizationRound(std::string kind, std::string axis, std::string detail);
  std::string nudge() const;
  Error gracePause();
  std::pair<Error, bool> stopUnexecutedBoundaryCalls(const std::vector<provider::ToolCall>& calls);

  // ---- Final readiness and the delivery checkpoint (readiness.cc) ----
  // The check a final answer must pass.
  ReadinessCheck& Readiness() { return readiness_; }
  // Turns a pending readiness failure into kept evidence for the next turn.
  bool PrepareReadinessContinuation();
  bool PrepareVedidaduRecovery();
  evidence::VedidaduCheckpoint VedidaduCheckpoint() const;
  // A blank scope id is ignored.
  void RestoreVedidaduCheckpoint(evidence::VedidaduCheckpoint checkpoint);
  void updateVedidaduCheckpoint(const Error& err);
  bool vedidaduMutationCheckpointReady();
  readinessTurn readinessTurnFacts() const override;
  // The capability gate of the delivery profile (capability_gate.cc); empty when the turn may end.
  std::string capabilityGateFailure() override;
  std::string reviewGateFailure() override;
  void reportReviewWarnings();
  const pendingTurn& PendingTurn() const { return pending_; }
  // The next run continues this one's evidence (a sub-agent asked once more).
  void KeepEvidenceForNextRun() { pending_.preserveEvidence = true; }
  // The scope id Auto Guard hears: the turn's delivery scope, else the option's.
  const std::string& recoveryScope() const { return taskScopeID_.empty() ? scopeID_ : taskScopeID_; }

  // ---- The executor's plan contract (plan_contract.cc) ----
  void SetPlanContract(std::optional<plancontract::Plan> plan);
  std::optional<plancontract::Plan> planContractSnapshot() const;
  std::vector<std::string> acceptanceCriterionIDs() const;
  // The canonical todo list and the plan's criterion ids, outside plan mode.
  Context withContractState(const Context& ctx) const;
  std::vector<std::string> outstandingPlanCriteria() const override;
  bool mutationEscapesPlan(std::string_view tool, std::string_view args) const;
  planTransition recoveryPlanTransition(std::string_view tool, std::string_view args) const;

  // ---- Shadow contract, completion summary and outcome shadow (shadow.cc) ----
  // None without a ledger.
  std::optional<taskcontract::Contract> LiveContract() const;
  void emitTurnShadows(std::string_view input, bool unfinished);
  std::optional<event::CompletionReceipt> CompletionReceipt() const;
  // The adjudicated report a sub-agent left with complete_subtask: (report, reasons, found).
  std::tuple<evidence::CompletionReport, std::vector<std::string>, bool> CompletionReport() const;
  void emitTurnPhase(std::string_view name) override;
  void emitCompletionSummary(const taskcontract::Contract* contract, bool unfinished, const completion::Report& report);
  void noticeStalledVerification(const evidence::OutcomeSample& sample);

  // ---- As the executor of a planner/executor pair (loop.cc) ----
  // The executor of a pair watches its input for the handoff marker.
  void SetExecutorHandoff(bool on) { executorHandoffRole_.store(on); }
  bool ExecutorHandoff() const { return executorHandoffRole_.load(); }
  std::string ProviderName() const { return prov_ ? prov_->Name() : ""; }
  // Some step of the plan contract names files or verification.
  bool shouldNudgeExecutorHandoff() const;
  // A successful, parseable review_report of that kind is in the ledger.
  bool HasSuccessfulReviewReport(std::string_view kind) const;

  // ---- Capability routing (capability_gate.cc) ----
  // Resets the ledger to this turn's route and clears the gate state.
  void SeedCapabilityRoute(const capability::RouteDecision& decision);
  const capability::LedgerPtr& CapabilityLedger() const { return capabilityLedger_; }
  const capability::AuditPtr& CapabilityAudit() const { return capabilityAudit_; }

  // ---- Workspace write lease ----
  workspacelease::OwnerPtr WorkspaceLease() const { return workspaceLease_; }

  // ---- Missing-reasoning watch (reasoning_watch.cc) ----
  int observeMissingToolCallReasoning(const std::vector<provider::ToolCall>& calls, std::string_view reasoning,
                                      int64_t reasoning_tokens);
  int classifyTurnReasoning(const samplingResult& r);

  // ---- Failure diagnosis (diagnosis.cc) ----
  std::optional<std::vector<provider::Message>> annotatedFailureDiagnostics(
      const Context& ctx, std::span<const provider::Message> messages) override;
  // The same, as the whole list either way.
  std::vector<provider::Message> annotateFailureDiagnostics(const Context& ctx,
                                                            const std::vector<provider::Message>& messages);
  Result<std::vector<int64_t>> selectDiagnosticLines(const Context& ctx, std::string_view content);

 private:
  friend class agentToolHost;
  friend std::shared_ptr<Agent> New(provider::ProviderPtr, std::shared_ptr<tool::Registry>, SessionPtr, event::SinkPtr,
                                    Options);
  void beginRunTurn(const Context& ctx, std::string_view input);
  // The task side of a turn start: the delivery scope, the kept or restarted
  // ledger, the pending flags, the criteria and the turn's task text.
  void beginTurnTask(const Context& ctx, const std::string& raw);
  Error runToolLoop(const Context& ctx);
  std::pair<bool, Error> handleToolRound(const Context& ctx, int step, const samplingResult& r);
  std::pair<bool, Error> handleFinalResponse(const Context& ctx, const samplingResult& r);
  std::vector<std::string> unavailableContextualToolCalls(const Context& ctx,
                                                          const std::vector<provider::ToolCall>& calls);
  bool pathInWorkspace(std::string_view p) const;
  void observeOutcomeShadow(bool cancelled, int64_t ledger_index);

  void emitFinishReasonNotice(const OptUsage& usage);
  void emitEvent(event::Event e) const override { services_.sink()->Emit(std::move(e)); }
  void emitStreamAttempt(std::string_view id, std::string_view action, int attempt, std::string_view reason,
                         const Error& err);
  samplingResult streamWithFrozen(const Context& ctx, int step, event::Sink& sink, const frozenRequest& frozen,
                                  const std::string& attempt_id);
  samplingResult oneAttempt(const Context& ctx, int step, event::Sink& sink, const frozenRequest& frozen,
                            const std::string& attempt_id);
  void flushSteerQueue();
  bool toolReadOnly(std::string_view name) const;
  samplingResult acceptSamplingResult(const Context& ctx, int step, const frozenRequest& frozen, const std::string& id,
                                      int n, deferredStreamSink& deferred, samplingResult r, OptUsage& merged);
  void recordProtocolRecovery(std::string_view kind);
  // After a tool round: arms the grace round when the task budget or the step limit is reached.
  void checkRunLimits(const Context& ctx, int step);

  // Steps of a tool call that belong to the todo state.
  void recordTodoState(const std::vector<evidence::TodoItem>& todos);
  void emitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t number);

  // Settings.
  int maxSteps_ = 0;
  std::string maxStepsKey_;
  int64_t reasoningByteLimit_ = kDefaultReasoningByteLimit;
  int64_t maxOutputTokens_ = 0;
  double temperature_ = 0;
  std::string usageSource_;
  std::string modelRef_;
  std::string workspaceID_;
  std::string classifierTaskText_;
  std::string writeWorkspaceRoot_;
  int subagentDepth_ = 0;
  int maxSubagentDepth_ = 2;
  bool strictAlternatingRoles_ = false;
  bool requireVisibleFinal_ = false;
  bool vedidaduProfile_ = false;

  // Services.
  provider::ProviderPtr prov_;
  std::shared_ptr<tool::Registry> tools_;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::shared_ptr<evidence::Ledger> ledger_;
  std::string scopeID_;
  std::string recoveryTaskSummary_;
  AgentServices services_;

  // Session runtime.
  mutable std::mutex sessMu_;
  SessionPtr conversation_;
  std::atomic<int64_t> cacheHit_{0};
  std::atomic<int64_t> cacheMiss_{0};
  std::optional<PrefixShape> lastPrefixShape_;

  std::atomic<bool> planMode_{false};
  std::atomic<std::shared_ptr<const std::string>> responseLanguage_;
  std::atomic<std::shared_ptr<const std::string>> reasoningLanguage_;
  std::atomic<std::shared_ptr<const std::string>> agentPreset_;
  std::atomic<uint64_t> runSeq_{0};
  std::atomic<int64_t> activeTurnCreatedAt_{0};

  ablation::Set ablation_;
  ContextManager context_;
  ReadinessCheck readiness_;
  agentToolHost toolHost_{*this};
  ToolExecutor exec_;

  steerInbox steer_;
  turnRuntime turn_;

  // Canonical todo state; todoMu_ is never held while the ledger or the sink is used.
  mutable std::mutex todoMu_;
  std::vector<evidence::TodoItem> todoState_;
  std::atomic<int64_t> hostAdvanceSeq_{0};
  workspacelease::OwnerPtr workspaceLease_;
  std::shared_ptr<jobs::Manager> jobs_;
  // Touched only by the turn task.
  missingReasoningWatch missingReasoning_;
  std::optional<Time> unwrittenResolve_;
  std::shared_ptr<missingReasoningWarnState> warnState_;
  // The task's counters span turns; the limit is the agent's own.
  runBudget task_;
  agent::TaskBudget options_budget_;
  // The rest of the task state: the delivery scope, its checkpoint and the outcome tracker.
  std::string taskScopeID_;
  evidence::VedidaduCheckpoint taskCheckpoint_;
  std::shared_ptr<evidence::OutcomeTracker> outcome_;
  pendingTurn pending_;
  std::vector<std::string> projectSensitivePaths_;
  // The executor's plan contract, guarded by todoMu_.
  std::optional<plancontract::Plan> planContract_;
  // ---- Planner/executor pair ----
  std::atomic<bool> executorHandoffRole_{false};
  // ---- Capability routing: the ledger locks itself; the gate state is the turn task's ----
  capability::LedgerPtr capabilityLedger_;
  capability::AuditPtr capabilityAudit_;
  struct {
    bool preferReminded = false;
    bool requireMissSeen = false;
    bool preferMissSeen = false;
    bool unavailableBlocked = false;
  } capabilityGate_;
};

// A tool result that reports a failure ("error:", "blocked:", "Error:", "[error").
bool toolResultFailed(std::string_view content);
// The ids of tool results that did not fail.
std::set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& messages);

using AgentPtr = std::shared_ptr<Agent>;

// Never fails; an absent sink becomes the package's NopSink.
AgentPtr New(provider::ProviderPtr provider, std::shared_ptr<tool::Registry> tools, SessionPtr session,
             event::SinkPtr sink, Options options);

}  // namespace qm::agent
