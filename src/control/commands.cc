// Built-in command dispatch: the slash commands submission answers itself,
// the goal command, manual compaction, /plan-exec and /prometheus;
// everything else goes to the model as a turn.
#include <fmt/format.h>
#include <re2/re2.h>
#include <filesystem>
#include <thread>

#include "agent/agent.h"
#include "command/command.h"
#include "control/controller.h"
#include "control/refs/refs.h"
#include "control/services/services.h"
#include "control/commands/slash.h"
#include "control/submission.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_orchestrator.h"
#include "control/turns/turn_runner.h"
#include "i18n/messages.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::control {
namespace {

// Sorts a submitted line into a command answered on the spot, a session task, or a turn for the
// model. submitCommandOrTurnReady tries the forms in a fixed order, and that order decides who
// gets a line more than one of them could claim. Handled commands return an empty Submitted; the
// others are admitted with the typed command as the words to record and an expanded prompt to run.
// The goal, /plan-exec and /prometheus commands first set the goal state through goals_ and then
// start a turn only if there is a runner.
constexpr std::string_view kGoalTurnPrompt = "Start pursuing the active goal now.";

// "/compact" exactly or followed by a blank: the rest, trimmed.
std::optional<std::string> compactInstructions(std::string_view command) {
  // "/compact keep the tests" gives "keep the tests", and the bare command gives an empty string,
  // which still means compact. "/compacted" matches neither test and falls through to the later
  // checks.
  if (command == "/compact") return std::string();
  if (command.starts_with("/compact ")) return text::Trimmed(command.substr(8));
  return std::nullopt;
}

}  // namespace

std::string renderCustomCommand(std::string_view body, const std::vector<std::string>& args) {
  return command::RenderBody(body, args);
}

void TurnSubmission::notice(std::string text, std::string detail) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::move(text);
  e.Detail = std::move(detail);
  goals_->emit(std::move(e));
}

// Keeps two texts apart: words is what the admission gets as the typed input, while turn holds the
// expanded prompt that runs later. The turn is moved into the callback because the caller's copy
// is gone by then.
Submitted TurnSubmission::admitPromptTurn(std::string words, TurnRequest turn) {
  TurnSubmission* self = this;
  return admission_->admitTurnWith(std::move(words),
                              [self, turn = std::move(turn)](const Context& ctx, store::InFlightTurnMeta& admitted) {
                                return self->admission_->runAdmittedTurn(ctx, turn, admitted);
                              });
}

Submitted TurnSubmission::submitCommandOrTurnReady(std::string_view command, const TurnRequest& req) {
  const auto& m = i18n::Active();
  // These views point into req and are good for this call only. Whatever a task uses later is
  // copied into its lambda.
  const std::string_view raw = req.prompt, display = req.display, pre_edit = req.preEdit, format = req.format;
  // Text and reference turns resolve the references of their line first.
  auto refTurn = [&](std::string_view text, std::string_view line) {
    TurnRequest turn = req;
    turn.prompt = std::string(text);
    turn.rawInput = std::string(text);
    turn.refLine = std::string(line);
    return admission_->admitTurn(std::move(turn));
  };
  auto textTurn = [&](std::string_view text) { return refTurn(text, text); };
  // What a command that is not a turn of the typed text answers.
  const Submitted none;
  // A command's turn of prompt; the typed command is what goes on disk first.
  auto promptRequest = [&](std::string prompt) {
    // A second copy is needed because prompt is moved into the first field and rawInput must hold
    // the same text.
    std::string again = prompt;
    return TurnRequest{.prompt = std::move(prompt),
                       .rawInput = std::move(again),
                       .display = std::string(display),
                       .preEdit = std::string(pre_edit),
                       .format = std::string(format)};
  };
  const std::string typed(raw);
  // The turns and tasks below run while the session holds them alive, and
  // so this component with it.
  TurnSubmission* self = this;

  // Compaction is started as a session task and reports by notice, so the submission returns
  // before it is done.
  if (auto instructions = compactInstructions(command)) {
    verbs_->runSessionTask(
        [self, instructions = *instructions](const Context& ctx) { self->compactAndReport(ctx, instructions); });
    return none;
  }
  // Matches the bare command only; with more words after it the line goes on to the checks below.
  if (command == "/context") {
    auto [text, detail] = verbs_->contextReportText();
    notice(std::move(text), std::move(detail));
    return none;
  }
  // A front end's /new and /clear are done when it is answered: what it
  // sends next finds the new session.
  const RunOn where = req.origin == TurnRequest::Origin::FrontEnd ? RunOn::callerTask : RunOn::sessionTask;
  // This and /clear differ only in what happens to the old session, kept or cleared; both run
  // where the origin of the request decided above.
  if (command == "/new") {
    verbs_->runFreshSession(FreshSession::keepOld, where);
    return none;
  }
  if (command == "/clear") {
    verbs_->runFreshSession(FreshSession::clearOld, where);
    return none;
  }
  if (command.starts_with("/mcp__")) {
    // The prompt is fetched on the turn's task: the server may be slow.
    std::string text(command);
    // The request is admitted with an empty prompt, which the callback fills in once the server
    // has answered.
    return admission_->admitTurnWith(
        typed, [self, text, turn = promptRequest("")](const Context& ctx, store::InFlightTurnMeta& admitted) -> Error {
          auto found = self->catalog_->mcpPrompt(ctx, text);
          if (found.err) return found.err;
          // An unknown prompt ends the turn with a notice and no error, before anything is run for
          // the model.
          if (!found.matched) {
            self->notice(msgf(i18n::Active().UnknownCommandFmt, text));
            return Error();
          }
          TurnRequest run = turn;
          run.prompt = run.rawInput = found.text;
          return self->admission_->runAdmittedTurn(ctx, run, admitted);
        });
  }
  // Code comments and file paths also begin with a slash. They are picked out before the line is
  // split into a command word, or they would end at the bottom with an unknown-command notice.
  if (SlashCodeCommentLine(command)) return textTurn(raw);
  if (!command.starts_with("/")) return textTurn(raw);
  // The rewritten line replaces the prompt here, whereas in the next case the prompt stays as
  // typed and only the line used to resolve references changes.
  if (auto line = FileRefLine(command)) return textTurn(*line);
  if (auto line = SlashPathLineRef(command, workspaceRoot_)) return refTurn(raw, *line);
  if (SlashPathLikeLine(command)) return textTurn(raw);

  auto fields = text::Fields(command);
  std::string_view first = fields.empty() ? std::string_view() : fields[0];
  // The line begins with a slash here, so the first word starts at offset 0 and cutting its length
  // leaves the arguments: "/branch  my idea" gives "my idea".
  std::string rest = text::Trimmed(command.substr(std::min(command.size(), first.size())));
  if (first == "/tree") {
    notice(verbs_->branchTreeText());
    return none;
  }
  if (first == "/branch") {
    // The branch operations announce their own outcome and failure.
    verbs_->branch(rest);
    return none;
  }
  if (first == "/switch") {
    verbs_->switchBranch(rest);
    return none;
  }
  if (first == "/rewind") {
    auto parsed = verbs_->parseRewind(rest);
    // Whatever the parser objected to, the user sees the general usage text and nothing is
    // rewound.
    if (!parsed) {
      notice(std::string(m.RewindUsage));
      return none;
    }
    // The rewind announces its own failure.
    verbs_->rewind(parsed->first, parsed->second);
    return none;
  }
  if (first == "/plan-exec") return applyPlanExec(command, display);
  if (first == "/prometheus") return applyPrometheus(command, display);
  // True means the catalog recognised the command and has dealt with it, so it must not go on to
  // the model.
  if (catalog_->managementNotice(command)) return none;
  if (catalog_->isBuiltinDocsSlash(first)) {
    // Without a question the overview is answered at once and no turn is used. With one, the
    // prompt is built on the turn's task.
    if (rest.empty()) {
      auto overview = catalog_->docs().CommandOverview("en", first);
      notice(overview ? *overview : msgf(m.DocsFailedFmt, overview.error().Message()));
      return none;
    }
    return admission_->admitTurnWith(
        typed, [self, rest, turn = promptRequest("")](const Context& ctx, store::InFlightTurnMeta& admitted) -> Error {
          auto prompt = self->catalog_->docs().CommandPrompt(ctx, rest);
          if (!prompt) return Wrap(prompt.error(), "docs");
          TurnRequest run = turn;
          run.prompt = run.rawInput = *prompt;
          // The context carries the user's own question as the route text, since the prompt that
          // runs is the expanded one.
          return self->admission_->runAdmittedTurn(withRouteText(ctx, std::string(rest)), run, admitted);
        });
  }
  // Comes before the skill lookup, so a custom command wins over a skill of the same name.
  if (auto [rendered, ok] = catalog_->customCommand(command); ok) return admitPromptTurn(typed, promptRequest(std::move(rendered)));
  if (auto inv = catalog_->resolveSkillInvocation(command)) {
    // Such a skill works on the arguments alone, so blank ones are answered with the usage line
    // and no turn is admitted.
    if (inv->skill.RunAs == "subagent") {
      if (text::TrimSpace(inv->args).empty()) {
        notice(msgf(m.SkillUsageFmt, inv->skill.Name));
        return none;
      }
      return admission_->admitSubagentSkillSlash(inv->args, std::string(raw), std::string(display), inv->skill);
    }
    // The skill is rendered now, at submission, unlike the docs and MCP prompts, which are fetched
    // on the task. Its arguments are copied separately to serve as the route text.
    return admission_->admitTurnWith(typed, [self, turn = promptRequest(catalog_->renderSkill(inv->args, inv->skill)),
                                        words = inv->args](const Context& ctx, store::InFlightTurnMeta& admitted) {
      return self->admission_->runAdmittedTurn(withRouteText(ctx, words), turn, admitted);
    });
  }
  // An unknown command is not swallowed: the user is told, and the line is still sent as ordinary
  // text.
  notice(msgf(m.UnknownCommandSentFmt, command));
  return textTurn(raw);
}

// An empty optional means the line is not a goal command and the caller should carry on; an empty
// Submitted means it was handled without a turn.
std::optional<Submitted> TurnSubmission::applyGoalCommand(std::string_view command, std::string_view display) {
  auto g = ParseGoalCommand(command);
  if (!g) return std::nullopt;
  Submitted out;
  const auto& m = i18n::Active();
  // The old flag only earns a notice; the command is still carried out.
  if (g->DeprecatedBudgetFlag) notice(std::string(m.GoalBudgetFlagDeprecated));
  switch (g->Action) {
    case GoalCommandAction::Set:
      goals_->leavePlanMode();
      goals_->setGoal(g->Text, g->ResearchMode);
      goals_->goalStrict(g->Strict);
      // Comes last because it reads the goal back and starts nothing unless the goal is active.
      out = startGoalCommandTurn(command, display);
      break;
    case GoalCommandAction::Clear:
      // Clearing is done by setting an empty goal.
      goals_->setGoal("", 0);
      notice(std::string(m.GoalCleared));
      break;
    case GoalCommandAction::Pause:
      // A successful pause says nothing here; only a pause with no running goal is answered.
      // Resume below works the same way.
      if (!goals_->pauseGoal()) notice(std::string(m.GoalNotRunning));
      break;
    case GoalCommandAction::Resume:
      if (!goals_->resumeGoal()) notice(std::string(m.GoalNotPaused));
      break;
    case GoalCommandAction::Status: {
      std::string goal = goals_->goalText();
      // A goal of blanks counts as none, so no runtime figures are shown for it.
      if (text::TrimSpace(goal).empty()) {
        notice(std::string(m.GoalEmpty));
        break;
      }
      auto v = goals_->goalRuntime();
      notice(msgf(m.GoalCurrentFmt, goal));
      notice(msgf(m.GoalRuntimeFmt, v.TurnsUsed, v.RequestsUsed, v.TokensUsed, GoalWorkDurationText(v.WorkDurationMs)));
      if (!v.LastReason.empty()) notice(std::string(m.GoalRuntimeLastReason), v.LastReason);
      if (!v.StopCause.empty()) notice(msgf(m.GoalPausedFmt, v.StopCause));
      break;
    }
  }
  return out;
}

Submitted TurnSubmission::startGoalCommandTurn(std::string_view command, std::string_view display) {
  // Two checks can end this without a turn: a goal that is not active gives no notice either,
  // while a missing runner still lets the user see that the goal was set.
  if (!goals_->goalActive()) return {};
  notice(fmt::format(fmt::runtime(i18n::Active().GoalSetFmt), ShortGoalForNotice(goals_->goalText())));
  if (!admission_->hasRunner()) return {};
  return admitPromptTurn(std::string(command), {.prompt = std::string(kGoalTurnPrompt),
                                                .rawInput = std::string(kGoalTurnPrompt),
                                                .display = std::string(display)});
}

void TurnSubmission::compactAndReport(const Context& ctx, std::string_view instructions) {
  Error err = verbs_->compact(ctx, instructions);
  if (err) {
    // A declined compaction means there was nothing worth compacting, so it is worded differently
    // from a failure and gives the reason.
    if (Is(err, agent::kCheckpointRejected)) {
      notice(msgf(i18n::Active().CompactNothingFmt, agent::CompactionDeclineReason(err)));
      return;
    }
    notice(msgf(i18n::Active().CompactFailedFmt, err.Message()));
    return;
  }
  notice(std::string(i18n::Active().CompactDone));
  // The compaction has already taken place, so a failed save is logged and not reported as a
  // failed command.
  if (Error save = verbs_->snapshotRewrite(); save) log::Warn("controller: snapshot after compact", {{"err", save}});
}

Submitted TurnSubmission::applyPlanExec(std::string_view command, std::string_view display) {
  std::vector<evidence::TodoItem> todos = goals_->todos();
  if (todos.empty()) {
    notice(std::string(i18n::Active().PlanExecNoTodos));
    return {};
  }
  bool strict = false;
  // The flag may stand anywhere among the words but must match exactly.
  for (auto f : text::Fields(command)) strict |= f == "--strict";
  size_t completed = 0;
  for (const auto& t : todos) completed += t.Status == "completed";
  std::vector<std::string> modules = catalog_->projectModules();

  std::string prompt = "You are the execution conductor. Route each step to the right sub-agent by module.\n\n";
  // Without detected modules the section is left out; the routing rules further down are sent
  // either way.
  if (!modules.empty()) {
    prompt += "## Project modules detected\n\n";
    for (const auto& m : modules) prompt += "- " + m + "/\n";
    prompt += "\n\nRoute steps to the module they belong to. Steps in different modules can run in parallel.\n\n";
  }
  prompt += "## Plan steps\n\n";
  // A finished step reads "- [x] Add parser (completed)", and one with no status is shown as
  // pending. Finished steps stay in the list to give context.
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
  // With 2 of 5 steps done this adds "2/5 steps are already completed" and points the model at the
  // remaining 3.
  if (completed > 0)
    prompt += fmt::format("\nNote: {}/{} steps are already completed. Focus on the remaining {} steps.\n", completed,
                          todos.size(), todos.size() - completed);
  if (!modules.empty()) notice(msgf(i18n::Active().PlanExecModulesFmt, modules.size(), text::Join(modules, ", ")));
  // The goal is set before the runner check, so it remains in place even when no turn can start.
  // It is named after the first step in the list.
  goals_->leavePlanMode();
  goals_->setGoal("execute plan: " + ShortGoalForNotice(todos[0].Content), 0);
  goals_->goalStrict(strict);
  notice(msgf(i18n::Active().PlanExecDispatchFmt, todos.size(), strict));
  if (!admission_->hasRunner()) return {};
  return admitPromptTurn(std::string(command), {.prompt = prompt, .rawInput = prompt, .display = std::string(display)});
}

// Starts a planning interview: the task goes into a fixed prompt and a goal is set for it. The
// caller has already matched the first word, so cutting its length leaves the task.
Submitted TurnSubmission::applyPrometheus(std::string_view command, std::string_view display) {
  std::string_view task =
      text::TrimSpace(command.substr(std::min(command.size(), std::string_view("/prometheus").size())));
  // The flag on its own is no task, so it gets the usage text as well.
  if (task.empty() || task == "--strict") {
    notice(std::string(i18n::Active().PrometheusUsage));
    return {};
  }
  bool strict = false;
  // The flag counts only in front, and its 9 characters include the blank: "--strict add login"
  // leaves "add login". Further in, it stays part of the task text.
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
  // As with /plan-exec, plan mode is left and the goal set before the runner is checked, so both
  // take effect even if no turn follows.
  goals_->leavePlanMode();
  goals_->setGoal("plan: " + ShortGoalForNotice(task), 0);
  goals_->goalStrict(strict);
  notice(std::string(i18n::Active().PrometheusStarted));
  if (!admission_->hasRunner()) return {};
  return admitPromptTurn(std::string(command), {.prompt = prompt, .rawInput = prompt, .display = std::string(display)});
}

}  // namespace qm::control
