// One tool call from its name to its outcome: resolution, then the gates in
// their fixed order; the first that refuses ends the call.
#include <fmt/format.h>

#include <chrono>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "base/clock.h"
#include "evidence/shell_contract.h"
#include "evidence/tool_call.h"
#include "evidence/verification.h"
#include "permission/bash_approval.h"
#include "planmode/planmode.h"
#include "text/quote.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::agent {

namespace {

toolOutcome refusal(std::string output, std::string err_msg, bool blocked = true) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(err_msg);
  o.blocked = blocked;
  return o;
}

planmode::SafetyClass classOf(const tool::ToolPtr& t) {
  auto* c = tool::Capability<tool::PlanModeClassifier>(t);
  if (!c) return planmode::SafetyClass::Unclassified;
  return c->PlanModeSafe() ? planmode::SafetyClass::PlanSafe : planmode::SafetyClass::NotPlanSafe;
}

std::string unavailableReason(const Context& ctx, const tool::ToolPtr& t, std::string_view name) {
  if (auto* r = tool::Capability<tool::ContextualReasoner>(t)) {
    std::string why = text::Trimmed(r->Unavailable(ctx));
    if (!why.empty()) return why;
  }
  return fmt::format("blocked: tool {} is unavailable in the current workflow context", text::Q(name));
}

std::optional<toolOutcome> contextualToolGateOutcome(const Context& ctx, const tool::ToolPtr& t,
                                                     std::string_view name) {
  auto* c = tool::Capability<tool::ContextualTool>(t);
  if (!c || c->ProviderVisible(ctx)) return std::nullopt;
  std::string text = unavailableReason(ctx, t, name);
  std::string first(firstLine(text));
  return refusal(std::move(text), std::move(first));
}

std::string errorLine(const Error& err) { return std::string(firstLine(err.Message())); }

}  // namespace

toolOutcome ToolExecutor::executeOne(const Context& ctx0, const provider::ToolCall& call) {
  Context ctx = withAgentContext(ctx0);
  toolCallPlan plan;
  plan.call = call;
  if (call.Name == "todo_write") plan.todosBefore = host_.CanonicalTodoState();

  toolOutcome out = [&]() -> toolOutcome {
    if (auto o = parseToolCall(ctx, plan)) return std::move(*o);
    if (auto o = interceptToolBefore(ctx, plan)) return std::move(*o);
    if (auto o = resolveToolPolicy(ctx, plan)) return std::move(*o);
    if (auto o = prepareToolExecution(ctx, plan)) return std::move(*o);
    return finishToolExecution(ctx, plan);
  }();

  finalizeWorkspaceMutationOutcome(out, plan);
  if (plan.executed && plan.effectiveName() == tool::names::kBash &&
      (plan.scanBefore.complete || !plan.pathsBefore.empty())) {
    out.changedFiles = shellChangedFiles(plan, settings_.WriteWorkspaceRoot);
  }
  if (plan.mutationObserved && !plan.mutationAfterDone) observeAfterMutation(plan);
  if (plan.releaseMutationWrite) plan.releaseMutationWrite();
  if (plan.releaseParentWrite) plan.releaseParentWrite();
  if (plan.hasResolvedMeta) {
    out.resolved = true;
    out.resolvedName = plan.resolved.TargetName;
    out.capabilityID = plan.resolved.CapabilityID;
    out.resolvedReadOnly = plan.resolved.ReadOnly;
  }
  out.waitedMs = plan.waitedMs;
  out.todoEcho = todoWriteEchoes(plan.todosBefore.value_or(std::vector<evidence::TodoItem>{}), out.errMsg, call);
  return out;
}

std::optional<toolOutcome> ToolExecutor::parseToolCall(const Context& /*ctx*/, toolCallPlan& plan) {
  const auto& call = plan.call;
  const auto& tools = settings_.Tools;
  auto r = tools ? tools->ResolveCall(call.Name) : tool::Resolution{};
  if (!r.Candidates.empty()) {
    std::string msg = fmt::format("ambiguous MCP tool reference {}; use one of: {}", text::Q(call.Name),
                                  text::Join(r.Candidates, ", "));
    return refusal("error: " + msg, msg, false);
  }
  if (r.Tool) {
    if (auto text = staleAnchorEditBlock(call)) return refusal(*text, "blocked: fresh read required");
    plan.tool = r.Tool;
    plan.execTool = r.Tool;
    plan.canonicalName = plan.permName = plan.evidenceName = r.Name;
    plan.permArgs = plan.evidenceArgs = call.Arguments;
    // Providers send no text for a call without parameters.
    plan.execArgs = text::TrimSpace(call.Arguments).empty() ? "{}" : call.Arguments;
    plan.readOnly = r.Tool->ReadOnly();
    if (r.Name == "bash" && permission::BashCommandIsReadOnly(call.Arguments)) {
      plan.readOnly = true;
      plan.resolved = tool::ResolvedCall{};
      plan.resolved.TargetName = "bash";
      plan.resolved.ReadOnly = true;
      plan.hasResolvedMeta = true;
    }
    return std::nullopt;
  }
  if (auto server = completedMCPConnect(tools.get(), call.Name)) {
    toolOutcome o;
    o.output = fmt::format("MCP server {} is connected; its real tools are now available", text::Q(*server));
    return o;
  }
  std::string msg = fmt::format("unknown tool {}", text::Q(call.Name));
  return refusal("error: " + msg, msg, false);
}

std::optional<toolOutcome> ToolExecutor::resolveToolPolicy(const Context& ctx, toolCallPlan& plan) {
  if (auto o = applyPlanModeAndProxy(ctx, plan)) return o;
  if (auto o = applyCallContract(plan)) return o;
  if (auto o = applyContextualToolGate(ctx, plan)) return o;
  if (auto o = applyVedidaduPolicyGates(ctx, plan)) return o;
  if (auto o = applyMutationDependencyBarrier(plan)) return o;
  // The permission step may wait for the user (an approval card, Auto
  // Guard); that wait is not the call's own time.
  const auto asked = DefaultClock().Now();
  auto o = applyRecoveryAndPermission(ctx, plan);
  plan.waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now() - asked).count();
  return o;
}

std::optional<toolOutcome> ToolExecutor::applyPlanModeAndProxy(const Context& ctx, toolCallPlan& plan) {
  const bool planning = host_.planMode();
  auto planRefusal = [&](std::string_view name, bool read_only, const tool::ToolPtr& t,
                         std::string_view args) -> std::optional<toolOutcome> {
    auto d = planmode::Policy{}.Decide(planmode::Call{
        .Name = std::string(name), .ReadOnly = read_only, .Class = classOf(t), .Args = std::string(args)});
    if (!d.Blocked) return std::nullopt;
    return refusal(d.Reason, "blocked: tool is unavailable during planning");
  };
  if (planning) {
    if (auto o = planRefusal(plan.canonicalName, plan.tool->ReadOnly(), plan.tool, plan.call.Arguments)) return o;
  }
  if (auto* resolver = tool::Capability<tool::CallResolver>(plan.tool)) {
    auto res = resolver->ResolveCall(ctx, plan.call.Arguments);
    if (!res) return refusal("error: " + res.error().Message(), errorLine(res.error()), false);
    plan.resolved = std::move(*res);
    plan.hasResolvedMeta = true;
    const auto& rc = plan.resolved;
    if (!rc.TargetName.empty()) plan.permName = plan.evidenceName = rc.TargetName;
    if (!rc.Args.empty()) plan.permArgs = plan.evidenceArgs = plan.execArgs = rc.Args;
    if (rc.Target) plan.execTool = rc.Target;
    if (auto o = contextualToolGateOutcome(ctx, plan.execTool, plan.permName)) return o;
    plan.readOnly = rc.ReadOnly;
    if (settings_.ReadOnlyExecution) {
      if (auto o = readOnlyExecutionBlock(plan.tool, &plan.resolved)) return o;
    }
    if (rc.Commit) {
      auto committed = rc.Commit();
      if (!committed) return refusal("error: " + committed.error().Message(), errorLine(committed.error()), false);
    }
    if (rc.SkipExecute) {
      if (rc.ProxyAction == "call" && !rc.Unavailable)
        noteCapabilityInvocation(plan.call.Name, plan.call.Arguments, {});
      if (auto ledger = host_.Ledger()) {
        ledger->Record(evidence::ReceiptFromToolCall(plan.call.Name, plan.call.Arguments, !rc.Unavailable,
                                                     {.ReadOnly = true, .WritesNamedPaths = false}));
      }
      toolOutcome o;
      if (rc.Unavailable) {
        o.output = rc.Result;
        o.errMsg = std::string(firstLine(rc.UnavailableReason));
        return o;
      }
      auto [text, bound, note] = boundToolOutput(rc.Result, plan.call.Name, plan.call.ID, plan.call.Arguments, false);
      o.output = std::move(text);
      o.bound = bound;
      o.truncMsg = note;
      if (!note.empty()) o.rawOutput = rc.Result;
      return o;
    }
  } else if (settings_.ReadOnlyExecution) {
    if (auto o = readOnlyExecutionBlock(plan.tool, nullptr)) return o;
  }
  if (!plan.resolved.TargetName.empty() && planning) {
    if (auto o = planRefusal(plan.permName, plan.resolved.ReadOnly, plan.execTool, plan.permArgs)) return o;
  }
  if (planning && isMCPExecutionTarget(plan.execTool, plan.permName)) {
    bool authorized = mcpAuthorized(plan.execTool);
    bool destructive = mcpDestructive(plan.execTool);
    bool allowed =
        (plan.readOnly && authorized && !destructive) || (settings_.PlannerMCPExecution && authorized && !destructive);
    if (!allowed) {
      std::string_view what =
          plan.readOnly && !authorized ? "reader from an unauthorized server" : "writer/destructive target";
      return refusal(fmt::format("blocked: MCP {} {} is unavailable during Plan mode; finish or exit Plan mode before "
                                 "requesting this call",
                                 what, text::Q(plan.permName)),
                     "blocked: MCP target is unavailable during planning");
    }
  }
  return std::nullopt;
}

std::optional<toolOutcome> ToolExecutor::applyCallContract(toolCallPlan& plan) {
  if (!plan.execTool) return std::nullopt;
  auto contract = readArgumentContract(plan.execTool->Schema(), plan.execArgs);
  if (!contract || !contract->refuses()) return std::nullopt;
  std::string msg = fmt::format("invalid arguments for {}{}", plan.permName, contract->hint());
  return refusal("error: " + msg, msg, false);
}

std::optional<toolOutcome> ToolExecutor::applyContextualToolGate(const Context& ctx, toolCallPlan& plan) {
  if (auto o = contextualToolGateOutcome(ctx, plan.tool, plan.canonicalName)) return o;
  if (plan.execTool) return contextualToolGateOutcome(ctx, plan.execTool, plan.permName);
  return std::nullopt;
}

std::optional<toolOutcome> ToolExecutor::applyVedidaduPolicyGates(const Context& ctx, toolCallPlan& plan) {
  if (auto o = applyShellShapeGates(ctx, plan)) return o;
  plan.mutates =
      evidence::ToolCallMutationClass(plan.evidenceName, plan.evidenceArgs, plan.readOnly) != evidence::kMutationNone;
  if (host_.vedidaduProfile() && plan.evidenceName != "remember") {
    if (evidence::ToolCallRequiresVedidaduCriteria(plan.evidenceName, plan.evidenceArgs, plan.readOnly) &&
        !host_.vedidaduCriteriaEstablished()) {
      return refusal(
          "blocked: delivery-first mode requires acceptance criteria before state-changing work. Call todo_write with "
          "a concrete, verifiable task list, then retry this tool call.",
          "blocked: delivery acceptance criteria required");
    }
    if (plan.mutates && !host_.hasActiveCanonicalTodo()) {
      return refusal(
          "blocked: delivery-first mode requires every state change to belong to the current in_progress todo. "
          "Preserve the completed todo prefix, append a concrete new item if more work was discovered, mark that item "
          "in_progress with todo_write, then retry this mutation.",
          "blocked: active delivery todo required");
    }
  }
  return std::nullopt;
}

std::optional<toolOutcome> ToolExecutor::applyMutationDependencyBarrier(toolCallPlan& plan) {
  if (!mutationDependencyBarrier_.load()) return std::nullopt;
  bool verification =
      plan.evidenceName == "bash" && evidence::bashCommandIsVerification(bashCommandFromArgs(plan.evidenceArgs));
  if (!plan.mutates && plan.readOnly && !verification) return std::nullopt;
  toolOutcome o = refusal(std::string(kSkipText), std::string(kSkipText));
  if (plan.evidenceName == "bash" || plan.call.Name == "bash") {
    auto x = shellPreflightExecution(&plan, verification);
    x.FailurePhase = "dependency";
    x.State = "not_run";
    x.MutationRisk = "not_started";
    o.execution = std::move(x);
  }
  return o;
}

std::optional<toolOutcome> ToolExecutor::applyRecoveryAndPermission(const Context& ctx, toolCallPlan& plan) {
  plan.verification = plan.evidenceName == "bash" &&
                      (!bashDeclaredCheck(plan.evidenceArgs).empty() ||
                       evidence::bashContainsVerificationSegment(bashCommandFromArgs(plan.evidenceArgs)));
  auto transition = host_.recoveryPlanTransition(plan.evidenceName, plan.evidenceArgs);
  plan.planTransition = transition.transition;
  plan.planBefore = std::move(transition.before);
  plan.planAfter = std::move(transition.after);
  plan.planDiff = std::move(transition.diff);
  const std::shared_ptr<RecoveryGate> guard = services_.recoveryGate();
  auto* episodes = dynamic_cast<RecoveryEpisodeControl*>(guard.get());
  if (guard && episodes) plan.recoveryGen = episodes->Generation();
  if (guard && (plan.mutates || plan.verification || plan.planTransition)) {
    std::string subject = plan.planTransition ? "Update the active execution plan"
                                              : recoverySubject(plan.evidenceName, plan.evidenceArgs);
    std::string preview;
    if (plan.planTransition) {
      preview = plan.planAfter;
    } else {
      preview = std::string(text::TrimSpace(plan.call.Diff));
      if (preview.empty()) preview = subject;
    }
    RecoveryProposal p = recoveryProposal(plan, episodes ? episodes->EpisodeID() : "", subject, preview);
    auto [decision, err] = guard->BeforeMutation(ctx, p);
    if (decision.Generation != 0) plan.recoveryGen = decision.Generation;
    if (err && !decision.Blocked) {
      return refusal(fmt::format("blocked: Auto Guard error: {}", err.Message()), "blocked: Auto Guard error");
    }
    if (decision.Blocked || !decision.Allow) {
      std::string text(text::TrimSpace(decision.Message));
      if (text.empty()) text = "blocked: Auto Guard declined this mutation";
      if (!text.starts_with("blocked:")) text = "blocked: " + text;
      std::string first(firstLine(text));
      return refusal(std::move(text), std::move(first));
    }
    plan.planReplacementAuthorized = plan.planTransition && decision.AuthorizePlanReplacement;
  }

  const std::shared_ptr<Gate> gate = services_.gate();
  if (isInstalledMCPTool(plan.execTool) || isMCPLifecycleConnectTarget(plan.execTool)) {
    if (!mcpAuthorized(plan.execTool)) {
      return refusal(
          "blocked: this project MCP server identity has not been authorized; approve the server from a parent "
          "session and retry",
          "blocked: MCP server identity is not authorized");
    }
    auto* deny = dynamic_cast<tool::ExplicitDenyGate*>(gate.get());
    if (deny && deny->ExplicitlyDenies(plan.permName, plan.permArgs)) {
      return refusal(
          "blocked: denied by permission policy — this tool/command is on the deny list. Do not retry it; choose "
          "another approach or stop and explain.",
          "blocked by permission policy");
    }
    // A destructive tool of an authorised server still asks the gate.
    if (!mcpDestructive(plan.execTool) || !gate) return std::nullopt;
  }
  if (!gate) return std::nullopt;
  auto verdict = gate->Check(ctx, plan.permName, plan.permArgs, plan.readOnly);
  auto withDescriptor = [&](toolOutcome o) {
    if (tool::Capability<tool::DetailedExecutor>(plan.execTool)) {
      o.execution = refusedShellExecution(plan.execTool, plan.execArgs, "authorization");
    }
    return o;
  };
  if (verdict.Err) {
    return withDescriptor(refusal(fmt::format("blocked: {} ({})", verdict.Reason, verdict.Err.Message()),
                                  fmt::format("blocked: {}", verdict.Err.Message())));
  }
  bool allowed = verdict.Allowed;
  if (auto o = interceptExtensionPermission(ctx, plan, allowed)) return withDescriptor(std::move(*o));
  if (allowed) return std::nullopt;
  return withDescriptor(refusal("blocked: " + verdict.Reason, "blocked by permission policy"));
}

RecoveryProposal ToolExecutor::recoveryProposal(const toolCallPlan& plan, std::string_view episode,
                                                std::string_view subject, std::string_view preview) const {
  recoveryTask task = host_.recoveryTaskFacts();
  RecoveryProposal p;
  p.AgentID = settings_.AgentID;
  p.TaskID = settings_.TaskID;
  p.TaskScopeID = std::move(task.scopeID);
  p.EpisodeID = std::string(episode);
  p.TaskSummary = std::move(task.summary);
  p.Tool = plan.evidenceName;
  p.Args = plan.evidenceArgs;
  p.Subject = std::string(subject);
  p.Preview = std::string(preview);
  p.ReadOnly = plan.readOnly;
  p.Mutates = plan.mutates;
  p.Verification = plan.verification;
  p.PlanTransition = plan.planTransition;
  p.PlanBefore = plan.planBefore;
  p.PlanAfter = plan.planAfter;
  p.PlanDiff = plan.planDiff;
  p.ExpandedScope = plan.mutates && host_.mutationEscapesPlan(plan.evidenceName, plan.evidenceArgs);
  return p;
}

}  // namespace qm::agent
