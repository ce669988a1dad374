// What surrounds one tool call: the context a running tool receives, the
// static facts receipts need, the receipts and hooks after a call, the
// descriptors of shell calls that never ran, and the agent's smaller guards.
#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/call_context.h"
#include "agent/execute_internal.h"
#include "agent/language.h"
#include "agent/readonly.h"
#include "checkpoint/checkpoint.h"
#include "evidence/context.h"
#include "evidence/tool_call.h"
#include "instruction/verify_check.h"
#include "jobs/jobs.h"
#include "json/decode.h"
#include "memory/memory.h"
#include "planmode/planmode.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/call_context.h"

namespace qm::agent {

// ---- Contexts ----

// The agent's own services replace whatever an enclosing call carried: a
// sub-agent without jobs or a lease must not reach its parent's.
Context ToolExecutor::withAgentContext(const Context& ctx) const {
  const auto& jobs = settings_.Jobs;
  // Having no job manager is written into the context explicitly, because leaving ctx as it is
  // would let a manager set by an enclosing call show through. The queue line below does the same
  // with NoQueue.
  Context c = jobs ? jobs::WithManager(ctx, jobs) : jobs::WithoutManager(ctx);
  c = workspacelease::WithOwner(c, settings_.WorkspaceLease);
  c = memory::ContextWithQueue(c, settings_.MemoryQueue ? settings_.MemoryQueue : memory::NoQueue());
  return planmode::WithActive(c, host_.planMode());
}

// Builds the context in layers, each call wrapping the previous one. Optional services are added
// only when present, so an absent one leaves whatever ctx already carried; clearing inherited
// services is the work of withAgentContext.
Context ToolExecutor::toolCallContext(const Context& ctx, const toolCallPlan& plan) const {
  const bool planning = host_.planMode();
  // The sink is read once, so the call context and the progress callback below share one sink even
  // if SetSink swaps it while the tool runs.
  event::SinkPtr sink = services_.sink();
  Context c = withCallContext(ctx, plan.call.ID, sink, services_.asker(), planning);
  // A negative depth counts as the top level: -1 becomes 0, while 2 stays 2.
  c = WithSubagentDepth(c, settings_.SubagentDepth < 0 ? 0 : settings_.SubagentDepth);
  c = host_.withTurnServices(c, planning);
  if (plan.planReplacementAuthorized) c = tool::WithPlanReplacementAuthorization(c);
  if (!settings_.ProjectChecks.empty()) c = instruction::WithVerifyChecks(c, settings_.ProjectChecks);
  if (settings_.Jobs) c = jobs::WithManager(c, settings_.Jobs);
  // The approver is loaded into a local so that the test and the use see the same pointer; the
  // setter may replace it between two loads. The observer and the config approver are handled the
  // same way.
  if (auto escape = services_.sandboxEscape()) c = sandbox::WithEscapeApprover(c, escape);
  // Sub-agents started by this call report their writes through a clone.
  if (auto observer = services_.mutationObserver()) c = checkpoint::WithMutationObserver(c, observer);
  if (auto approver = services_.configWrite()) c = tool::WithConfigWriteApprover(c, approver);
  // The callback owns copies of the id and the sink pointer, since a tool may report progress
  // through a context that outlives this function's locals and the plan reference.
  std::string id = plan.call.ID;
  c = tool::WithProgress(c, [sink, id](std::string_view line) {
    event::Event e;
    e.Kind = event::Kind::kToolProgress;
    e.Tool.ID = id;
    e.Tool.Output = std::string(line);
    sink->Emit(std::move(e));
  });
  return c;
}

// ---- Facts ----

evidence::ToolFacts toolFacts(const tool::ToolPtr& t) {
  // A missing tool counts as a reader that names no written paths, so an unknown name is not taken
  // for a writer.
  if (!t) return {.ReadOnly = true, .WritesNamedPaths = false};
  return {.ReadOnly = t->ReadOnly(), .WritesNamedPaths = tool::WritesNamedPaths(t.get())};
}

// Takes ReadOnly from the plan rather than from the tool, because it was settled for this
// particular call; only the path fact comes from the tool that executes.
evidence::ToolFacts planFacts(const toolCallPlan& plan) {
  return {.ReadOnly = plan.readOnly, .WritesNamedPaths = tool::WritesNamedPaths(plan.execTool.get())};
}

// With no registry the answer is the same as for a null tool.
evidence::ToolFacts Agent::toolFactsFor(std::string_view name) const {
  if (!tools_) return toolFacts(nullptr);
  return toolFacts(tools_->Get(name));
}

// The table is filled on the first call and only read afterwards, so concurrent lookups need no
// lock. Built-ins registered after that first call are not seen, and of two with the same name the
// later one wins.
evidence::ToolFacts builtinToolFacts(std::string_view name) {
  static std::once_flag once;
  static std::unordered_map<std::string, evidence::ToolFacts> table;
  std::call_once(once, [] {
    for (const auto& t : tool::Builtins()) table[t->Name()] = toolFacts(t);
  });
  auto it = table.find(std::string(name));
  return it == table.end() ? toolFacts(nullptr) : it->second;
}

// ---- Shell descriptors of calls that never ran ----

tool::ShellExecution shellPreflightExecution(const toolCallPlan* plan, bool verification) {
  // The fixed fields say that nothing started. From the tool's own descriptor only the shell, its
  // version, the platform and && support are taken, so its state and risk cannot overwrite them.
  tool::ShellExecution x;
  x.Kind = "shell";
  x.State = "not_run";
  x.FailurePhase = "preflight";
  x.MutationRisk = "not_started";
  // A check that was held back reads "not_run", which keeps it distinct from a command that was no
  // check at all.
  x.Verification = verification ? "not_run" : "not_verification";
  if (plan) {
    if (auto* d = tool::Capability<tool::DetailedExecutor>(plan->execTool)) {
      if (auto own = d->ExecutionDescriptor(plan->execArgs)) {
        x.Shell = own->Shell;
        x.ShellVersion = own->ShellVersion;
        x.Platform = own->Platform;
        x.SupportsAndAnd = own->SupportsAndAnd;
      }
    }
  }
  return x;
}

// Unlike shellPreflightExecution, this starts from the tool's whole descriptor and then overwrites
// the outcome fields. The overwriting must come after the copy, or the descriptor's own state
// would stand for a call that was refused.
tool::ShellExecution refusedShellExecution(const tool::ToolPtr& t, std::string_view args, std::string_view phase) {
  tool::ShellExecution x;
  if (auto* d = tool::Capability<tool::DetailedExecutor>(t)) {
    if (auto own = d->ExecutionDescriptor(args)) x = *own;
  }
  if (x.Kind.empty()) x.Kind = "shell";
  x.State = "not_run";
  x.FailurePhase = std::string(phase);
  x.MutationRisk = "not_started";
  x.Verification = "not_verification";
  return x;
}

// The model gets the whole message, while the recorded error keeps only its first line.
toolOutcome ToolExecutor::blockedToolOutcome(const toolCallPlan& plan, std::string_view message) const {
  toolOutcome o;
  o.output = std::string(message);
  o.blocked = true;
  o.errMsg = std::string(firstLine(message));
  // Either name is enough: the model may have called bash directly, or a proxy call may have
  // resolved to it.
  if (plan.evidenceName == "bash" || plan.call.Name == "bash")
    o.execution = shellPreflightExecution(&plan, plan.verification);
  return o;
}

// ---- Receipts and hooks ----

void ToolExecutor::recordToolReceipts(const toolCallPlan& plan, std::string_view output,
                                      const std::optional<tool::ShellExecution>& execution, const Error& err) {
  // The pointer is held for the whole method, so both receipts of a proxied call land in one
  // ledger even if a new turn starts another meanwhile.
  const std::shared_ptr<evidence::Ledger> ledger = host_.Ledger();
  if (!ledger) return;
  const bool success = !err;
  const auto& call = plan.call;
  // Adds what only the finished run can tell. The execution's exit code and verification replace
  // those in the receipt only when there is a shell descriptor.
  auto decorate = [&](evidence::Receipt& r) {
    r.ObserveOutput(output);
    if (execution) {
      r.ExitCode = execution->ExitCode;
      r.Verification = execution->Verification;
    }
    decorateObservedPaths(r, plan);
    settleUnchangedWorkspace(r, plan);
    reviewCoverageOf(r, plan, output);
  };
  if (call.Name == "complete_step") {
    auto r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, success, planFacts(plan));
    // Copied out first, because the receipt is moved into the ledger on the next line.
    std::string step = r.Step;
    ledger->Record(std::move(r));
    if (success) host_.advanceCanonicalTodo(step);
    return;
  }
  // Equal names mean a direct call, which gets a single receipt.
  if (call.Name == plan.evidenceName) {
    auto r = evidence::ReceiptFromToolCall(call.Name, call.Arguments, success, planFacts(plan));
    decorate(r);
    std::vector<evidence::TodoItem> todos = r.Todos;
    ledger->Record(std::move(r));
    if (success && call.Name == "todo_write") {
      bool any = !todos.empty();
      host_.setTodoState(std::move(todos));
      if (any) host_.establishVedidaduCriteria();
    }
    return;
  }
  // A proxied call leaves two receipts. The first, for the proxy name the model used, is marked as
  // a reader without written paths, so the effect is credited once, to the resolved tool recorded
  // next with its own arguments.
  ledger->Record(
      evidence::ReceiptFromToolCall(call.Name, call.Arguments, success, {.ReadOnly = true, .WritesNamedPaths = false}));
  auto r = evidence::ReceiptFromToolCall(plan.evidenceName, plan.evidenceArgs, success, planFacts(plan));
  decorate(r);
  ledger->Record(std::move(r));
}

void ToolExecutor::notifyToolHooks(const Context& ctx, std::string_view name, std::string_view args,
                                   std::string_view output, const Error& err) {
  const auto& hooks = settings_.Hooks;
  if (!hooks) return;
  // Exactly one of the two hooks runs for each notification, chosen by the error alone.
  if (err) {
    hooks->PostToolUseFailure(ctx, name, args, output, err);
  } else {
    hooks->PostToolUse(ctx, name, args, output);
  }
}

// ---- MCP tests ----

bool isInstalledMCPTool(const tool::ToolPtr& t) {
  // Both the server name and the raw tool name must be non-blank; implementing the metadata
  // interface is not enough.
  auto* m = tool::Capability<tool::MCPMetadata>(t);
  return m && !text::TrimSpace(m->MCPServerName()).empty() && !text::TrimSpace(m->MCPRawToolName()).empty();
}

// The name is a fallback for targets without metadata. Passing an empty name makes the metadata
// the only evidence.
bool isMCPExecutionTarget(const tool::ToolPtr& t, std::string_view name) {
  return isInstalledMCPTool(t) || text::TrimSpace(name).starts_with("mcp__");
}

// Recognises a connect tool by its capability interface first and by its name prefix otherwise.
bool isMCPLifecycleConnectTarget(const tool::ToolPtr& t) {
  if (!t) return false;
  if (tool::Capability<mcpLifecycleConnect>(t)) return true;
  return text::TrimSpace(t->Name()).starts_with("mcp_connect__");
}

// A tool that does not report authorization counts as unauthorized.
bool mcpAuthorized(const tool::ToolPtr& t) {
  auto* a = tool::Capability<tool::MCPServerAuthorization>(t);
  return a && a->MCPServerAuthorized();
}

// False also covers tools that carry no annotations, so it means only that no destructive hint was
// given.
bool mcpDestructive(const tool::ToolPtr& t) {
  auto* a = tool::Capability<tool::MCPAnnotations>(t);
  return a && a->MCPDestructiveHint();
}

// ---- Guards ----

std::optional<toolOutcome> ToolExecutor::readOnlyExecutionBlock(const tool::ToolPtr& called,
                                                                const tool::ResolvedCall* resolution) {
  // An empty result means this gate has no objection. A null resolution is a direct call;
  // otherwise the proxy action picks the branch, and every action not recognised below ends in a
  // refusal.
  if (!settings_.ReadOnlyExecution) return std::nullopt;
  const bool plannerMCPExecution = settings_.PlannerMCPExecution;
  auto refuse = [](std::string_view what) {
    toolOutcome o;
    o.output = fmt::format("blocked: read-only agent cannot {}", what);
    o.blocked = true;
    o.errMsg = "blocked by read-only execution boundary";
    return o;
  };
  // Kept apart from refuse because the text tells the model to put the operation into its plan
  // instead of retrying or reporting a broken setup.
  auto destructive = [](std::string_view name) {
    toolOutcome o;
    o.output = fmt::format(
        "blocked: MCP capability {} is destructive and is reserved for the Executor. Write the required operation "
        "into the plan/handoff so the Coordinator can hand it to the Executor; do not treat this as missing MCP "
        "configuration or an unavailable capability.",
        name);
    o.blocked = true;
    o.errMsg = "blocked: destructive MCP reserved for executor";
    return o;
  };
  auto blockReason = [](const tool::ToolPtr& t, std::string_view fallback) {
    auto* r = tool::Capability<tool::ReadOnlyExecutionBlockReasonTool>(t);
    // A blank reason counts as none, so the caller's fallback wording is used.
    std::string why = r ? std::string(text::TrimSpace(r->ReadOnlyExecutionBlockReason())) : "";
    return why.empty() ? std::string(fallback) : why;
  };
  // Expects a tool already known to be read-only. That claim alone does not pass it: an
  // unauthorized server, a destructive hint or a change to the host still refuses, the last unless
  // it is an allowed MCP startup.
  auto readerChecks = [&](const tool::ToolPtr& t, std::string_view unauthorized) -> std::optional<toolOutcome> {
    if (isInstalledMCPTool(t) && !mcpAuthorized(t)) return refuse(unauthorized);
    if (mcpDestructive(t)) return refuse("execute a destructive MCP capability");
    if (readOnlyHostMutator(t) && !readOnlyExecutionAllowsMCPStartup(t)) {
      return refuse("start or mutate a host capability");
    }
    return std::nullopt;
  };
  if (!resolution) {
    // A direct call is an MCP target only through its metadata, never by its name.
    if (plannerMCPExecution && isMCPExecutionTarget(called, "")) {
      // On the planner path the tool's own ReadOnly flag is not consulted; authorization and the
      // absence of a destructive hint decide. The tool cannot be null here, since it has MCP
      // metadata.
      if (!mcpAuthorized(called)) return refuse("execute an MCP capability from an unauthorized server");
      if (mcpDestructive(called)) return destructive(called->Name());
      return std::nullopt;
    }
    // The null test comes first, so an unknown tool is refused as state-changing and readerChecks
    // receives a real one.
    if (!called || !called->ReadOnly()) return refuse(blockReason(called, "execute a state-changing tool"));
    return readerChecks(called, "execute a reader from an unauthorized MCP server");
  }
  const auto& r = *resolution;
  if (r.ProxyAction == "call") {
    if (r.Target) {
      if (plannerMCPExecution && plannerAllowsMCPTarget(r.Target, r.TargetName)) {
        // Connect tools are judged by their own permission test, and other targets by their
        // server's authorization. Both kinds then pass through the destructive check.
        if (isMCPLifecycleConnectTarget(r.Target)) {
          if (!plannerMCPConnectAllowed(r.Target)) return refuse("start an unauthorized MCP server");
        } else if (!mcpAuthorized(r.Target)) {
          return refuse("execute an MCP capability from an unauthorized server");
        }
        if (mcpDestructive(r.Target)) return destructive(r.TargetName.empty() ? r.CapabilityID : r.TargetName);
        return std::nullopt;
      }
      if (r.ReadOnly) return readerChecks(r.Target, "execute a dynamic reader from an unauthorized MCP server");
      return refuse(blockReason(r.Target, "execute a state-changing dynamic capability"));
    }
    // A call without a target passes only if the host has already finished it and nothing is left
    // to execute. The prefix "mcp-server:" is 11 characters long, so "mcp-server:docs" leaves
    // "docs" and passes, while the bare prefix or one followed by blanks is refused.
    if (plannerMCPExecution && r.HostCompleted && r.SkipExecute && r.ReadOnly && !r.Unavailable &&
        r.CapabilityID.starts_with("mcp-server:") &&
        !text::TrimSpace(std::string_view(r.CapabilityID).substr(11)).empty()) {
      return std::nullopt;
    }
    return refuse("execute an unresolved dynamic capability");
  }
  if (r.ProxyAction == "list" || r.ProxyAction == "inspect") {
    // Listing and inspecting must carry no target and must skip execution; otherwise something
    // could run under a harmless action name.
    if (r.SkipExecute && !r.Target && r.ReadOnly) return std::nullopt;
    return refuse("execute a malformed dynamic inspection");
  }
  if (r.ProxyAction == "decline") return refuse("decline a capability decision");
  return refuse("execute an unknown dynamic capability action");
}

std::optional<std::string> ToolExecutor::staleAnchorEditBlock(const provider::ToolCall& call) const {
  if (call.Name != "delete_range") return std::nullopt;
  const std::shared_ptr<evidence::Ledger> ledger = host_.Ledger();
  if (!ledger) return std::nullopt;
  const auto& tools = settings_.Tools;
  // This receipt is built only to extract the paths from the arguments and is not recorded, so
  // passing success as true claims nothing about the call.
  auto receipt = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true,
                                               toolFacts(tools ? tools->Get(call.Name) : nullptr));
  const auto& paths = receipt.Paths;
  if (paths.empty()) return std::nullopt;
  auto [written, found] = ledger->LatestSuccessfulWriteIndex(paths);
  // Only a refreshing read after the latest write clears the block. With that write at index 4, a
  // qualifying read at 6 lets the deletion through, while one at 3 does not.
  if (!found || ledger->HasSuccessfulAnchorRefreshReadAfter(paths, written)) return std::nullopt;
  return fmt::format(
      "blocked: [fresh read required] {} targets {}, which was already modified earlier this turn. Re-read the "
      "current file with read_file without offset/limit before another range deletion, or use multi_edit with exact "
      "replacements when possible. This prevents stale start/end anchors from selecting an unintended destructive "
      "span.",
      text::Q(call.Name), text::Join(paths, ", "));
}

Result<std::function<void()>> ToolExecutor::reserveParentWrite(const tool::ToolPtr& t, std::string_view args,
                                                               bool read_only) {
  // A release that does nothing, so a caller gets a callable one on every success and need not
  // tell whether a claim was made.
  std::function<void()> none = [] {};
  const auto& scheduler = settings_.WriteScheduler;
  if (!scheduler || settings_.SubagentDepth > 0 || read_only || !t) return none;
  static const std::set<std::string, std::less<>> kWriters = {
      "write_file", "edit_file", "multi_edit", "move_file", "notebook_edit", "delete_range", "delete_symbol", "bash"};
  std::string name = t->Name();
  // Tools outside this list reserve nothing, even when they are not read-only.
  if (!kWriters.contains(name) && !name.starts_with("mcp__")) return none;
  std::vector<std::string> paths;
  // Shell commands and MCP tools claim the whole workspace without their arguments being searched
  // for paths.
  bool whole = name == "bash" || name.starts_with("mcp__");
  if (!whole) {
    auto parsed = json::Decode(args);
    // Unparsable arguments are an error here rather than a whole-workspace claim.
    if (!parsed || !parsed->is_object()) {
      return Fail(Errorf("could not parse {} path for write reservation: arguments are not a JSON object", name));
    }
    paths = evidence::ToolCallPaths(args);
    // A writer whose arguments name no path is widened to the whole workspace, because an empty
    // path list would otherwise claim nothing in particular.
    if (paths.empty()) whole = true;
  }
  return scheduler->ReserveParentWrite(paths, whole, settings_.WriteWorkspaceRoot);
}

// ---- Events ----

void ToolExecutor::emitResolvedToolDispatch(std::shared_ptr<const event::Profile> profile,
                                            const provider::ToolCall& call) {
  // The optional tests whether resolution took place, not its value: a call resolved as a writer
  // holds false and still goes on.
  if (!call.ResolvedReadOnly) return;
  // The notice appears only when the resolved name differs, so a direct call produces just the
  // dispatch event.
  if (!call.ResolvedName.empty() && call.ResolvedName != call.Name) {
    event::Event n;
    n.Kind = event::Kind::kNotice;
    n.Text = fmt::format("capability proxy: {} → {}", call.Name, call.ResolvedName);
    n.Detail = call.CapabilityID;
    emitEvent(std::move(n));
  }
  event::Event e;
  e.Kind = event::Kind::kToolDispatch;
  e.Tool.ID = call.ID;
  e.Tool.Name = call.Name;
  e.Tool.Args = call.Arguments;
  e.Tool.ResolvedName = call.ResolvedName;
  e.Tool.CapabilityID = call.CapabilityID;
  e.Tool.ReadOnly = *call.ResolvedReadOnly;
  // The event repeats the call's ID, and this flag marks it as an update of that call rather than
  // a new one.
  e.Tool.Refreshed = true;
  e.Tool.Profile = std::move(profile);
  e.Tool.Diff = call.Diff;
  e.Tool.Added = call.Added;
  e.Tool.Removed = call.Removed;
  emitEvent(std::move(e));
}

void ToolExecutor::emitToolCard(const Context& ctx, bool todo_echo, const provider::ToolCall& call, event::Tool card) {
  if (todo_echo) return;
  // The full dispatch has to go out before the result event, so that the card exists when its
  // result arrives.
  if (call.Name == "todo_write") emitFullToolDispatch(ctx, false, call);
  event::Event e;
  e.Kind = event::Kind::kToolResult;
  e.Tool = std::move(card);
  emitEvent(std::move(e));
}

// An empty result means the write may go ahead, either because no lease is configured or because
// it was acquired. In a refusal, the underlying error goes only into the first text.
std::optional<std::pair<std::string, std::string>> ToolExecutor::acquireWorkspaceWrite(const Context& ctx) {
  const auto& lease = settings_.WorkspaceLease;
  if (!lease) return std::nullopt;
  Error err = lease->AcquireWrite(ctx);
  if (!err) return std::nullopt;
  return std::make_pair(text::Sprintf("blocked: the workspace did not become available for writing: %v", err),
                        std::string("blocked: workspace write lease unavailable"));
}

}  // namespace qm::agent
