// The shell escape: "!<command>" runs the user's own command in the
// workspace as an admitted turn, shown like a bash tool call.
#include <chrono>

#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "i18n/messages.h"
#include "json/encode.h"
#include "sandbox/resolve.h"
#include "shellrun/foreground.h"
#include "text/duration.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

// Turns a typed command line into one turn whose events look like a tool call. RunShell trims the
// text, answers an empty command with a usage notice, and otherwise hands runShellTask to the turn
// gate. That task emits a dispatch event, progress events while the command runs, and one result
// event, tied together by a single call ID. The small helpers make the ID, the preview, the JSON
// arguments and the risk label from plain strings.
std::shared_ptr<event::ShellExecution> toEventExecution(const tool::ShellExecution& d) {
  return std::make_shared<event::ShellExecution>(d);
}

}  // namespace

// Line breaks become spaces first, so the preview stays on one line: "ls\npwd" gives "ls pwd". Up
// to 48 code points are returned whole; a longer text is cut to 48 and gets the ellipsis as a
// 49th.
std::string shellCommandPreview(std::string_view command) {
  std::string one;
  one.reserve(command.size());
  for (char c : command) one += (c == '\n' || c == '\r') ? ' ' : c;
  auto trimmed = text::TrimSpace(one);
  if (text::RuneCount(trimmed) <= 48) return std::string(trimmed);
  return firstCodePoints(trimmed, 48) + "…";
}

std::string shellToolCallID(std::string_view command) { return "shell-" + firstCodePoints(command, 32); }

std::string shellArgumentsJSON(std::string_view command) {
  // The shared encoder: Go-style quoting would write \a and \x1b, which JSON lacks.
  return "{\"command\":" + json::Quote(command) + "}";
}

// What the command may have changed, judged from how it ended. A launch failure never ran it,
// while a failure in a later phase, a cancel or a timeout may have stopped it halfway. An unknown
// state falls through to "none".
std::string shellMutationRisk(std::string_view state, std::string_view failure_phase) {
  if (state == "completed") return "none";
  if (state == "failed") return failure_phase == "launch" ? "not_started" : "may_be_partial";
  if (state == "not_run") return "not_started";
  if (state == "cancelled" || state == "timed_out") return "may_be_partial";
  return "none";
}

void TurnRunner::RunShell(std::string_view command) {
  // A trimmed string of its own goes into the turn's closure, as the view passed in may not
  // outlive this call.
  auto trimmed = text::Trimmed(command);
  if (trimmed.empty()) {
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = std::string(i18n::Active().ShellUsage);
    taskHost_->emit(std::move(e));
    return;
  }
  // The turn task holds the session, and so this runner, while it runs.
  (void)admitGuardedTurn([this, trimmed](const Context& ctx) { return runShellTask(ctx, trimmed); }, RunningTurn::refuse, FinishingTurn::parkBehind);
}

Error TurnRunner::runShellTask(const Context& ctx, std::string command) {
  const auto& msgs = i18n::Active();
  sandbox::Shell shell = shell_.Path.empty() ? sandbox::ResolveShell("", "") : shell_;
  std::string id = shellToolCallID(command);
  std::string preview = shellCommandPreview(command);
  tool::ShellExecution desc = shellrun::DescriptorFromShell(shell.Kind, shell.Path);

  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool.ID = id;
  dispatch.Tool.Name = "bash";
  dispatch.Tool.Args = shellArgumentsJSON(command);
  {
    // A copy, so that "running" does not stay in desc, which the final record starts from.
    auto running = desc;
    running.State = "running";
    dispatch.Tool.Execution = toEventExecution(running);
  }
  taskHost_->emit(std::move(dispatch));

  auto started = std::chrono::steady_clock::now();
  shellrun::ForegroundRequest req;
  req.Argv = shell.argv(command);
  req.Dir = workspaceRoot_;
  req.Timeout = shellTimeout_;
  req.WaitDelay = std::chrono::seconds(5);
  req.CommandPreview = preview;
  req.ShellKind = shell.Kind == sandbox::ShellKind::PowerShell ? "powershell" : "bash";
  req.ShellPath = shell.Path;
  req.Source = "user_shell";
  req.Track = true;
  // Carries the dispatch's ID, so that each piece of output can be matched to its call.
  req.OnProgress = [this, id](std::string_view piece) {
    event::Event p;
    p.Kind = event::Kind::kToolProgress;
    p.Tool.ID = id;
    p.Tool.Output = std::string(piece);
    taskHost_->emit(std::move(p));
  };
  auto res = shellrun::RunForeground(ctx, std::move(req));
  int64_t elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

  auto done = desc;
  done.State = res.State;
  done.FailurePhase = res.FailurePhase;
  done.OutputTail = res.OutputTail;
  done.DurationMs = elapsed;
  done.Verification = "not_verification";
  if (res.ExitCode) done.ExitCode = *res.ExitCode;
  done.MutationRisk = shellMutationRisk(res.State, res.FailurePhase);

  std::string err_text;
  // A completed command leaves the text empty. A cancel or timeout has its own wording and does
  // not use res.Err.
  if ((res.State == "failed" || res.State == "not_run") && res.Err) {
    err_text = fmt::format(fmt::runtime(msgs.ShellFailedFmt), res.Err.Message());
  } else if (res.State == "cancelled") {
    err_text = std::string(msgs.ShellCancelled);
  } else if (res.State == "timed_out") {
    err_text = fmt::format(fmt::runtime(msgs.ShellTimedOutFmt), text::FormatDuration(shellTimeout_));
  }

  event::Event result;
  result.Kind = event::Kind::kToolResult;
  result.Tool.ID = id;
  result.Tool.Name = "bash";
  result.Tool.Output = std::move(res.Output);
  result.Tool.Err = std::move(err_text);
  result.Tool.DurationMs = elapsed;
  result.Tool.Execution = toEventExecution(done);
  taskHost_->emit(std::move(result));
  // A failed command is reported in its result; the turn itself succeeded.
  return Error();
}

}  // namespace qm::control
