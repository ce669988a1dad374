// One round of tool calls: which calls run side by side, the skip of later
// changes once a change failed, the cancellation of calls not yet started,
// and one card per call in call order.
#include <fmt/format.h>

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

toolBatchResult Agent::executeBatch(const Context& ctx, const std::vector<provider::ToolCall>& calls_in) {
  std::vector<provider::ToolCall> calls = calls_in;
  const size_t n = calls.size();
  for (const auto& c : calls) {
    if (c.Name != "todo_write") emitFullToolDispatch(ctx, false, c);
  }

  std::vector<std::optional<std::string>> texts(n);
  std::vector<toolOutcome> outcomes(n);
  std::vector<int64_t> durations(n, 0);
  std::vector<int64_t> starts(n, 0);
  std::vector<char> mayMutate(n, 0);
  bool changedWorkspace = false;
  bool completeStep = false;
  bool skipping = false;
  bool cancelled = false;
  const int64_t ledgerStart = ledger_ ? ledger_->Len() : 0;
  mutationDependencyBarrier_.store(false);
  SessionPtr session = Session();

  auto runCall = [&](size_t i) {
    auto& call = calls[i];
    auto r = resolveOne(tools_.get(), call.Name);
    mayMutate[i] = r.Tool && !r.Tool->ReadOnly();
    if (changedWorkspace && mayMutate[i]) {
      auto [fresh, changed] = refreshCurrentFileDiff(ctx, r.Tool, call);
      if (changed) {
        call = fresh;
        if (session) session->UpdateToolCallPreview(call);
        emitFullToolDispatch(ctx, true, call);
      }
    }
    starts[i] = unixMillis();
    auto& out = outcomes[i];
    if (call.Name == "complete_step" && completeStep) {
      out = toolOutcome{};
      out.output =
          "blocked: only one successful complete_step is allowed per tool-call round. Continue from the newly "
          "promoted in_progress todo in the next round instead of batching sign-offs.";
      out.blocked = true;
      out.errMsg = "blocked: complete_step sign-offs must be serial";
      if (ledger_) {
        ledger_->Record(evidence::ReceiptFromToolCall(call.Name, call.Arguments, false,
                                                      {.ReadOnly = true, .WritesNamedPaths = false}));
      }
      durations[i] = unixMillis() - starts[i];
      texts[i] = out.output;
      return;
    }
    out = executeOne(ctx, call);
    recordWorkspaceMutation(sink_.get(), out.workspaceMutation);
    if (out.executed) mayMutate[i] = out.workspaceMutation.has_value();
    if (out.resolved) {
      call.ResolvedName = out.resolvedName;
      call.CapabilityID = out.capabilityID;
      call.ResolvedReadOnly = out.resolvedReadOnly;
      mayMutate[i] = !out.resolvedReadOnly;
    }
    if (call.Name == "complete_step" && out.errMsg.empty()) completeStep = true;
    durations[i] = unixMillis() - starts[i];
    texts[i] = out.output;
  };

  auto bookkeeping = [&](size_t i) {
    const auto& call = calls[i];
    const auto& out = outcomes[i];
    if (call.ResolvedReadOnly) {
      if (session) session->UpdateToolCallResolution(call);
      emitResolvedToolDispatch(out.resolvedProfile, call);
    }
    if (mayMutate[i] || (out.resolved && !out.resolvedReadOnly)) changedWorkspace = true;
  };

  auto staticallySkippable = [&](const provider::ToolCall& call) {
    auto r = resolveOne(tools_.get(), call.Name);
    if (!r.Tool || tool::Capability<tool::CallResolver>(r.Tool)) return false;
    return isBashVerification(r.Name, call.Arguments) || !countsReadOnly(r, call.Arguments);
  };

  auto skipPass = [&](size_t from) {
    mutationDependencyBarrier_.store(true);
    for (size_t j = from; j < n; ++j) {
      if (texts[j] || !staticallySkippable(calls[j])) continue;
      toolOutcome out;
      out.output = std::string(kSkipText);
      out.blocked = true;
      out.errMsg = std::string(kSkipText);
      auto r = resolveOne(tools_.get(), calls[j].Name);
      if (r.Name == "bash") {
        auto x = refusedShellExecution(tools_ ? tools_->Get("bash") : nullptr, calls[j].Arguments, "dependency");
        if (isBashVerification("bash", calls[j].Arguments)) x.Verification = "not_run";
        out.execution = std::move(x);
      }
      outcomes[j] = std::move(out);
      texts[j] = std::string(kSkipText);
      durations[j] = 0;
    }
    skipping = true;
  };

  auto cancelPass = [&](size_t from) {
    for (size_t j = from; j < n; ++j) {
      toolOutcome out;
      out.output = std::string(kCancelledText);
      Error err = ctx.Err();
      out.errMsg = err ? err.Message() : "context canceled";
      outcomes[j] = std::move(out);
      texts[j] = std::string(kCancelledText);
    }
    cancelled = true;
  };

  auto mutatingFailure = [&](const provider::ToolCall& call, const toolOutcome& out) {
    if (out.errMsg.empty() && !out.blocked) return false;
    auto r = resolveOne(tools_.get(), call.Name);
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
  };

  for (const auto& batch : partitionToolCalls(ctx, tools_.get(), calls)) {
    if (ctx.Done()) {
      cancelPass(batch.start);
      break;
    }
    if (batch.parallel && batch.end - batch.start >= 2) {
      size_t stopped = runParallel(ctx, batch.start, batch.end, runCall);
      for (size_t i = batch.start; i < stopped; ++i) bookkeeping(i);
      if (ctx.Done()) {
        cancelPass(stopped);
        break;
      }
      continue;
    }
    bool stop = false;
    for (size_t i = batch.start; i < batch.end; ++i) {
      if (ctx.Done()) {
        cancelPass(i);
        stop = true;
        break;
      }
      if (skipping) {
        if (texts[i]) continue;
        auto r = resolveOne(tools_.get(), calls[i].Name);
        bool ro = countsReadOnly(r, calls[i].Arguments);
        bool verification = isBashVerification(calls[i].Name, calls[i].Arguments);
        if (evidence::ToolCallMutationClass(calls[i].Name, calls[i].Arguments, ro) != evidence::kMutationNone ||
            verification) {
          skipPass(i);
          if (texts[i]) continue;
        }
      }
      runCall(i);
      bookkeeping(i);
      if (mutatingFailure(calls[i], outcomes[i])) {
        skipping = true;
        skipPass(i + 1);
      }
      if (ctx.Done()) {
        cancelPass(i + 1);
        stop = true;
        break;
      }
    }
    if (stop) break;
  }

  for (size_t i = 0; i < n; ++i) {
    const auto& call = calls[i];
    const auto& out = outcomes[i];
    auto r = resolveOne(tools_.get(), call.Name);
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
    card.DurationMs = durations[i];
    if (out.execution) {
      const auto& d = *out.execution;
      auto x = std::make_shared<event::ShellExecution>();
      x->Kind = d.Kind;
      x->Shell = d.Shell;
      x->ShellVersion = d.ShellVersion;
      x->Platform = d.Platform;
      x->SupportsAndAnd = d.SupportsAndAnd;
      x->State = d.State;
      x->FailurePhase = d.FailurePhase;
      x->OutputTail = d.OutputTail;
      x->MutationRisk = d.MutationRisk;
      x->Verification = d.Verification;
      x->ExitCode = d.ExitCode;
      x->DurationMs = d.DurationMs == 0 && durations[i] > 0 ? durations[i] : d.DurationMs;
      card.Execution = std::move(x);
    }
    if (starts[i] > 0) {
      card.StartedAt = starts[i];
      card.EndedAt = starts[i] + durations[i];
      if (out.workspaceMutation) {
        card.WorkspaceMutation = true;
        card.WorkspacePaths = out.workspaceMutation->Paths;
        card.WorkspaceAllPaths = out.workspaceMutation->AllPaths;
      }
    }
    emitToolCard(ctx, out.todoEcho, call, std::move(card));
    if (!out.truncMsg.empty()) {
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Text = out.truncMsg;
      emitEvent(std::move(e));
    }
  }
  if (!cancelled) observeOutcomeShadow(false, ledgerStart);

  toolBatchResult result;
  result.texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    result.texts.push_back(texts[i] ? *texts[i] : outcomes[i].output);
    result.images.push_back(outcomes[i].images);
    result.executions.push_back(outcomes[i].execution);
  }
  result.outcomes = std::move(outcomes);
  return result;
}

}  // namespace qm::agent
