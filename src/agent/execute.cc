// One round of tool calls: which calls run side by side, the skip of later
// changes once a change failed, the cancellation of calls not yet started,
// and one card per call in call order.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/tool_call.h"
#include "evidence/verification.h"
#include "permission/bash_approval.h"

namespace qm::agent {

toolBatchResult::toolBatchResult() = default;
toolBatchResult::~toolBatchResult() = default;
toolBatchResult::toolBatchResult(toolBatchResult&&) noexcept = default;
toolBatchResult& toolBatchResult::operator=(toolBatchResult&&) noexcept = default;

ToolExecutor::ToolExecutor(ToolRoundHost& host, const AgentServices& services, ToolExecutorSettings settings)
    : host_(host), services_(services), settings_(std::move(settings)) {}

namespace {

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
}

// The tool the name resolves to when it resolves to exactly one.
tool::Resolution resolveOne(const tool::Registry* reg, std::string_view name) {
  if (!reg) return {};
  auto r = reg->ResolveCall(name);
  if (!r.Candidates.empty()) r.Tool = nullptr;
  return r;
}

bool bashReadOnly(const tool::Resolution& r, std::string_view args) {
  return r.Tool && r.Name == "bash" && permission::BashCommandIsReadOnly(args);
}

bool countsReadOnly(const tool::Resolution& r, std::string_view args) {
  return r.Tool && (r.Tool->ReadOnly() || bashReadOnly(r, args));
}

bool isBashVerification(std::string_view name, std::string_view args) {
  return name == "bash" && evidence::bashCommandIsVerification(bashCommandFromArgs(args));
}

}  // namespace

bool parallelisable(const Context& ctx, const tool::Registry* reg, const provider::ToolCall& call) {
  auto r = resolveOne(reg, call.Name);
  if (!r.Tool) return false;
  if (tool::RunsSequentially(r.Tool.get(), ctx, call.Arguments)) return false;
  return r.Tool->ReadOnly() || bashReadOnly(r, call.Arguments);
}

std::vector<toolCallBatch> partitionToolCalls(const Context& ctx, const tool::Registry* reg,
                                              const std::vector<provider::ToolCall>& calls) {
  std::vector<toolCallBatch> out;
  size_t i = 0;
  while (i < calls.size()) {
    if (!parallelisable(ctx, reg, calls[i])) {
      out.push_back({i, i + 1, false});
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < calls.size() && parallelisable(ctx, reg, calls[j])) ++j;
    out.push_back({i, j, true});
    i = j;
  }
  return out;
}

// Runs calls [start, end) on tasks of their own, at most 8 at once; returns
// the index of the first call not started.
size_t runParallel(const Context& ctx, size_t start, size_t end, const std::function<void(size_t)>& run) {
  constexpr int kMaxInFlight = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inFlight = 0;
  std::vector<std::jthread> tasks;
  size_t next = start;
  for (; next < end; ++next) {
    if (ctx.Done()) break;
    {
      std::unique_lock lock(mu);
      // The context wakes nobody here, so a full queue looks at it now and then.
      while (inFlight >= kMaxInFlight && !ctx.Done()) cv.wait_for(lock, std::chrono::milliseconds(10));
      if (ctx.Done()) break;
      ++inFlight;
    }
    tasks.emplace_back([&, i = next] {
      struct Release {
        std::mutex& mu;
        std::condition_variable& cv;
        int& inFlight;
        ~Release() {
          {
            std::lock_guard lock(mu);
            --inFlight;
          }
          cv.notify_all();
        }
      } release{mu, cv, inFlight};
      run(i);
    });
  }
  tasks.clear();  // joins every started task
  return next;
}

toolBatchResult ToolExecutor::executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls,
                                           const std::function<void(const toolBatchResult&)>& record) {
  // One round of tool calls, from the dispatch events to the result handed to
  // the model. Each step below owns one part of the round: the run of each
  // call, the bookkeeping after it, the skip of later changes once a change
  // failed, the cancellation of calls not started, and the cards.
  //
  // A class local to this member, so that its steps reach the executor's
  // own members as the member itself does.
  class toolBatchRun {
   public:
    toolBatchRun(ToolExecutor& exec, const Context& ctx, const std::vector<provider::ToolCall>& calls)
        : exec_(exec), ctx_(ctx), input_(calls) {
      slots_.reserve(calls.size());
      for (const auto& c : calls) slots_.emplace_back().call = c;
    }

    toolBatchResult run(const std::function<void(const toolBatchResult&)>& record) {
      announce();
      ledger_ = exec_.host_.Ledger();
      ledgerStart_ = ledger_ ? ledger_->Len() : 0;
      session_ = exec_.host_.Session();
      exec_.mutationDependencyBarrier_.store(false);
      runBatches();
      std::vector<shownCard> shown = cards();
      toolBatchResult out = result();
      if (record) record(out);
      emitCards(std::move(shown));
      if (!cancelled_) exec_.host_.observeRoundOutcome(ledgerStart_);
      return out;
    }

   private:
    // One call and what came of it.
    struct callSlot {
      provider::ToolCall call;
      std::optional<std::string> text;  // the text for the model, once settled
      toolOutcome outcome;
      int64_t startedAt = 0;  // ms since the epoch; 0 when never started
      int64_t durationMs = 0;
      bool mayMutate = false;
    };

    tool::Resolution resolve(std::string_view name) const { return resolveOne(exec_.settings_.Tools.get(), name); }

    void announce() {
      for (const auto& s : slots_) {
        if (s.call.Name != "todo_write") exec_.emitFullToolDispatch(ctx_, false, s.call);
      }
    }

    // Runs the calls batch by batch until all ran, were skipped or were cancelled.
    void runBatches() {
      for (const auto& batch : partitionToolCalls(ctx_, exec_.settings_.Tools.get(), input_)) {
        if (ctx_.Done()) {
          cancelPass(batch.start);
          return;
        }
        const bool go_on = batch.parallel && batch.end - batch.start >= 2 ? runSideBySide(batch) : runInTurn(batch);
        if (!go_on) return;
      }
    }

    // False when the context ended.
    bool runSideBySide(const toolCallBatch& batch) {
      size_t stopped = runParallel(ctx_, batch.start, batch.end, [this](size_t i) { runCall(i); });
      for (size_t i = batch.start; i < stopped; ++i) bookkeeping(i);
      if (ctx_.Done()) {
        cancelPass(stopped);
        return false;
      }
      return true;
    }

    // False when the context ended.
    bool runInTurn(const toolCallBatch& batch) {
      for (size_t i = batch.start; i < batch.end; ++i) {
        if (ctx_.Done()) {
          cancelPass(i);
          return false;
        }
        if (skipping_) {
          if (slots_[i].text) continue;
          const auto& call = slots_[i].call;
          auto r = resolve(call.Name);
          bool ro = countsReadOnly(r, call.Arguments);
          bool verification = isBashVerification(call.Name, call.Arguments);
          if (evidence::ToolCallMutationClass(call.Name, call.Arguments, ro) != evidence::kMutationNone ||
              verification) {
            skipPass(i);
            if (slots_[i].text) continue;
          }
        }
        runCall(i);
        bookkeeping(i);
        if (mutatingFailure(slots_[i])) {
          skipping_ = true;
          skipPass(i + 1);
        }
        if (ctx_.Done()) {
          cancelPass(i + 1);
          return false;
        }
      }
      return true;
    }

    // Runs one call; side by side with others in a parallel batch, so it
    // writes its own slot only (and completeStep_, which a read-only batch
    // never sets).
    void runCall(size_t i) {
      auto& slot = slots_[i];
      auto& call = slot.call;
      auto r = resolve(call.Name);
      slot.mayMutate = r.Tool && !r.Tool->ReadOnly();
      if (changedWorkspace_ && slot.mayMutate) {
        auto [fresh, changed] = refreshCurrentFileDiff(ctx_, r.Tool, call);
        if (changed) {
          call = fresh;
          if (session_) session_->UpdateToolCallPreview(call);
          exec_.emitFullToolDispatch(ctx_, true, call);
        }
      }
      slot.startedAt = unixMillis();
      auto& out = slot.outcome;
      if (call.Name == "complete_step" && completeStep_) {
        blockSecondCompleteStep(slot);
      } else {
        out = exec_.executeOne(ctx_, call);
        recordWorkspaceMutation(exec_.services_.sink().get(), out.workspaceMutation);
        if (out.executed) slot.mayMutate = out.workspaceMutation.has_value();
        if (out.resolved) {
          call.ResolvedName = out.resolvedName;
          call.CapabilityID = out.capabilityID;
          call.ResolvedReadOnly = out.resolvedReadOnly;
          slot.mayMutate = !out.resolvedReadOnly;
        }
        if (call.Name == "complete_step" && out.errMsg.empty()) completeStep_ = true;
      }
      // The row's time is the call's own: a wait for the user is left out.
      slot.startedAt += std::max<int64_t>(out.waitedMs, 0);
      slot.durationMs = std::max<int64_t>(unixMillis() - slot.startedAt, 0);
      slot.text = out.output;
    }

    // Only one complete_step may succeed per round.
    void blockSecondCompleteStep(callSlot& slot) {
      auto& out = slot.outcome;
      out = toolOutcome{};
      out.output =
          "blocked: only one successful complete_step is allowed per tool-call round. Continue from the newly "
          "promoted in_progress todo in the next round instead of batching sign-offs.";
      out.blocked = true;
      out.errMsg = "blocked: complete_step sign-offs must be serial";
      if (ledger_) {
        ledger_->Record(evidence::ReceiptFromToolCall(slot.call.Name, slot.call.Arguments, false,
                                                      {.ReadOnly = true, .WritesNamedPaths = false}));
      }
    }

    // After a call ran: its resolution is recorded and announced, and a
    // change it may have made is noted for the previews of later calls.
    void bookkeeping(size_t i) {
      const auto& slot = slots_[i];
      const auto& out = slot.outcome;
      if (slot.call.ResolvedReadOnly) {
        if (session_) session_->UpdateToolCallResolution(slot.call);
        exec_.emitResolvedToolDispatch(out.resolvedProfile, slot.call);
      }
      if (slot.mayMutate || (out.resolved && !out.resolvedReadOnly)) changedWorkspace_ = true;
    }

    bool staticallySkippable(const provider::ToolCall& call) const {
      auto r = resolve(call.Name);
      if (!r.Tool || tool::Capability<tool::CallResolver>(r.Tool)) return false;
      return isBashVerification(r.Name, call.Arguments) || !countsReadOnly(r, call.Arguments);
    }

    // Blocks the changes and verifications from `from` on that have not run.
    void skipPass(size_t from) {
      exec_.mutationDependencyBarrier_.store(true);
      for (size_t j = from; j < slots_.size(); ++j) {
        auto& slot = slots_[j];
        if (slot.text || !staticallySkippable(slot.call)) continue;
        toolOutcome out;
        out.output = std::string(kSkipText);
        out.blocked = true;
        out.errMsg = std::string(kSkipText);
        auto r = resolve(slot.call.Name);
        if (r.Name == "bash") {
          const auto& tools = exec_.settings_.Tools;
          auto x = refusedShellExecution(tools ? tools->Get("bash") : nullptr, slot.call.Arguments, "dependency");
          if (isBashVerification("bash", slot.call.Arguments)) x.Verification = "not_run";
          out.execution = std::move(x);
        }
        slot.outcome = std::move(out);
        slot.text = std::string(kSkipText);
        slot.durationMs = 0;
      }
      skipping_ = true;
    }

    // Marks every call from `from` on as cancelled.
    void cancelPass(size_t from) {
      for (size_t j = from; j < slots_.size(); ++j) {
        toolOutcome out;
        out.output = std::string(kCancelledText);
        Error err = ctx_.Err();
        out.errMsg = err ? err.Message() : "context canceled";
        slots_[j].outcome = std::move(out);
        slots_[j].text = std::string(kCancelledText);
      }
      cancelled_ = true;
    }

    // A failed or blocked call that changes (or may change) the workspace.
    bool mutatingFailure(const callSlot& slot) const {
      const auto& call = slot.call;
      const auto& out = slot.outcome;
      if (out.errMsg.empty() && !out.blocked) return false;
      auto r = resolve(call.Name);
      std::string name = call.Name;
      std::string args = call.Arguments;
      bool readOnly;
      if (!out.effective.name.empty()) {
        name = out.effective.name;
        args = out.effective.args;
        readOnly = out.effective.readOnly;
      } else if (out.resolved) {
        readOnly = out.resolvedReadOnly;
      } else if (call.ResolvedReadOnly) {
        readOnly = *call.ResolvedReadOnly;
      } else {
        readOnly = r.Tool && r.Tool->ReadOnly();
      }
      if (name == "bash" && permission::BashCommandIsReadOnly(args)) readOnly = true;
      if (isBashVerification(name, args)) return false;
      if (out.resolved && !out.resolvedReadOnly) return true;
      if (evidence::ToolCallMutationClass(name, args, readOnly) == evidence::kMutationNone) return !r.Tool;
      return true;
    }

    // One card per call in call order, each with its truncation notice.
    struct shownCard {
      bool todoEcho = false;
      provider::ToolCall call;
      event::Tool card;
      std::string truncMsg;
    };
    std::vector<shownCard> cards() const {
      std::vector<shownCard> out;
      out.reserve(slots_.size());
      for (const auto& slot : slots_) out.push_back({slot.outcome.todoEcho, slot.call, cardFor(slot), slot.outcome.truncMsg});
      return out;
    }
    void emitCards(std::vector<shownCard> shown) {
      for (auto& c : shown) {
        exec_.emitToolCard(ctx_, c.todoEcho, c.call, std::move(c.card));
        if (!c.truncMsg.empty()) {
          event::Event e;
          e.Kind = event::Kind::kNotice;
          e.Text = std::move(c.truncMsg);
          exec_.emitEvent(std::move(e));
        }
      }
    }

    event::Tool cardFor(const callSlot& slot) const {
      const auto& call = slot.call;
      const auto& out = slot.outcome;
      auto r = resolve(call.Name);
      event::Tool card;
      card.ID = call.ID;
      card.Name = call.Name;
      card.Args = call.Arguments;
      card.ResolvedName = call.ResolvedName;
      card.CapabilityID = call.CapabilityID;
      card.Output = out.output;
      card.Err = out.errMsg;
      card.ReadOnly = call.ResolvedReadOnly ? *call.ResolvedReadOnly : (r.Tool && r.Tool->ReadOnly());
      card.Bound = out.bound;
      card.DurationMs = slot.durationMs;
      card.ChangedFiles = out.changedFiles;
      if (out.execution) card.Execution = cardExecution(*out.execution, slot.durationMs);
      if (slot.startedAt > 0) {
        card.StartedAt = slot.startedAt;
        card.EndedAt = slot.startedAt + slot.durationMs;
        if (out.workspaceMutation) {
          card.WorkspaceMutation = true;
          card.WorkspacePaths = out.workspaceMutation->Paths;
          card.WorkspaceAllPaths = out.workspaceMutation->AllPaths;
        }
      }
      return card;
    }

    // The shell facts for the card; a run that timed nothing takes the call's time.
    static std::shared_ptr<event::ShellExecution> cardExecution(const tool::ShellExecution& d, int64_t duration_ms) {
      auto x = std::make_shared<event::ShellExecution>(d);
      if (d.DurationMs == 0 && duration_ms > 0) x->DurationMs = duration_ms;
      return x;
    }

    toolBatchResult result() {
      toolBatchResult out;
      out.texts.reserve(slots_.size());
      for (auto& slot : slots_) {
        out.texts.push_back(slot.text ? *slot.text : slot.outcome.output);
        out.images.push_back(slot.outcome.images);
        out.executions.push_back(slot.outcome.execution);
        out.outcomes.push_back(std::move(slot.outcome));
      }
      return out;
    }

    ToolExecutor& exec_;
    const Context& ctx_;
    const std::vector<provider::ToolCall>& input_;  // the calls as the model made them
    SessionPtr session_;
    std::shared_ptr<evidence::Ledger> ledger_;  // the turn's, as the round began
    std::vector<callSlot> slots_;
    int64_t ledgerStart_ = 0;
    bool changedWorkspace_ = false;  // a call so far may have changed the workspace
    bool completeStep_ = false;      // a complete_step succeeded this round
    bool skipping_ = false;          // a change failed: later changes are skipped
    bool cancelled_ = false;
  };

  return toolBatchRun(*this, ctx, calls).run(record);
}

}  // namespace qm::agent
