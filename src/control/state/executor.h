// What the controller needs of its agent and runner: the optional operations
// a runner may offer (each a small interface, found with dynamic_cast), and
// the executor agent whose gate, approvers, asker and session the controller
// manages. AgentExecutor adapts the agent package's Agent to it.
#pragma once

#include <atomic>
#include <optional>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/context/session.h"
#include "base/context.h"
#include "base/error.h"
#include "evidence/receipt.h"
#include "evidence/todo.h"
#include "recovery/recovery.h"
#include "sandbox/sandbox.h"
#include "tool/gate.h"
#include "tool/tool.h"

namespace qm::control {

// Wraps the executor's run in a plan approval.
class PlannerPlanApprover {
 public:
  virtual ~PlannerPlanApprover() = default;
  virtual Error RunWithPlannerApproval(const Context& ctx, std::string_view plan,
                                       const std::function<Error(const Context&)>& run) = 0;
};

// ---- Optional operations of a runner ----

class SandboxEscapeApproverSetter {
 public:
  virtual ~SandboxEscapeApproverSetter() = default;
  virtual void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> approver) = 0;
};

class ConfigWriteApproverSetter {
 public:
  virtual ~ConfigWriteApproverSetter() = default;
  virtual void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> approver) = 0;
};

class AskerSetter {
 public:
  virtual ~AskerSetter() = default;
  virtual void SetAsker(std::shared_ptr<agent::Asker> asker) = 0;
};

class PlannerPlanApproverSetter {
 public:
  virtual ~PlannerPlanApproverSetter() = default;
  virtual void SetPlannerPlanApprover(std::shared_ptr<PlannerPlanApprover> approver) = 0;
};

class AgentPresetHolder {
 public:
  virtual ~AgentPresetHolder() = default;
  virtual void SetAgentPreset(std::string_view preset) = 0;
  virtual std::string AgentPreset() const = 0;
};

class PlanModeSetter {
 public:
  virtual ~PlanModeSetter() = default;
  virtual void SetPlanMode(bool on) = 0;
};

class LanguageSetter {
 public:
  virtual ~LanguageSetter() = default;
  virtual void SetResponseLanguage(std::string_view lang) = 0;
  virtual void SetReasoningLanguage(std::string_view lang) = 0;
};

// The executor agent as the controller sees it. Replacing the gate or an
// approver must be safe while a tool call checks: a check sees the old one
// or the new one whole.
class Executor : public agent::Runner,
                 public SandboxEscapeApproverSetter,
                 public ConfigWriteApproverSetter,
                 public AskerSetter,
                 public AgentPresetHolder,
                 public PlanModeSetter,
                 public LanguageSetter {
 public:
  virtual void SetGate(std::shared_ptr<tool::Gate> gate) = 0;
  virtual std::shared_ptr<tool::Gate> Gate() const = 0;
  virtual std::shared_ptr<agent::Asker> Asker() const = 0;
  virtual std::shared_ptr<sandbox::EscapeApprover> SandboxEscapeApprover() const = 0;
  virtual std::shared_ptr<tool::ConfigWriteApprover> ConfigWriteApprover() const = 0;
  virtual void SetRecoveryGate(std::shared_ptr<recovery::Gate> gate) = 0;
  virtual bool PlanMode() const = 0;
  // May be null.
  virtual agent::SessionPtr Session() const = 0;
  // The goal's view of the executor's todo list and run budget; the agent's
  // todo state and run budget come with their own packages.
  virtual std::vector<evidence::TodoItem> CanonicalTodoState() const { return {}; }
  virtual evidence::VedidaduCheckpoint VedidaduCheckpoint() const { return {}; }
  // The reason of the final delivery readiness check; empty when ready.
  virtual std::string ReadinessReason() const { return {}; }
  virtual agent::ReadinessResult Readiness() const { return {}; }
  // Turns a pending readiness failure into kept evidence for the next turn.
  virtual bool PrepareReadinessContinuation() { return false; }
  virtual std::optional<event::CompletionReceipt> CompletionReceipt() const { return std::nullopt; }
  // nullopt: the executor is not an agent with a context window.
  virtual std::optional<agent::ContextReport> ContextReport() const { return std::nullopt; }
  // What the model-visible context is made of; empty when not an agent.
  virtual agent::ContextBreakdown ContextBreakdown() const { return {}; }
  // The progress signatures of the evidence ledger's successful receipts.
  virtual std::vector<std::string> ProgressSignatures() const { return {}; }
  virtual void ReplaceTodoState(const std::vector<evidence::TodoItem>& /*todos*/) {}
  virtual void ResetTaskBudget() {}
  virtual void RestoreVedidaduCheckpoint(const evidence::VedidaduCheckpoint& /*checkpoint*/) {}
  // Steering and the model-visible context, for the turn orchestration.
  virtual bool Steer(std::string_view /*text*/) { return false; }
  virtual bool SteerConsumed() { return true; }
  virtual void RecordUnappliedSteer(std::string_view /*text*/, const std::vector<std::string>& /*item_ids*/) {}
  virtual bool SeesStandingBlock(std::string_view /*block*/) { return false; }
  virtual void SetTodoState(const std::vector<evidence::TodoItem>& /*todos*/) {}
  // Rebuilds the todo list from the session's messages.
  virtual void RebuildTodoState() {}
  // Compacts the model-visible context now, with the user's focus text.
  virtual Error CompactNow(const Context& /*ctx*/, std::string_view /*focus*/) {
    return Error::New("compaction is not available in this build yet");
  }
  // Compresses the model-visible context after (or before) the message at index.
  virtual Error SummarizeAtBoundary(const Context& /*ctx*/, int64_t /*index*/, bool /*after*/) {
    return Error::New("context compression unavailable: this executor keeps no model context");
  }
  // The session lifecycle's hold on the agent: a new conversation (the
  // agent's per-session state reset), the path its context projection
  // follows, and the prompt cache state of a resumed session.
  virtual void SetSession(agent::SessionPtr /*session*/) {}
  virtual void BindSessionPath(std::string_view /*path*/, bool /*load*/) {}
  virtual void SetCacheState(std::string_view /*state*/) {}
  // Checkpoints: the observer that captures files before tool edits, and the
  // model-context projection dropped after the conversation was rewound.
  virtual void SetMutationObserver(std::shared_ptr<checkpoint::MutationObserver> /*observer*/) {}
  virtual void InvalidateProjection() {}
  // ---- Inbox: steering items and the sink the agent emits into ----
  virtual bool SteerItem(std::string /*item_id*/, std::function<Result<std::string>()> /*loader*/) { return false; }
  virtual bool DropSteer(std::string_view /*item_id*/) { return false; }
  virtual void SetSink(event::SinkPtr /*sink*/) {}
  // ---- Extensions: the dispatcher the agent's interception points ask; none asks nobody ----
  virtual void SetExtensions(std::shared_ptr<extension::dispatch::Dispatcher> /*d*/) {}
};

// The optional operation T of the runner turns run on, when that runner is
// another agent in front of the executor (a planner); null when turns run on
// the executor itself or the runner does not offer T.
template <class T>
std::shared_ptr<T> FrontRunnerPart(const std::shared_ptr<agent::Runner>& runner,
                                   const std::shared_ptr<Executor>& executor) {
  if (!runner || runner.get() == static_cast<agent::Runner*>(executor.get())) return nullptr;
  return std::dynamic_pointer_cast<T>(runner);
}

// The agent package's Agent as the controller's executor. The agent is made
// with a tool::GateSwitch (checked here) whose target is swapped whole; the
// asker and the sandbox-escape and configuration-write approvers are read
// back from the agent's own services, the one place its tool calls take
// them from.
class AgentExecutor : public Executor {
 public:
  explicit AgentExecutor(agent::AgentPtr agent);

  Error Run(const Context& ctx, std::string_view input) override { return agent_->Run(ctx, input); }
  void SetGate(std::shared_ptr<tool::Gate> gate) override;
  std::shared_ptr<tool::Gate> Gate() const override;
  void SetAsker(std::shared_ptr<agent::Asker> asker) override { agent_->Services().SetAsker(std::move(asker)); }
  std::shared_ptr<agent::Asker> Asker() const override { return agent_->Services().asker(); }
  void SetSandboxEscapeApprover(std::shared_ptr<sandbox::EscapeApprover> a) override {
    agent_->Services().SetSandboxEscape(std::move(a));
  }
  std::shared_ptr<sandbox::EscapeApprover> SandboxEscapeApprover() const override {
    return agent_->Services().sandboxEscape();
  }
  void SetConfigWriteApprover(std::shared_ptr<tool::ConfigWriteApprover> a) override {
    agent_->Services().SetConfigWriteApprover(std::move(a));
  }
  std::shared_ptr<tool::ConfigWriteApprover> ConfigWriteApprover() const override {
    return agent_->Services().configWrite();
  }
  // Set before the first turn: the agent reads its gate without a lock. The
  // controller's form of the gate is kept beside the agent's.
  void SetRecoveryGate(std::shared_ptr<recovery::Gate> gate) override {
    agent_->Services().SetRecoveryGate(std::dynamic_pointer_cast<agent::RecoveryGate>(gate));
    recovery_.store(std::move(gate));
  }
  std::shared_ptr<recovery::Gate> RecoveryGate() const { return recovery_.load(); }
  void SetAgentPreset(std::string_view preset) override { agent_->SetAgentPreset(preset); }
  std::string AgentPreset() const override { return agent_->AgentPreset(); }
  void SetPlanMode(bool on) override { agent_->SetPlanMode(on); }
  bool PlanMode() const override { return agent_->PlanMode(); }
  void SetResponseLanguage(std::string_view lang) override { agent_->SetResponseLanguage(lang); }
  void SetReasoningLanguage(std::string_view lang) override { agent_->SetReasoningLanguage(lang); }
  agent::SessionPtr Session() const override { return agent_->Session(); }
  std::vector<evidence::TodoItem> CanonicalTodoState() const override { return agent_->CanonicalTodoState(); }
  void ReplaceTodoState(const std::vector<evidence::TodoItem>& todos) override { agent_->ReplaceTodoState(todos); }
  void SetTodoState(const std::vector<evidence::TodoItem>& todos) override { agent_->setTodoState(todos); }
  evidence::VedidaduCheckpoint VedidaduCheckpoint() const override { return agent_->VedidaduCheckpoint(); }
  std::string ReadinessReason() const override { return agent_->Readiness().ReadinessResult().Reason; }
  agent::ReadinessResult Readiness() const override { return agent_->Readiness().ReadinessResult(); }
  bool PrepareReadinessContinuation() override { return agent_->PrepareReadinessContinuation(); }
  std::optional<event::CompletionReceipt> CompletionReceipt() const override { return agent_->CompletionReceipt(); }
  std::optional<agent::ContextReport> ContextReport() const override { return agent_->ContextMgr().ContextReport(); }
  agent::ContextBreakdown ContextBreakdown() const override { return agent_->ContextMgr().Window().ContextBreakdown(); }
  std::vector<std::string> ProgressSignatures() const override {
    auto ledger = agent_->Ledger();
    return ledger ? ledger->SuccessfulProgressSignaturesSince(0) : std::vector<std::string>{};
  }
  void ResetTaskBudget() override { agent_->ResetTaskBudget(); }
  void RestoreVedidaduCheckpoint(const evidence::VedidaduCheckpoint& checkpoint) override {
    agent_->RestoreVedidaduCheckpoint(checkpoint);
  }
  void RebuildTodoState() override { agent_->RebuildTodoState(); }
  Error CompactNow(const Context& ctx, std::string_view focus) override {
    return agent_->ContextMgr().CompactNow(ctx, focus);
  }
  Error SummarizeAtBoundary(const Context& ctx, int64_t index, bool after) override {
    return after ? agent_->ContextMgr().Recall().SummarizeFrom(ctx, index)
                 : agent_->ContextMgr().Recall().SummarizeUpTo(ctx, index);
  }
  bool Steer(std::string_view text) override { return agent_->Steer(std::string(text)); }
  bool SteerConsumed() override { return agent_->SteerConsumed(); }
  bool SteerItem(std::string id, std::function<Result<std::string>()> loader) override {
    return agent_->SteerItem(std::move(id), std::move(loader));
  }
  bool DropSteer(std::string_view id) override { return agent_->DropSteer(id); }
  void SetSink(event::SinkPtr sink) override { agent_->Services().SetSink(std::move(sink)); }
  void SetExtensions(std::shared_ptr<extension::dispatch::Dispatcher> d) override {
    agent_->Services().SetExtensions(std::move(d));
  }
  void RecordUnappliedSteer(std::string_view text, const std::vector<std::string>& ids) override {
    agent_->RecordUnappliedSteer(text, ids);
  }
  bool SeesStandingBlock(std::string_view block) override { return agent_->ContextMgr().SeesStandingBlock(block); }
  void SetSession(agent::SessionPtr session) override { agent_->SetSession(std::move(session)); }
  void BindSessionPath(std::string_view path, bool load) override {
    agent_->ContextMgr().Projection().BindSessionPath(path, load);
  }
  void SetCacheState(std::string_view state) override { agent_->ContextMgr().Projection().SetCacheState(state); }
  void SetMutationObserver(std::shared_ptr<checkpoint::MutationObserver> o) override {
    agent_->Services().SetMutationObserver(std::move(o));
  }
  void InvalidateProjection() override { agent_->ContextMgr().Projection().InvalidateProjection(); }

  const agent::AgentPtr& agent() const { return agent_; }

 private:
  agent::AgentPtr agent_;
  // The agent's own gate.
  std::shared_ptr<tool::GateSwitch> gate_;
  std::atomic<std::shared_ptr<recovery::Gate>> recovery_;
};

// The agent behind an agent executor; null for any other executor.
std::shared_ptr<agent::Agent> agentOf(const std::shared_ptr<Executor>& e);

// The executor's conversation; none without an executor.
inline agent::SessionPtr conversationOf(const std::shared_ptr<Executor>& e) { return e ? e->Session() : nullptr; }
// The executor, when there is one, emits into sink and reaches extensions through d.
inline void bindExtensionsTo(const std::shared_ptr<Executor>& e,
                             const std::shared_ptr<extension::dispatch::Dispatcher>& d, event::SinkPtr sink) {
  if (!e) return;
  e->SetExtensions(d);
  e->SetSink(std::move(sink));
}
// A copy of the conversation's messages; none without one.
inline std::vector<provider::Message> historyOf(const std::shared_ptr<Executor>& e) {
  auto s = conversationOf(e);
  return s ? s->Snapshot() : std::vector<provider::Message>{};
}

}  // namespace qm::control
