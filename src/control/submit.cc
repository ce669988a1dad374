// Submission entry points: input is normalised and routed through memory
// notes, the remember command, goal commands and the shell escape before it
// reaches the command dispatcher; the reference, recovery and invocation
// turns; and the turns a caller runs on its own task.
#include "control/services/services.h"
#include "control/submission.h"
#include "control/turns/turn_helpers.h"
#include "control/turns/turn_runner.h"
#include "i18n/messages.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::control {
namespace {

// The rest of s after "word" when s is exactly word or word followed by a blank or tab.
std::optional<std::string_view> afterCommandWord(std::string_view s, std::string_view word) {
  // The bare word yields an empty view, not nullopt, so callers can tell "/goal" without arguments
  // from text that is not that command at all.
  if (s == word) return std::string_view();
  // The strict size test keeps the index s[word.size()] in range. The blank or tab it demands
  // there is what stops "/goals x" from matching "/goal".
  if (s.size() > word.size() && s.starts_with(word) && (s[word.size()] == ' ' || s[word.size()] == '\t'))
    return s.substr(word.size());
  return std::nullopt;
}

// The result is a suffix of the same storage, so it stays valid only as long as the caller's text.
// Decoding whole runes lets spaces wider than one byte be skipped too.
std::string_view skipSpace(std::string_view s) {
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    if (!text::IsSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  return s;
}

size_t wordEnd(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto r = text::DecodeRune(s.substr(i));
    if (text::IsSpace(r.rune)) break;
    // A rune of size zero still moves one byte forward, so the loop ends on any input and never
    // returns more than s.size().
    i += r.size == 0 ? 1 : r.size;
  }
  return i;
}

}  // namespace

std::pair<std::string, bool> MemoryQuickAddNote(std::string_view input) {
  auto s = text::TrimSpace(input);
  // Trimming comes first, so a trailing newline does no harm, while "# a\nb" is rejected and goes
  // on as an ordinary message.
  if (s.find('\n') != std::string_view::npos) return {"", false};
  // "# " with nothing behind it was trimmed to "#" and fails here, so a match always carries a
  // non-empty note.
  if (!s.starts_with("# ") && !s.starts_with("#\t")) return {"", false};
  return {text::Trimmed(s.substr(1)), true};
}

// The bool means the command was recognised, not that there is a note: "/remember" alone gives an
// empty string and true, and rememberProjectNote then reports it.
std::pair<std::string, bool> RememberCommandNote(std::string_view input) {
  auto rest = afterCommandWord(text::TrimSpace(input), "/remember");
  if (!rest) return {"", false};
  return {text::Trimmed(*rest), true};
}

// Flags are consumed only up to the first word that is not one; a flag further back stays part of
// the text. The last mode flag wins, so "--deep --simple x" ends with mode 2 and rest "x".
leadingGoalFlags parseLeadingGoalFlags(std::string_view text) {
  leadingGoalFlags out;
  std::string_view s = skipSpace(text);
  while (!s.empty()) {
    size_t end = wordEnd(s);
    std::string word = text::ToLower(s.substr(0, end));
    if (word == "--deep" || word == "--research" || word == "--auto-research") {
      out.researchMode = 1;
    } else if (word == "--simple" || word == "--no-research") {
      out.researchMode = 2;
    } else if (word == "--strict") {
      out.strict = true;
    } else {
      // The rest is cut from the original text, not from the lowered word, so a goal keeps its
      // letter case and inner spacing.
      out.rest = text::Trimmed(s);
      return out;
    }
    s = skipSpace(s.substr(end));
  }
  return out;
}

std::optional<GoalCommand> ParseGoalCommand(std::string_view input) {
  auto rest = afterCommandWord(text::TrimSpace(input), "/goal");
  if (!rest) return std::nullopt;
  auto flags = parseLeadingGoalFlags(text::TrimSpace(*rest));
  GoalCommand g;
  g.Strict = flags.strict;
  g.ResearchMode = flags.researchMode;
  g.DeprecatedBudgetFlag = flags.researchMode != 0;
  // The whole remainder is compared, not its first word: "/goal STOP" clears, while "/goal stop
  // the build" sets a goal with that text. Flags alone leave it empty and ask for the status.
  std::string word = text::ToLower(flags.rest);
  if (word.empty() || word == "status") {
    g.Action = GoalCommandAction::Status;
  } else if (word == "off" || word == "done" || word == "stop" || word == "clear") {
    g.Action = GoalCommandAction::Clear;
  } else if (word == "pause") {
    g.Action = GoalCommandAction::Pause;
  } else if (word == "resume") {
    g.Action = GoalCommandAction::Resume;
  } else {
    g.Action = GoalCommandAction::Set;
    g.Text = flags.rest;
  }
  return g;
}

// Judges by shape only, without asking the dispatcher. "/compactx" counts as a non-turn here even
// though it is later sent as a regular message.
bool isNonTurnHTTPInput(std::string_view input) {
  auto s = text::TrimSpace(input);
  return s.empty() || MemoryQuickAddNote(s).second || RememberCommandNote(s).second || s.starts_with("!") ||
         s.starts_with("/");
}

TurnSubmission::TurnSubmission(submissionViews views, TurnRunner& turns, std::string workspace_root)
    : catalog_(std::move(views.catalog)),
      admission_(std::move(views.admission)),
      verbs_(std::move(views.verbs)),
      goals_(std::move(views.goals)),
      turns_(turns),
      workspaceRoot_(std::move(workspace_root)) {}

void TurnSubmission::SendWithRaw(std::string_view prompt, std::string_view raw) {
  (void)submitMessageTurn(std::string(prompt), std::string(raw), "");
}

TurnAdmission TurnSubmission::submitMessageTurn(std::string prompt, std::string raw_input, std::string display_text) {
  return turns_.admitGuardedTurn(admission_->messageTurn(std::move(prompt), std::move(raw_input), std::move(display_text)),
                                 RunningTurn::refuse, FinishingTurn::parkBehind);
}

void TurnSubmission::SubmitUserTurn(std::string_view display, std::string_view input) {
  admission_->admitUserRefTurn(std::string(input), std::string(display));
}

void TurnSubmission::SubmitVedidaduRecovery(std::string_view display, std::string_view prompt) {
  (void)turns_.admitGuardedTurn(admission_->recoveryTurn(std::string(prompt), std::string(display)), RunningTurn::refuse, FinishingTurn::parkBehind);
}

void TurnSubmission::SubmitInvocationDisplay(std::string_view display, std::string_view input,
                                             const std::vector<InboxInvocationRequest>& invocations) {
  // Without invocations the text takes the full route through Submit, so notes and slash commands
  // in it still work; with them it goes straight to admission.
  if (invocations.empty()) {
    std::string text(input);
    (void)Submit(TurnRequest{.prompt = text, .rawInput = text, .display = std::string(display)});
    return;
  }
  auto fn = admission_->invocationTurn(input, display, invocations);
  if (!fn) {
    notice(fn.error().Message());
    return;
  }
  (void)turns_.admitGuardedTurn(std::move(*fn), RunningTurn::refuse, FinishingTurn::parkBehind);
}

Error TurnSubmission::RunTurn(const Context& ctx, std::string_view text) {
  std::string t(text);
  return admission_->runSynchronous(ctx, admission_->messageTurn(t, t, ""));
}

// An error from the write-authority check is returned before any turn is run.
Error TurnSubmission::Run(const Context& ctx, std::string_view input) {
  if (Error err = admission_->ensureWriteAuthorityReady()) return err;
  return admission_->runPlainTurn(ctx, input);
}

// Each path ends in exactly one notice, which is the only report of the outcome, since nothing is
// returned. An empty note never reaches the memory service.
void TurnSubmission::rememberProjectNote(std::string_view note) {
  if (note.empty()) {
    notice(std::string(i18n::Active().QuickRememberEmpty));
    return;
  }
  auto path = catalog_->memory().RememberProjectNote(note);
  if (!path) {
    notice(msgf(i18n::Active().QuickRememberFailedFmt, path.error().Message()));
    return;
  }
  notice(msgf(i18n::Active().QuickRememberDoneFmt, *path));
}

// The order of the checks matters: notes, goal commands and the shell escape are handled ahead of
// the write gate, so they are not held back by it here. The first match ends the routing.
Submitted TurnSubmission::Submit(TurnRequest req) {
  const bool front = req.origin == TurnRequest::Origin::FrontEnd;
  // Routing looks at this trimmed copy; req.prompt keeps the text as it was sent.
  std::string command = text::Trimmed(req.prompt);
  if (front) {
    // A format only for input that runs as a turn.
    req.format = text::Trimmed(req.format);
    if (!req.format.empty() && isNonTurnHTTPInput(req.prompt)) req.format.clear();
  }
  Submitted none;
  if (auto [note, ok] = MemoryQuickAddNote(command); ok) {
    rememberProjectNote(note);
    return none;
  }
  if (auto [note, ok] = RememberCommandNote(command); ok) {
    rememberProjectNote(note);
    return none;
  }
  // An empty result means the text was no goal command, and routing goes on.
  if (auto goal = applyGoalCommand(command, req.display)) return *goal;
  if (command.starts_with("!")) {
    if (front) {
      notice(std::string(i18n::Active().ShellUnavailableFrontend));
    } else {
      turns_.RunShell(std::string_view(command).substr(1));
    }
    return none;
  }
  // The write-authority gate of the session comes before dispatch.
  if (!admission_->admitWritableInput()) {
    Submitted refused;
    // Tells the caller whether the refused text looked like a message: true for "hello", false for
    // "/compact".
    refused.turn = !isNonTurnHTTPInput(req.prompt);
    refused.admission = TurnAdmission::NotWritable;
    return refused;
  }
  // Input that came over HTTP, edited or not, resolves its references with the scoped resolver.
  req.refs = front ? TurnRequest::RefScope::Scoped : TurnRequest::RefScope::Workspace;
  return submitCommandOrTurnReady(command, req);
}

}  // namespace qm::control
