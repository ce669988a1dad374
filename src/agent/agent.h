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
#include <vector>

#include "agent/budget.h"
#include "agent/call_context.h"
#include "agent/prefix_shape.h"
#include "agent/reasoning_watch.h"
#include "agent/session.h"
#include "agent/steer.h"
#include "agent/usage.h"
#include "base/context.h"
#include "base/error.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "instruction/verify_check.h"
#include "provider/provider.h"
#include "taskpolicy/taskpolicy.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace qm::agent {

// ---- Interfaces through which the agent calls its host ----

class Runner {
 public:
  virtual ~Runner() = default;
  // No error: the turn ended with an accepted final answer.
  virtual Error Run(const Context& ctx, std::string_view input) = 0;
};

// The permission decision asked before a tool call.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual Result<std::pair<bool, std::string>> Check(const Context& ctx, std::string_view tool,
                                                     std::string_view args, bool read_only) = 0;
};

// Hook calls around tool calls, model calls and compaction.
class ToolHooks {
 public:
  virtual ~ToolHooks() = default;
  virtual bool HasPostLLMCall() = 0;
  virtual std::string PostLLMCall(const Context& ctx, std::string_view text, int step) = 0;
  virtual void PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view output) = 0;
  virtual void PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args,
                                  std::string_view output, const Error& err) = 0;
  virtual std::string PreCompact(const Context& ctx, std::string_view text) = 0;
  virtual std::pair<bool, std::string> PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) = 0;
  virtual void SubagentStop(const Context& ctx, std::string_view text) = 0;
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
  std::string SessionPath{};
  std::string WorkspaceID{};
  bool StrictAlternatingRoles = false;
  std::shared_ptr<ToolHooks> Hooks{};
  std::shared_ptr<agent::Gate> Gate{};
  bool RequireVisibleFinal = false;
  std::string WriteWorkspaceRoot{};
  std::vector<instruction::VerifyCheck> ProjectChecks{};
  bool VedidaduProfile = false;
  std::string AgentPreset{};
  std::string ClassifierTaskText{};
  std::string ReasoningLanguage{};
  std::string ResponseLanguage{};
  int SubagentDepth = 0;
  int MaxSubagentDepth = 0;
  // The runtime's workspace write lease; none lets every run write.
  workspacelease::OwnerPtr WorkspaceLease{};
  // The agent's own task budget; a budget bound in the turn's context replaces it.
  agent::TaskBudget TaskBudget{};
  // The folder of the shared missing-reasoning state; blank keeps it in memory.
  std::string MissingReasoningWarnStateDir{};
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
// Output of more than limit bytes cut to its head and tail around a marker;
// the notice says how much was elided ("" when nothing was cut).
std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool_name,
                                                          std::string_view call_id, int64_t limit,
                                                          const tool::SnipHint& hint);
std::string_view firstLine(std::string_view text);
// The server of a connect pseudo tool whose real tools are registered.
std::optional<std::string> completedMCPConnect(const tool::Registry* registry, std::string_view name);

// The response format of a turn, carried in the call context.
Context WithResponseFormat(const Context& ctx, std::string_view format);
std::optional<provider::ResponseFormat> responseFormatFromRequest(const Context& ctx);

// Deep copy: every attempt streams its own.
provider::Request freezeProviderRequest(const provider::Request& req);

// The per-turn state, zeroed at every turn start.
struct turnRuntime {
  int runMaxSteps = 0;
  std::string runMaxStepsKey;
  bool runLimitHostOwned = false;
  int emptyFinalBlocks = 0;
  bool usedAnyTool = false;
  int contextToolRepairs = 0;
  bool executorHandoff = false;
  std::string input;
  std::function<int64_t()> workDurationMs;
  std::string turnInput;
  taskpolicy::TaskPolicy policy;
  bool policySet = false;
  bool graceRound = false;
  landCause cause;
  runBudget budget;
};

class Agent : public Runner, public std::enable_shared_from_this<Agent> {
 public:
  Agent() = default;
  Error Run(const Context& ctx, std::string_view input) override;

  // ---- Host operations ----
  void SetPlanMode(bool on) { planMode_.store(on); }
  bool PlanMode() const { return planMode_.load(); }
  void SetTools(std::shared_ptr<tool::Registry> tools) { tools_ = std::move(tools); }
  std::shared_ptr<tool::Registry> Tools() const { return tools_; }
  void SetReasoningLanguage(std::string_view lang);
  void SetResponseLanguage(std::string_view lang);
  void SetGate(std::shared_ptr<Gate> gate) { gate_ = std::move(gate); }
  void SetSink(event::SinkPtr sink) { sink_ = sink ? std::move(sink) : event::NopSink(); }
  void SetHooks(std::shared_ptr<ToolHooks> hooks) { hooks_ = std::move(hooks); }
  void SetAsker(std::shared_ptr<Asker> asker) { asker_ = std::move(asker); }
  SessionPtr Session() const;
  void SetSession(SessionPtr session);
  std::shared_ptr<const provider::Usage> LastUsage() const { return output_.lastUsage(); }
  std::pair<int64_t, int64_t> SessionCache() const { return {cacheHit_.load(), cacheMiss_.load()}; }
  int64_t ContextWindow() const;
  double CompactRatio() const { return compactRatio_; }
  void SetAgentPreset(std::string_view name);
  std::string AgentPreset() const;
  std::optional<taskpolicy::TaskPolicy> TurnPolicy() const;
  std::shared_ptr<evidence::Ledger> Ledger() const { return ledger_; }
  int64_t ActiveTurnCreatedAt() const { return activeTurnCreatedAt_.load(); }

  // Mid-turn steering.
  bool Steer(std::string text);
  bool SteerHostNotice(std::string text);
  bool SteerItem(std::string item_id, std::function<Result<std::string>()> loader);
  bool SteerConsumed() { return steer_.drained(); }
  bool DropSteer(std::string_view item_id) { return steer_.remove(item_id); }
  void RecordUnappliedSteer(std::string_view text, const std::vector<std::string>& item_ids);

  // ---- Pieces of the turn, reachable for tests ----
  std::string withTurnPreferences(std::string_view text) const;
  Result<provider::Request> buildSamplingRequest(const Context& ctx, std::string_view trigger);
  Result<provider::Request> prepareSamplingRequest(const Context& ctx);
  Result<std::pair<int64_t, bool>> effectiveOutputBudget(const provider::Request& req) const;
  int64_t estimatedRequestTokens(const provider::Request& req) const;
  requestCalibrationShape requestShape(const provider::Request& req) const;
  samplingResult streamWithSamplingRecovery(const Context& ctx, int step);
  void emitTurnUsage(const OptUsage& usage, const event::CacheDiagnostics& diag, std::string_view attempt_id);
  void recordInterruptedDisplay(std::string_view text, std::string_view reasoning,
                                const std::vector<provider::ToolCall>& calls, bool pending, int64_t work_ms);
  std::string systemPrompt() const;
  PrefixShape capturePrefixShape(const std::vector<provider::ToolSchema>& schemas) const;
  void emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call);
  std::vector<provider::ToolCall> withPreviewFileDiffs(const Context& ctx, const std::vector<provider::ToolCall>& calls);

  // The calibration of token estimates, for tests.
  outputBudgetState& outputState() { return output_; }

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
  std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteCanonicalTodos() const;
  bool hasIncompleteCanonicalCriteria() const;
  void advanceCanonicalTodo(std::string_view step);
  void rebuildTodoState(const std::vector<provider::Message>& messages);
  bool todoWriteEchoes(const std::vector<evidence::TodoItem>& prior, std::string_view err_msg,
                       const provider::ToolCall& call) const;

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

  // ---- Workspace write lease ----
  void SetWorkspaceLease(workspacelease::OwnerPtr owner) { workspaceLease_ = std::move(owner); }
  workspacelease::OwnerPtr WorkspaceLease() const { return workspaceLease_; }

  // ---- Missing-reasoning watch (reasoning_watch.cc) ----
  int observeMissingToolCallReasoning(const std::vector<provider::ToolCall>& calls, std::string_view reasoning,
                                      int64_t reasoning_tokens);
  int classifyTurnReasoning(const samplingResult& r);

 private:
  friend std::shared_ptr<Agent> New(provider::ProviderPtr, std::shared_ptr<tool::Registry>, SessionPtr,
                                    event::SinkPtr, Options);
  struct batchResult;

  void beginRunTurn(const Context& ctx, std::string_view input);
  Error runToolLoop(const Context& ctx);
  std::pair<bool, Error> handleToolRound(const Context& ctx, int step, const samplingResult& r);
  std::pair<bool, Error> handleFinalResponse(const Context& ctx, const samplingResult& r);
  std::vector<std::string> unavailableContextualToolCalls(const Context& ctx,
                                                          const std::vector<provider::ToolCall>& calls);
  std::vector<batchResult> executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls);
  Context toolCallContext(const Context& ctx) const;
  void emitFinishReasonNotice(const OptUsage& usage);
  void emitEvent(event::Event e) const { sink_->Emit(std::move(e)); }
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

  // Steps of a tool call that belong to the todo state and the lease.
  void recordTodoState(const std::vector<evidence::TodoItem>& todos);
  void emitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t number);
  void emitToolCard(const Context& ctx, bool echo, event::Event result, const provider::ToolCall& call);
  void afterToolReceipt(const evidence::Receipt& receipt);
  Context withContractState(const Context& ctx) const;
  // The refusal (result, recorded error) when the lease cannot be taken.
  std::optional<std::pair<std::string, std::string>> acquireWorkspaceWrite(const Context& ctx);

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
  int64_t contextWindow_ = 0;
  double compactRatio_ = 0.85;
  int recentKeep_ = 2;
  bool strictAlternatingRoles_ = false;
  bool requireVisibleFinal_ = false;
  std::vector<instruction::VerifyCheck> projectChecks_;
  bool vedidaduProfile_ = false;

  // Services.
  provider::ProviderPtr prov_;
  std::shared_ptr<tool::Registry> tools_;
  event::SinkPtr sink_;
  std::shared_ptr<const provider::Pricing> pricing_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<ToolHooks> hooks_;
  std::shared_ptr<Asker> asker_;
  std::shared_ptr<evidence::Ledger> ledger_;

  // Session runtime.
  mutable std::mutex sessMu_;
  SessionPtr conversation_;
  std::string sessionPath_;
  outputBudgetState output_;
  std::atomic<int64_t> cacheHit_{0};
  std::atomic<int64_t> cacheMiss_{0};
  std::optional<PrefixShape> lastPrefixShape_;

  std::atomic<bool> planMode_{false};
  std::atomic<std::shared_ptr<const std::string>> responseLanguage_;
  std::atomic<std::shared_ptr<const std::string>> reasoningLanguage_;
  std::atomic<std::shared_ptr<const std::string>> agentPreset_;
  std::atomic<uint64_t> runSeq_{0};
  std::atomic<int64_t> activeTurnCreatedAt_{0};
  struct {
    std::atomic<int64_t> rejected{0};
    std::atomic<int64_t> accepted{0};
  } windowProbe_;

  steerInbox steer_;
  turnRuntime turn_;

  // Canonical todo state; todoMu_ is never held while the ledger or the sink is used.
  mutable std::mutex todoMu_;
  std::vector<evidence::TodoItem> todoState_;
  std::atomic<int64_t> hostAdvanceSeq_{0};
  workspacelease::OwnerPtr workspaceLease_;
  // Touched only by the turn task.
  missingReasoningWatch missingReasoning_;
  std::optional<Time> unwrittenResolve_;
  std::shared_ptr<missingReasoningWarnState> warnState_;
  // The task's counters span turns; the limit is the agent's own.
  runBudget task_;
  agent::TaskBudget options_budget_;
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
