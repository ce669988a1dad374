// The tool round of an agent: a batch of tool calls from the dispatch events
// to the texts handed back to the model, with every call's resolution, gates,
// preparation, run, receipts and bounded output. It reaches the agent that
// owns it only through ToolRoundHost, and its collaborators through
// AgentServices.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/call_context.h"
#include "agent/context/session.h"
#include "agent/context/tool_hooks.h"
#include "base/context.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "event/event.h"
#include "event/sink.h"
#include "evidence/ledger.h"
#include "evidence/todo.h"
#include "instruction/verify_check.h"
#include "provider/provider.h"
#include "recovery/agent_gate.h"
#include "sandbox/sandbox.h"
#include "taskpolicy/taskpolicy.h"
#include "tool/gate.h"
#include "tool/registry.h"
#include "tool/tool.h"
#include "workspacelease/workspacelease.h"

namespace qm::memory {
class Queue;
}  // namespace qm::memory

namespace qm::jobs {
class Manager;
}  // namespace qm::jobs

namespace qm::extension::dispatch {
class Dispatcher;
}  // namespace qm::extension::dispatch

namespace qm::capability {
class Ledger;
class Audit;
using LedgerPtr = std::shared_ptr<Ledger>;
using AuditPtr = std::shared_ptr<Audit>;
}  // namespace qm::capability

namespace qm::agent {

// The permission decision asked before a tool call; it may also be a
// tool::ExplicitDenyGate and a tool::RuleAllowsGate.
using Gate = tool::Gate;

// The sub-agent scheduler's claims on the paths the parent writes.
class ParentWriteScheduler {
 public:
  virtual ~ParentWriteScheduler() = default;
  // The release drops the claim once; a conflict with a running background
  // sub-agent is an error.
  virtual Result<std::function<void()>> ReserveParentWrite(const std::vector<std::string>& paths, bool whole_workspace,
                                                           std::string_view workspace_root) = 0;
};

// What an agent is made with. The gate is kept for the agent's life; the
// rest are the first of those its host hands it again later.
struct AgentCollaborators {
  // Asked before each call; none runs every call ungated. A host that
  // changes approval modes while the agent runs gives a tool::GateSwitch and
  // swaps its target.
  std::shared_ptr<agent::Gate> Gate{};
  // None: the package's NopSink.
  event::SinkPtr Sink{};
  // A sub-agent's: the clone of its parent's checkpoint observer, and its Auto Guard gate.
  std::shared_ptr<checkpoint::MutationObserver> MutationObserver{};
  std::shared_ptr<agent::RecoveryGate> RecoveryGate{};
};

// The agent's collaborators as each use reads them. Only those its host
// really hands it again have a setter: the sink (the controller wraps its
// own around the build's), the asker and the two approvers (an approval mode
// or a sub-agent's caller brings its own), the Auto Guard gate (the
// controller makes it after the agent, since it reviews through the
// controller), the checkpoint observer (one per bound session) and the
// extension dispatcher (installed after the agent, replaced on reload).
class AgentServices {
 public:
  explicit AgentServices(AgentCollaborators c)
      : gate_(std::move(c.Gate)),
        sink_(c.Sink ? std::move(c.Sink) : event::NopSink()),
        recoveryGate_(std::move(c.RecoveryGate)),
        mutationObserver_(std::move(c.MutationObserver)) {}

  const std::shared_ptr<Gate>& gate() const { return gate_; }
  // Never none: an absent sink is the package's NopSink.
  event::SinkPtr sink() const { return sink_.load(); }
  void SetSink(event::SinkPtr s) { sink_.store(s ? std::move(s) : event::NopSink()); }
  std::shared_ptr<Asker> asker() const { return asker_.load(); }
  void SetAsker(std::shared_ptr<Asker> a) { asker_.store(std::move(a)); }
  std::shared_ptr<RecoveryGate> recoveryGate() const { return recoveryGate_.load(); }
  void SetRecoveryGate(std::shared_ptr<RecoveryGate> g) { recoveryGate_.store(std::move(g)); }
  std::shared_ptr<checkpoint::MutationObserver> mutationObserver() const { return mutationObserver_.load(); }
  void SetMutationObserver(std::shared_ptr<checkpoint::MutationObserver> o) { mutationObserver_.store(std::move(o)); }
  std::shared_ptr<sandbox::EscapeApprover> sandboxEscape() const { return sandboxEscape_.load(); }
  void SetSandboxEscape(std::shared_ptr<sandbox::EscapeApprover> a) { sandboxEscape_.store(std::move(a)); }
  std::shared_ptr<tool::ConfigWriteApprover> configWrite() const { return configWrite_.load(); }
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> a) { configWrite_.store(std::move(a)); }
  // The extension runtime's interceptor dispatcher; none lets every
  // interception point hand its inputs back.
  std::shared_ptr<extension::dispatch::Dispatcher> extensions() const { return extensions_.load(); }
  void SetExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) { extensions_.store(std::move(d)); }

 private:
  const std::shared_ptr<Gate> gate_;
  std::atomic<std::shared_ptr<event::Sink>> sink_;
  std::atomic<std::shared_ptr<Asker>> asker_;
  std::atomic<std::shared_ptr<RecoveryGate>> recoveryGate_;
  std::atomic<std::shared_ptr<checkpoint::MutationObserver>> mutationObserver_;
  std::atomic<std::shared_ptr<sandbox::EscapeApprover>> sandboxEscape_;
  std::atomic<std::shared_ptr<tool::ConfigWriteApprover>> configWrite_;
  std::atomic<std::shared_ptr<extension::dispatch::Dispatcher>> extensions_;
};

// What one todo_write would do to the active plan.
struct planTransition {
  bool transition = false;
  std::string before;
  std::string after;
  std::string diff;
};

// The task Auto Guard hears a call belongs to.
struct recoveryTask {
  std::string scopeID;  // as the guard reads it
  std::string summary;
};

struct toolCallPlan;
struct toolOutcome;
struct workspaceScan;

// What a tool round gives back, one entry per call in call order.
struct toolBatchResult {
  std::vector<std::string> texts;
  std::vector<toolOutcome> outcomes;
  std::vector<std::vector<std::string>> images;
  std::vector<std::optional<tool::ShellExecution>> executions;
  toolBatchResult();
  ~toolBatchResult();
  toolBatchResult(toolBatchResult&&) noexcept;
  toolBatchResult& operator=(toolBatchResult&&) noexcept;
};

// What the tool round needs of the agent that runs it.
class ToolRoundHost {
 public:
  virtual ~ToolRoundHost() = default;
  virtual SessionPtr Session() const = 0;
  // The turn's ledger; a new turn may start a new one.
  virtual std::shared_ptr<evidence::Ledger> Ledger() const = 0;

  // ---- The turn's facts the gates weigh ----
  virtual bool planMode() const = 0;
  virtual bool vedidaduProfile() const = 0;
  virtual std::optional<taskpolicy::TaskPolicy> TurnPolicy() const = 0;
  virtual bool vedidaduCriteriaEstablished() const = 0;
  // A successful todo_write set the delivery criteria.
  virtual void establishVedidaduCriteria() = 0;

  // ---- The canonical todo state ----
  virtual std::vector<evidence::TodoItem> CanonicalTodoState() const = 0;
  virtual bool hasActiveCanonicalTodo() const = 0;
  virtual void setTodoState(std::vector<evidence::TodoItem> todos) = 0;
  virtual void advanceCanonicalTodo(std::string_view step) = 0;

  // ---- Auto Guard and the plan contract ----
  virtual planTransition recoveryPlanTransition(std::string_view tool, std::string_view args) const = 0;
  virtual bool mutationEscapesPlan(std::string_view tool, std::string_view args) const = 0;
  virtual recoveryTask recoveryTaskFacts() const = 0;
  // A notice for the model before its next request.
  virtual void steerHostNotice(std::string text) = 0;

  // ---- What a running tool reaches of the agent ----
  // The ledger with the session's messages, the todo and criteria state, the
  // language preferences and the agent's context handling.
  virtual Context withTurnServices(const Context& ctx, bool planning) const = 0;
  virtual tool::SnipHint snipStrategyFor(std::string_view tool_name) const = 0;
  virtual std::string sessionPath() const = 0;

  // After a round that was not cancelled: the receipts it recorded from that index on.
  virtual void observeRoundOutcome(int64_t ledger_start) = 0;
};

// The settings of the tool round, fixed when the agent is made.
struct ToolExecutorSettings {
  std::shared_ptr<tool::Registry> Tools{};
  std::shared_ptr<ToolHooks> Hooks{};
  // None: nothing reserves the parent's writes (a sub-agent).
  std::shared_ptr<ParentWriteScheduler> WriteScheduler{};
  workspacelease::OwnerPtr WorkspaceLease{};
  std::shared_ptr<jobs::Manager> Jobs{};
  // Where the memory tools report; none hides an enclosing agent's queue.
  std::shared_ptr<memory::Queue> MemoryQueue{};
  std::vector<instruction::VerifyCheck> ProjectChecks{};
  capability::LedgerPtr CapabilityLedger{};
  capability::AuditPtr CapabilityAudit{};
  // The model that classifies shell segments; its usage is counted under the
  // main model's reference and prices when it has none of its own.
  provider::ProviderPtr Triage{};
  std::string TriageRef{};
  std::shared_ptr<const provider::Pricing> TriagePricing{};
  std::string ModelRef{};
  std::shared_ptr<const provider::Pricing> Pricing{};
  std::string WriteWorkspaceRoot{};
  std::string ArchiveDir{};
  int SubagentDepth = 0;
  bool ReadOnlyExecution = false;
  bool PlannerMCPExecution = false;
  // Recovery identity for Auto Guard.
  std::string AgentID{};
  std::string TaskID{};
};

class ToolExecutor {
 public:
  ToolExecutor(ToolRoundHost& host, const AgentServices& services, ToolExecutorSettings settings);

  // ---- The round ----
  // record sees the results before their cards are shown (the caller keeps
  // them where a card's reader expects them).
  toolBatchResult executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls,
                               const std::function<void(const toolBatchResult&)>& record = {});
  toolOutcome executeOne(const Context& ctx, const provider::ToolCall& call);
  // A change of this round failed: later changes and checks are refused.
  bool mutationDependencyBarrier() const { return mutationDependencyBarrier_.load(); }

  // ---- Dispatch events and previews ----
  void emitFullToolDispatch(const Context& ctx, bool refreshed, const provider::ToolCall& call);
  std::vector<provider::ToolCall> withPreviewFileDiffs(const Context& ctx,
                                                       const std::vector<provider::ToolCall>& calls);

  // ---- Output bounding ----
  // The bounded text, what was done and the truncation notice.
  std::tuple<std::string, event::OutputBound, std::string> boundToolOutput(std::string_view output,
                                                                           std::string_view tool_name,
                                                                           std::string_view call_id,
                                                                           std::string_view args, bool failed);
  std::string spillDir() const;
  std::string archiveOutputsDir() const;
  // Folds a provider-run tool result into the answer being streamed.
  void absorbProviderRunCall(std::string& answer, event::Sink& sink, std::string_view attempt_id,
                             const provider::Chunk& chunk);

  // The agent's own services replace whatever an enclosing call carried.
  Context withAgentContext(const Context& ctx) const;
  const std::shared_ptr<ToolHooks>& Hooks() const { return settings_.Hooks; }

  // ---- Shell shape gates (shell_shape.cc) ----
  bool mixedShapeClearedByEscalation(const Context& ctx, const toolCallPlan* plan);
  bool ruleAlreadyAllows(const toolCallPlan& plan) const;
  bool segmentIsReadOnly(const Context& ctx, std::string_view segment);
  bool askClass(const Context& ctx, std::string_view system_prompt, std::string_view user_text,
                std::string_view wanted);

 private:
  // One call: parse, gates, preparation and completion.
  std::optional<toolOutcome> parseToolCall(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> resolveToolPolicy(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> applyPlanModeAndProxy(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> applyCallContract(toolCallPlan& plan);
  std::optional<toolOutcome> applyContextualToolGate(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> applyVedidaduPolicyGates(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> applyShellShapeGates(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> applyMutationDependencyBarrier(toolCallPlan& plan);
  std::optional<toolOutcome> applyRecoveryAndPermission(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> prepareToolExecution(const Context& ctx, toolCallPlan& plan);
  toolOutcome finishToolExecution(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> readOnlyExecutionBlock(const tool::ToolPtr& called, const tool::ResolvedCall* resolution);
  std::optional<std::string> staleAnchorEditBlock(const provider::ToolCall& call) const;
  Result<std::function<void()>> reserveParentWrite(const tool::ToolPtr& t, std::string_view args, bool read_only);
  // The refusal (result, recorded error) when the lease cannot be taken.
  std::optional<std::pair<std::string, std::string>> acquireWorkspaceWrite(const Context& ctx);
  toolOutcome blockedToolOutcome(const toolCallPlan& plan, std::string_view message) const;
  Context toolCallContext(const Context& ctx, const toolCallPlan& plan) const;
  RecoveryProposal recoveryProposal(const toolCallPlan& plan, std::string_view episode, std::string_view subject,
                                    std::string_view preview) const;

  // After a call ran.
  void recordToolReceipts(const toolCallPlan& plan, std::string_view output,
                          const std::optional<tool::ShellExecution>& execution, const Error& err);
  void reviewCoverageOf(evidence::Receipt& receipt, const toolCallPlan& plan, std::string_view output);
  void notifyToolHooks(const Context& ctx, std::string_view name, std::string_view args, std::string_view output,
                       const Error& err);
  void observeBeforeMutation(const Context& ctx, toolCallPlan& plan);
  void observeAfterMutation(toolCallPlan& plan);
  workspaceScan scanBeforeUnprovenCall(const toolCallPlan& plan) const;  // NOLINT
  void settleUnchangedWorkspace(evidence::Receipt& receipt, const toolCallPlan& plan) const;
  void observeRecoveryResult(const Context& ctx, std::string_view tool_name, std::string_view args, bool read_only,
                             bool mutates, std::string_view output, const Error& err, bool blocked, bool user_rejected,
                             uint64_t generation);
  // Capability routing's bookkeeping of a call.
  void noteCapabilityInvocation(std::string_view name, std::string_view args, const Error& err);

  // The tool points of the extension interceptors (intercept.cc). Finished
  // calls come back as their outcome; an extension's "allow" sets allowed.
  std::optional<toolOutcome> interceptToolBefore(const Context& ctx, toolCallPlan& plan);
  std::optional<toolOutcome> interceptExtensionPermission(const Context& ctx, toolCallPlan& plan, bool& allowed);
  void interceptToolAfter(const Context& ctx, std::string& output, Error& err, const toolCallPlan& plan);

  bool toolIsPaged(std::string_view tool_name) const;
  bool readsSpilledOutput(std::string_view tool_name, std::string_view args) const;
  std::optional<std::pair<std::string, std::string>> spillToolOutput(std::string_view output,
                                                                     std::string_view tool_name,
                                                                     std::string_view call_id);

  void emitResolvedToolDispatch(std::shared_ptr<const event::Profile> profile, const provider::ToolCall& call);
  void emitToolCard(const Context& ctx, bool todo_echo, const provider::ToolCall& call, event::Tool card);
  void emitEvent(event::Event e) const { services_.sink()->Emit(std::move(e)); }

  ToolRoundHost& host_;
  const AgentServices& services_;
  ToolExecutorSettings settings_;
  std::atomic<bool> mutationDependencyBarrier_{false};
};

// Output of more than limit bytes cut to its head and tail around a marker;
// the notice says how much was elided ("" when nothing was cut).
std::pair<std::string, std::string> truncateToolOutputFor(std::string_view output, std::string_view tool_name,
                                                          std::string_view call_id, int64_t limit,
                                                          const tool::SnipHint& hint);
std::string_view firstLine(std::string_view text);
// The server of a connect pseudo tool whose real tools are registered.
std::optional<std::string> completedMCPConnect(const tool::Registry* registry, std::string_view name);
// A todo_write that succeeded and left the list as it was.
bool todoWriteEchoes(const std::vector<evidence::TodoItem>& prior, std::string_view err_msg,
                     const provider::ToolCall& call);

}  // namespace qm::agent
