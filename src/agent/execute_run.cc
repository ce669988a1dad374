// A call that passed every gate: the workspace made ready for it, the tool
// run, and what happened turned into the call's outcome.
#include <fmt/format.h>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/shell_contract.h"
#include "evidence/tool_call.h"
#include "json/decode.h"
#include "secrets/secrets.h"
#include "text/strings.h"
#include "tool/call_context.h"
#include "tool/names.h"

namespace qm::agent {

namespace {

// Runs an approved tool call in two steps that share one toolCallPlan. prepareToolExecution picks
// the tool and arguments to run, takes the write claims and records the state before the call; it
// returns a blocked outcome to stop, or nullopt to go on. finishToolExecution needs the runTool,
// runArgs and cctx set there, so it must come second. It runs the tool, redacts the text, tells
// receipts, hooks and observers, and then bounds what goes into the outcome. Release callbacks
// stay on the plan and are not run here.
toolOutcome blockedOutcome(std::string output, std::string err_msg) {
  toolOutcome o;
  o.output = std::move(output);
  o.errMsg = std::move(err_msg);
  o.blocked = true;
  return o;
}

// Decodes only to learn whether it succeeds; the value is thrown away. The caller rules out blank
// text first.
bool validJSON(std::string_view text) { return json::Decode(text).has_value(); }

constexpr std::string_view kSilentExitText =
    "The command printed nothing and the host proved it changed nothing, so this status is what it found: for a "
    "search or a file test, that means no match.";

}  // namespace

// A blocked return does not mean that nothing is held: when a hook refuses, the parent claim and
// the barrier entry may already sit on the plan.
std::optional<toolOutcome> ToolExecutor::prepareToolExecution(const Context& ctx, toolCallPlan& plan) {
  if (plan.mutates) {
    // Tested before the workspace write is acquired, so a plan mode refusal takes no claim.
    if (auto policy = host_.TurnPolicy(); policy && policy->PlanModeReadOnly) {
      return blockedOutcome("blocked: plan mode is read-only; leave plan mode before changing the workspace",
                            "blocked: task policy forbids mutation");
    }
    if (auto refusal = acquireWorkspaceWrite(ctx)) return blockedOutcome(refusal->first, refusal->second);
  }
  plan.runTool = plan.execTool;
  plan.runArgs = plan.execArgs;
  // Tool and arguments are swapped together. The permission and evidence fields keep their own
  // values, which hooks and receipts use later.
  if (plan.resolved.Target) {
    plan.runTool = plan.resolved.Target;
    plan.runArgs = plan.resolved.Args.empty() ? "{}" : plan.resolved.Args;
  }
  // Must follow the swap above, because the claim is made for the tool that really runs.
  auto claim = reserveParentWrite(plan.runTool, plan.runArgs, plan.readOnly);
  if (!claim) {
    return blockedOutcome("blocked: " + claim.error().Message(), "blocked: write path claimed by background subagent");
  }
  plan.releaseParentWrite = std::move(*claim);
  const std::shared_ptr<checkpoint::MutationObserver> observer = services_.mutationObserver();
  std::shared_ptr<checkpoint::Store> store = observer ? observer->store() : nullptr;
  const auto& hooks = settings_.Hooks;
  if (!plan.readOnly && store) {
    if (auto r = store->Barrier().EnterWrite(); !r) {
      return blockedOutcome("blocked: " + r.error().Message(), "blocked: mutation barrier unavailable");
    }
    // Set only after EnterWrite succeeds, so a failed entry is never paired with an exit. The
    // captured shared_ptr keeps the store alive until the callback is gone.
    plan.releaseMutationWrite = [store] { store->Barrier().ExitWrite(); };
  }
  if (!plan.readOnly) {
    observeBeforeMutation(ctx, plan);
    plan.mutationObserved = !plan.mutationPath.empty();
    if (hooks && store) {
      auto* m = dynamic_cast<ToolMutationHooks*>(hooks.get());
      // Hooks that do not implement ToolMutationHooks count as possible writers; only an
      // implementation that answers false avoids the recorded gap.
      if (!m || m->ToolMutationHooksEnabled()) {
        store->RecordGap("hook_write", "tool hook may write paths that are not declared by the tool", plan.evidenceName,
                         "");
      }
    }
  }
  if (hooks) {
    auto [block, reason] = hooks->PreToolUse(ctx, plan.permName, plan.permArgs);
    if (block) {
      return blockedOutcome("blocked: " + (reason.empty() ? std::string("blocked by a PreToolUse hook") : reason),
                            "blocked by PreToolUse hook");
    }
  }
  plan.cctx = toolCallContext(ctx, plan);
  if (plan.mutates) {
    // Taken after PreToolUse, so files that hook wrote belong to the state before the call and are
    // not put down to the tool.
    plan.pathsBefore =
        snapshotPaths(host_.Ledger().get(), settings_.WriteWorkspaceRoot, evidence::ToolCallPaths(plan.evidenceArgs));
    plan.scanBefore = scanBeforeUnprovenCall(plan);
    // A shell command's changes are told file by file (the turn's changed
    // line), so the whole workspace is scanned around it.
    if (!plan.scanBefore.complete && plan.scanBefore.state.empty() && plan.evidenceName == tool::names::kBash &&
        !runsInBackground(plan.evidenceArgs)) {
      plan.scanBefore = scanWorkspace(settings_.WriteWorkspaceRoot);
    }
  }
  return std::nullopt;
}

toolOutcome ToolExecutor::finishToolExecution(const Context& /*ctx*/, toolCallPlan& plan) {
  // Set before the tool runs, so it holds for failed calls too.
  plan.executed = true;
  // Intents are added to this copy alone; hooks and observers later get plan.cctx without them.
  Context run = plan.cctx;
  if (plan.readOnly && isInstalledMCPTool(plan.runTool) && mcpAuthorized(plan.runTool) &&
      !mcpDestructive(plan.runTool)) {
    run = tool::WithReaderExecutionIntent(run);
  }
  if (settings_.PlannerMCPExecution && isMCPExecutionTarget(plan.runTool, plan.permName) &&
      mcpAuthorized(plan.runTool) && !mcpDestructive(plan.runTool)) {
    run = tool::WithNonDestructiveMCPExecutionIntent(run);
  }

  std::string output;
  std::vector<std::string> images;
  std::optional<tool::ShellExecution> execution;
  Error err;
  // The richest interface wins: a tool offering both detailed and image execution takes this
  // branch, whose result carries images as well.
  if (auto* detailed = tool::Capability<tool::DetailedExecutor>(plan.runTool)) {
    auto d = detailed->ExecuteDetailed(run, plan.runArgs);
    if (d) {
      output = std::move(d->Output);
      images = std::move(d->Images);
      execution = std::move(d->Execution);
    } else {
      err = d.error();
      // A failure can still carry output and execution facts. They are copied, since err owns them
      // and is needed further on.
      if (const tool::DetailedResult* failed = tool::DetailedResultOf(err)) {
        output = failed->Output;
        execution = failed->Execution;
      }
    }
    if (execution) {
      if (plan.verification) {
        // The verdict must be stored before the notice is built, because the notice reads it from
        // execution.
        execution->Verification =
            shellVerificationVerdict(bashCommandFromArgs(plan.evidenceArgs),
                                     !bashDeclaredCheck(plan.evidenceArgs).empty(), execution->PipeStatus, err);
        output = shellVerificationNotice(output, *execution);
      } else if (execution->Verification.empty()) {
        execution->Verification = "not_verification";
      }
      // An opaque inline interpreter weakens only "may_have_completed" to "unknown"; other risk
      // values stand.
      if (evidence::BashToolCallUsesOpaqueInlineInterpreter(plan.runArgs) &&
          execution->MutationRisk == "may_have_completed") {
        execution->MutationRisk = "unknown";
      }
    }
  } else if (auto* imaging = tool::Capability<tool::ImageTool>(plan.runTool)) {
    auto d = imaging->ExecuteWithImages(run, plan.runArgs);
    if (d) {
      output = std::move(d->Output);
      images = std::move(d->Images);
    } else {
      err = d.error();
    }
  } else {
    auto d = plan.runTool->Execute(run, plan.runArgs);
    if (d) {
      output = std::move(*d);
    } else {
      err = d.error();
      // A cut-off fan-out still hands back what its finished items answered.
      if (const tool::DetailedResult* partial = tool::DetailedResultOf(err)) output = partial->Output;
    }
  }

  // Whatever a tool printed, the program's own secrets reach neither the
  // model nor an event nor a saved message.
  output = secrets::RedactKnownSecrets(output);
  // The tail is a separate string, so redacting output does not cover it.
  if (execution) execution->OutputTail = secrets::RedactKnownSecrets(execution->OutputTail);

  interceptToolAfter(plan.cctx, output, err, plan);
  if (err) {
    // A blocked result leaves here, before receipts, tool hooks and the observation after the
    // mutation.
    if (auto message = tool::BlockedMessage(err)) {
      toolOutcome o = blockedToolOutcome(plan, *message);
      return o;
    }
  }

  // Done before the reports below, so they all see the same hinted error.
  err = withContractHint(err, plan.runTool, plan.runArgs);
  recordToolReceipts(plan, output, execution, err);
  noteCapabilityInvocation(plan.call.Name, plan.call.Arguments, err);
  notifyToolHooks(plan.cctx, plan.permName, plan.permArgs, output, err);
  observeAfterMutation(plan);
  plan.mutationAfterDone = true;
  if (services_.recoveryGate()) {
    observeRecoveryResult(plan.cctx, plan.evidenceName, plan.evidenceArgs, plan.readOnly, plan.mutates, output, err,
                          false, false, plan.recoveryGen);
  }

  toolOutcome o;
  if (err) {
    // Must run before the argument detail is appended, while output is still what the command
    // left.
    if (silentExitIsAnAnswer(plan.call.Name, plan.call.Arguments, output)) output = std::string(kSilentExitText);
    // Blank arguments ran as an empty object, so they are not the fault.
    if (!text::TrimSpace(plan.call.Arguments).empty() && !validJSON(plan.call.Arguments)) {
      // Trailing line breaks are dropped so the detail starts on the next line: "a\n\n" gives "a",
      // then the detail, then the schema. The view stays valid because the new string is built
      // before output is replaced.
      std::string_view kept = output;
      while (!kept.empty() && (kept.back() == '\n' || kept.back() == '\r')) kept.remove_suffix(1);
      output = fmt::format("{}\n{}\n{}", kept, malformedArgumentsDetail(plan.call.Arguments),
                           plan.tool ? plan.tool->Schema() : "");
    }
    // Redacted again because the error message, argument detail and schema joined after the first
    // pass.
    std::string full = secrets::RedactKnownSecrets(fmt::format("error: {}\n{}", err.Message(), output));
    auto [text, bound, note] = boundToolOutput(full, plan.call.Name, plan.call.ID, plan.call.Arguments, true);
    o.output = std::move(text);
    o.errMsg = secrets::RedactKnownSecrets(firstLine(err.Message()));
    o.bound = bound;
    o.truncMsg = note;
    o.execution = std::move(execution);
    // The full text is kept only when bounding left a note.
    if (!note.empty()) o.rawOutput = std::move(full);
    return o;
  }
  // Reached only by a successful foreground task, and before bounding, so the hook gets the whole
  // answer.
  if (const auto& hooks = settings_.Hooks;
      hooks && plan.call.Name == "task" && !runsInBackground(plan.call.Arguments)) {
    hooks->SubagentStop(plan.cctx, output);
  }
  auto [text, bound, note] = boundToolOutput(output, plan.call.Name, plan.call.ID, plan.call.Arguments, false);
  o.output = std::move(text);
  o.images = std::move(images);
  o.bound = bound;
  o.truncMsg = note;
  o.execution = std::move(execution);
  if (!note.empty()) o.rawOutput = std::move(output);
  return o;
}

}  // namespace qm::agent
