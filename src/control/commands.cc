// Built-in command dispatch: the slash commands the controller answers
// itself, the goal command, manual compaction, /plan-exec and /prometheus;
// everything else goes to the model as a turn.
#include <fmt/format.h>
#include <re2/re2.h>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "command/command.h"
#include "control/controller.h"
#include "control/turn_helpers.h"
#include "control/turn_orchestrator.h"
#include "i18n/messages.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::control {
namespace {

constexpr std::string_view kGoalTurnPrompt = "Start pursuing the active goal now.";

// "/compact" exactly or followed by a blank: the rest, trimmed.
std::optional<std::string> compactInstructions(std::string_view command) {
  if (command == "/compact") return std::string();
  if (command.starts_with("/compact ")) return text::Trimmed(command.substr(8));
  return std::nullopt;
}

}  // namespace

std::string renderCustomCommand(std::string_view body, const std::vector<std::string>& args) {
  return command::RenderBody(body, args);
}

void Controller::notice(std::string text, std::string detail) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  emit(std::move(e));
}

TurnFunc Controller::promptTurn(std::string prompt, std::string raw, std::string display, std::string pre_edit,
                                std::string format) {
  std::weak_ptr<Controller> weak = shared_from_this();
  return [weak, prompt = std::move(prompt), raw = std::move(raw), display = std::move(display),
          pre_edit = std::move(pre_edit), format = std::move(format)](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    turnOrchestrator o(*c);
    if (!pre_edit.empty()) return o.runEditedGoalLoopWithImageRefsRawDisplay(ctx, prompt, raw, "", display, pre_edit);
    Context turn_ctx = format.empty() ? ctx : agent::WithResponseFormat(ctx, format);
    return o.runTurnLoopWithImageRefsRawDisplay(turn_ctx, prompt, raw, "", display);
  };
}

void Controller::admitPromptTurn(std::string prompt, std::string raw, std::string display, std::string pre_edit,
                                 std::string format) {
  (void)turns_.admitGuardedTurn(
      promptTurn(std::move(prompt), std::move(raw), std::move(display), std::move(pre_edit), std::move(format)), false,
      true);
}

void Controller::submitCommandOrTurnReady(std::string_view command, std::string_view raw, std::string_view display,
                                          bool scoped, std::string_view pre_edit, std::string_view format) {
  const auto& m = i18n::Active();
  // Text and reference turns resolve the references of their line first.
  auto refTurn = [&](std::string_view text, std::string_view line) {
    (void)admitRefTurn(std::string(text), std::string(line), std::string(display), std::string(pre_edit),
                       std::string(format), scoped && text::TrimSpace(pre_edit).empty());
  };
  auto textTurn = [&](std::string_view text) { refTurn(text, text); };
  auto promptTurnOf = [&](std::string prompt) {
    return promptTurn(prompt, prompt, std::string(display), std::string(pre_edit), std::string(format));
  };
  std::weak_ptr<Controller> weak = shared_from_this();

  if (auto instructions = compactInstructions(command)) {
    sessionTasks_.Go([weak, instructions = *instructions](const Context& ctx) {
      if (auto c = weak.lock()) c->compactAndReport(ctx, instructions);
    });
    return;
  }
  if (command == "/context") {
    auto [text, detail] = ContextReportText();
    notice(std::move(text), std::move(detail));
    return;
  }
  if (command == "/new") {
    runSessionVerb([](Controller& c) { return c.NewSession(); }, std::string(m.NewSessionDone),
                   std::string(m.NewSessionFailedFmt));
    return;
  }
  if (command == "/clear") {
    runSessionVerb([](Controller& c) { return c.ClearSession(); }, std::string(m.ClearContextDone),
                   std::string(m.ClearContextFailedFmt));
    return;
  }
  if (command.starts_with("/mcp__")) {
    // The prompt is fetched on the turn's task: the server may be slow.
    std::string text(command);
    std::string disp(display), edit(pre_edit), fmtName(format);
    (void)turns_.admitGuardedTurn(
        [weak, text, disp, edit, fmtName](const Context& ctx) -> Error {
          auto c = weak.lock();
          if (!c) return Error();
          auto found = c->MCPPrompt(ctx, text);
          if (found.err) return found.err;
          if (!found.matched) {
            c->notice(msgf(i18n::Active().UnknownCommandFmt, text));
            return Error();
          }
          return c->promptTurn(found.text, found.text, disp, edit, fmtName)(ctx);
        },
        false, true);
    return;
  }
  if (SlashCodeCommentLine(command)) return textTurn(raw);
  if (!command.starts_with("/")) return textTurn(raw);
  if (auto line = FileRefLine(command)) return textTurn(*line);
  if (auto line = SlashPathLineRef(command, workspaceRoot_)) return refTurn(raw, *line);
  if (SlashPathLikeLine(command)) return textTurn(raw);

  auto fields = text::Fields(command);
  std::string_view first = fields.empty() ? std::string_view() : fields[0];
  std::string rest = text::Trimmed(command.substr(std::min(command.size(), first.size())));
  if (first == "/tree") {
    notice(BranchTreeText());
    return;
  }
  if (first == "/branch") {
    // The branch operations announce their own outcome and failure.
    (void)Branch(rest);
    return;
  }
  if (first == "/switch") {
    (void)SwitchBranch(rest);
    return;
  }
  if (first == "/rewind") {
    std::vector<Checkpoint> cps;
    for (const auto& cp : Checkpoints()) cps.push_back({cp.Turn, cp.Prompt});
    auto parsed = parseRewind(rest, cps);
    if (!parsed) {
      notice(std::string(m.RewindUsage));
      return;
    }
    // The rewind announces its own failure.
    (void)Rewind(parsed->first, parsed->second);
    return;
  }
  if (first == "/plan-exec") return applyPlanExec(command, display);
  if (first == "/prometheus") return applyPrometheus(command, display);
  if (managementNotice(command)) return;
  if (IsBuiltinDocsSlash(first, customCommandList(), slashSkillList())) {
    if (rest.empty()) {
      auto overview = services_.Docs->CommandOverview("en", first);
      notice(overview ? *overview : msgf(m.DocsFailedFmt, overview.error().Message()));
      return;
    }
    std::string disp(display), edit(pre_edit), fmtName(format);
    (void)turns_.admitGuardedTurn(
        [weak, rest, disp, edit, fmtName](const Context& ctx) -> Error {
          auto c = weak.lock();
          if (!c) return Error();
          auto prompt = c->services_.Docs->CommandPrompt(ctx, rest);
          if (!prompt) return Wrap(prompt.error(), "docs");
          return c->promptTurn(*prompt, *prompt, disp, edit, fmtName)(withRouteText(ctx, std::string(rest)));
        },
        false, true);
    return;
  }
  if (auto [rendered, ok] = CustomCommand(command); ok) {
    (void)turns_.admitGuardedTurn(promptTurnOf(std::move(rendered)), false, true);
    return;
  }
  if (auto inv = resolveSkillInvocation(command)) {
    if (inv->skill.RunAs == "subagent") {
      if (text::TrimSpace(inv->args).empty()) {
        notice(msgf(m.SkillUsageFmt, inv->skill.Name));
      } else {
        turnOrchestrator::admitSubagentSkillSlash(*this, inv->args, std::string(raw), std::string(display),
                                                  inv->skill);
      }
      return;
    }
    TurnFunc run = promptTurnOf(renderSkill(inv->args, inv->skill));
    (void)turns_.admitGuardedTurn(
        [run = std::move(run), words = inv->args](const Context& ctx) { return run(withRouteText(ctx, words)); },
        false, true);
    return;
  }
  notice(msgf(m.UnknownCommandSentFmt, command));
  textTurn(raw);
}

bool Controller::applyGoalCommand(std::string_view command, std::string_view display) {
  auto g = ParseGoalCommand(command);
  if (!g) return false;
  const auto& m = i18n::Active();
  if (g->DeprecatedBudgetFlag) notice(std::string(m.GoalBudgetFlagDeprecated));
  switch (g->Action) {
    case GoalCommandAction::Set:
      applyPlanMode(false);
      SetGoalWithResearchMode(g->Text, g->ResearchMode);
      GoalStrict(g->Strict);
      startGoalCommandTurn(display);
      break;
    case GoalCommandAction::Clear:
      SetGoalWithResearchMode("", 0);
      notice(std::string(m.GoalCleared));
      break;
    case GoalCommandAction::Pause:
      if (!PauseGoal()) notice(std::string(m.GoalNotRunning));
      break;
    case GoalCommandAction::Resume:
      if (!ResumeGoal()) notice(std::string(m.GoalNotPaused));
      break;
    case GoalCommandAction::Status: {
      std::string goal = Goal();
      if (text::TrimSpace(goal).empty()) {
        notice(std::string(m.GoalEmpty));
        break;
      }
      auto v = GoalRuntime();
      notice(msgf(m.GoalCurrentFmt, goal));
      notice(msgf(m.GoalRuntimeFmt, v.TurnsUsed, v.RequestsUsed, v.TokensUsed, GoalWorkDurationText(v.WorkDurationMs)));
      if (!v.LastReason.empty()) notice(std::string(m.GoalRuntimeLastReason), v.LastReason);
      if (!v.StopCause.empty()) notice(msgf(m.GoalPausedFmt, v.StopCause));
      break;
    }
  }
  return true;
}

void Controller::startGoalCommandTurn(std::string_view display) {
  if (!goal_.active()) return;
  notice(fmt::format(fmt::runtime(i18n::Active().GoalSetFmt), ShortGoalForNotice(Goal())));
  if (!runner_) return;
  admitPromptTurn(std::string(kGoalTurnPrompt), std::string(kGoalTurnPrompt), std::string(display), "", "");
}

void Controller::compactAndReport(const Context& ctx, std::string_view instructions) {
  Error err = Compact(ctx, instructions);
  if (err) {
    if (Is(err, agent::kCheckpointRejected)) {
      notice(msgf(i18n::Active().CompactNothingFmt, agent::CompactionDeclineReason(err)));
      return;
    }
    notice(msgf(i18n::Active().CompactFailedFmt, err.Message()));
    return;
  }
  notice(std::string(i18n::Active().CompactDone));
  if (Error save = SnapshotRewrite(); save) log::Warn("controller: snapshot after compact", {{"err", save}});
}

void Controller::applyPlanExec(std::string_view command, std::string_view display) {
  std::vector<evidence::TodoItem> todos =
      executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
  if (todos.empty()) {
    notice(std::string(i18n::Active().PlanExecNoTodos));
    return;
  }
  bool strict = false;
  for (auto f : text::Fields(command)) strict |= f == "--strict";
  size_t completed = 0;
  for (const auto& t : todos) completed += t.Status == "completed";
  std::vector<std::string> modules = services_.Modules->Detect();

  std::string prompt = "You are the execution conductor. Route each step to the right sub-agent by module.\n\n";
  if (!modules.empty()) {
    prompt += "## Project modules detected\n\n";
    for (const auto& m : modules) prompt += "- " + m + "/\n";
    prompt += "\n\nRoute steps to the module they belong to. Steps in different modules can run in parallel.\n\n";
  }
  prompt += "## Plan steps\n\n";
  for (const auto& t : todos)
    prompt += fmt::format("- [{}] {} ({})\n", t.Status == "completed" ? "x" : " ", t.Content,
                          t.Status.empty() ? "pending" : t.Status);
  prompt +=
      "\n## Routing rules\n"
      "1. Group steps by MODULE — same module = serial, different modules = parallel batches\n"
      "2. Research/exploration across modules = use parallel_tasks\n"
      "3. Dispatch each batch via parallel_tasks — each sub-agent gets one module’s context\n"
      "4. Verify each batch before the next\n"
      "5. Failures: fix before moving on\n"
      "\nGoal: each sub-agent focuses on one module and does not carry irrelevant context.\n";
  if (completed > 0)
    prompt += fmt::format("\nNote: {}/{} steps are already completed. Focus on the remaining {} steps.\n", completed,
                          todos.size(), todos.size() - completed);
  if (!modules.empty()) notice(msgf(i18n::Active().PlanExecModulesFmt, modules.size(), text::Join(modules, ", ")));
  applyPlanMode(false);
  SetGoalWithResearchMode("execute plan: " + ShortGoalForNotice(todos[0].Content), 0);
  GoalStrict(strict);
  notice(msgf(i18n::Active().PlanExecDispatchFmt, todos.size(), strict));
  if (runner_) admitPromptTurn(prompt, prompt, std::string(display), "", "");
}

void Controller::applyPrometheus(std::string_view command, std::string_view display) {
  std::string_view task =
      text::TrimSpace(command.substr(std::min(command.size(), std::string_view("/prometheus").size())));
  if (task.empty() || task == "--strict") {
    notice(std::string(i18n::Active().PrometheusUsage));
    return;
  }
  bool strict = false;
  if (task.starts_with("--strict ")) {
    strict = true;
    task.remove_prefix(9);
  }
  std::string prompt =
      "You are Prometheus, a strategic planner. Interview the user one question at a time. Cover: scope, modules, "
      "files, constraints, tests. When ready, output a numbered plan with each step tagged by module. End by calling "
      "update_goal with status complete. Do not implement.\n\nFor independent research directions, use "
      "parallel_tasks before planning.\n\n## User request\n\n" +
      std::string(task) + "\n\nBegin the interview by asking your first clarifying question.";
  applyPlanMode(false);
  SetGoalWithResearchMode("plan: " + ShortGoalForNotice(task), 0);
  GoalStrict(strict);
  notice(std::string(i18n::Active().PrometheusStarted));
  if (runner_) admitPromptTurn(prompt, prompt, std::string(display), "", "");
}

}  // namespace qm::control
