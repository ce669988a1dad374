// Built-in command dispatch: the slash commands the controller answers
// itself, the goal command, manual compaction, /plan-exec and /prometheus;
// everything else goes to the model as a turn.
#include <filesystem>
#include <re2/re2.h>
#include <thread>

#include "agent/agent.h"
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
  static const RE2 pattern(R"(\$(\$|ARGUMENTS|[0-9]+))");
  std::string out;
  re2::StringPiece input(body.data(), body.size());
  re2::StringPiece match[2];
  size_t pos = 0;
  while (pos <= body.size() &&
         pattern.Match(input, pos, body.size(), RE2::UNANCHORED, match, 2)) {
    size_t start = static_cast<size_t>(match[0].data() - body.data());
    out.append(body.substr(pos, start - pos));
    std::string_view what(match[1].data(), match[1].size());
    if (what == "$") {
      out += '$';
    } else if (what == "ARGUMENTS") {
      out += text::Join(args, " ");
    } else {
      size_t n = 0;
      bool small = what.size() < 9;
      for (char c : what) n = n * 10 + static_cast<size_t>(c - '0');
      if (small && n >= 1 && n <= args.size()) out += args[n - 1];
    }
    pos = start + match[0].size();
  }
  if (pos < body.size()) out.append(body.substr(pos));
  return out;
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
  (void)admitGuardedTurn(promptTurn(std::move(prompt), std::move(raw), std::move(display), std::move(pre_edit),
                                    std::move(format)),
                         false, true);
}

void Controller::submitCommandOrTurnReady(std::string_view command, std::string_view raw, std::string_view display,
                                          bool scoped, std::string_view pre_edit, std::string_view format) {
  auto services = turnServices();
  // Text and reference turns resolve the references of their line first.
  auto refTurn = [&](std::string_view text, std::string_view line) {
    (void)admitRefTurn(std::string(text), std::string(line), std::string(display), std::string(pre_edit),
                       std::string(format), scoped && text::TrimSpace(pre_edit).empty());
  };
  auto textTurn = [&](std::string_view text) { refTurn(text, text); };
  std::weak_ptr<Controller> weak = shared_from_this();

  if (auto instructions = compactInstructions(command)) {
    std::thread([weak, instructions = *instructions] {
      if (auto c = weak.lock()) c->compactAndReport(instructions);
    }).detach();
    return;
  }
  if (command == "/context") {
    if (services.contextReport) {
      auto [text, detail] = services.contextReport();
      notice(std::move(text), std::move(detail));
    } else {
      notice("context report unavailable");
    }
    return;
  }
  if (command == "/new" || command == "/clear") {
    bool fresh = command == "/new";
    auto op = fresh ? services.newSession : services.clearSession;
    std::thread([weak, op, fresh] {
      auto c = weak.lock();
      if (!c) return;
      Error err = op ? op() : Error::New("session operations are unavailable");
      if (fresh) c->notice(err ? "new session failed: " + err.Message() : "new session");
      else c->notice(err ? "clear context failed: " + err.Message() : "context cleared");
    }).detach();
    return;
  }
  if (command.starts_with("/mcp__")) {
    notice("unknown command: " + std::string(command));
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
    notice(services.branchTreeText ? services.branchTreeText() : "branch unavailable");
    return;
  }
  if (first == "/branch" || first == "/switch") {
    auto op = first == "/branch" ? services.branch : services.switchBranch;
    Error err = op ? op(rest) : Error::New("branch unavailable");
    if (err) notice(err.Message());
    return;
  }
  if (first == "/rewind") {
    std::vector<Checkpoint> cps;
    if (services.checkpoints)
      for (auto& [turn, prompt] : services.checkpoints()) cps.push_back({turn, prompt});
    auto parsed = parseRewind(rest, cps);
    if (!parsed) {
      notice("usage: /rewind [turn] [code|conversation|both]");
      return;
    }
    Error err = services.rewind ? services.rewind(parsed->first, static_cast<int>(parsed->second))
                                : Error::New("rewind unavailable");
    if (err) notice(err.Message());
    return;
  }
  if (first == "/plan-exec") return applyPlanExec(command, display);
  if (first == "/prometheus") return applyPrometheus(command, display);
  if (services.managementNotice && services.managementNotice(command)) return;
  if (services.customCommands) {
    std::string name(first.substr(1));
    for (const auto& [cmd_name, body] : services.customCommands()) {
      if (cmd_name != name) continue;
      std::vector<std::string> args(fields.begin() + 1, fields.end());
      std::string rendered = renderCustomCommand(body, args);
      admitPromptTurn(rendered, rendered, std::string(display), "", "");
      return;
    }
  }
  notice("unknown command: " + std::string(command) + " — sent as a regular message");
  textTurn(raw);
}

bool Controller::applyGoalCommand(std::string_view command, std::string_view display) {
  auto g = ParseGoalCommand(command);
  if (!g) return false;
  if (g->DeprecatedBudgetFlag)
    notice("This /goal budget flag is deprecated and no longer changes the execution limit; Goal now runs "
           "continuously by default.");
  switch (g->Action) {
    case GoalCommandAction::Set:
      applyPlanMode(false);
      SetGoalWithResearchMode(g->Text, g->ResearchMode);
      GoalStrict(g->Strict);
      startGoalCommandTurn(display);
      break;
    case GoalCommandAction::Clear:
      SetGoalWithResearchMode("", 0);
      notice("goal cleared");
      break;
    case GoalCommandAction::Pause:
      if (!PauseGoal()) notice("no running goal to pause");
      break;
    case GoalCommandAction::Resume:
      if (!ResumeGoal()) notice("no paused or blocked goal to resume");
      break;
    case GoalCommandAction::Status: {
      std::string goal = Goal();
      if (text::TrimSpace(goal).empty()) {
        notice("goal: none — set one with /goal <objective>");
        break;
      }
      auto v = GoalRuntime();
      notice("goal: " + goal);
      notice(fmt::format("runtime: turns {} · requests {} · tokens {} · work time {}", v.TurnsUsed, v.RequestsUsed,
                         v.TokensUsed, GoalWorkDurationText(v.WorkDurationMs)));
      if (!v.LastReason.empty()) notice("last reason", v.LastReason);
      if (!v.StopCause.empty()) notice(fmt::format("goal is paused ({}) — use /goal resume to continue", v.StopCause));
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

void Controller::compactAndReport(std::string_view instructions) {
  auto services = turnServices();
  Error err = services.compact ? services.compact(Background(), instructions) : Error::New("compaction unavailable");
  if (err) {
    if (services.compactionDeclineReason) {
      if (auto reason = services.compactionDeclineReason(err)) {
        notice("nothing to compact — " + *reason);
        return;
      }
    }
    notice("compaction failed: " + err.Message());
    return;
  }
  notice("compacted");
  if (services.snapshotRewrite) {
    if (Error save = services.snapshotRewrite(); save) log::Warn("controller: snapshot after compact", {{"err", save}});
  }
}

void Controller::applyPlanExec(std::string_view command, std::string_view display) {
  std::vector<evidence::TodoItem> todos = executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
  if (todos.empty()) {
    notice("no active plan with todos to execute");
    return;
  }
  bool strict = false;
  for (auto f : text::Fields(command)) strict |= f == "--strict";
  size_t completed = 0;
  for (const auto& t : todos) completed += t.Status == "completed";
  auto services = turnServices();
  std::vector<std::string> modules = services.detectProjectModules ? services.detectProjectModules()
                                                                   : std::vector<std::string>{};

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
  if (!modules.empty())
    notice(fmt::format("plan-exec: detected {} modules — {}", modules.size(), text::Join(modules, ", ")));
  applyPlanMode(false);
  SetGoalWithResearchMode("execute plan: " + ShortGoalForNotice(todos[0].Content), 0);
  GoalStrict(strict);
  notice(fmt::format("plan-exec: dispatching {} plan steps (strict={})", todos.size(), strict));
  if (runner_) admitPromptTurn(prompt, prompt, std::string(display), "", "");
}

void Controller::applyPrometheus(std::string_view command, std::string_view display) {
  std::string_view task = text::TrimSpace(command.substr(std::min(command.size(), std::string_view("/prometheus").size())));
  if (task.empty() || task == "--strict") {
    notice("usage: /prometheus <your task description>");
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
  notice("prometheus: starting planning interview");
  if (runner_) admitPromptTurn(prompt, prompt, std::string(display), "", "");
}

}  // namespace qm::control
