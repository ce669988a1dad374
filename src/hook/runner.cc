/*
 * Runs the user's hooks for each event and turns their outcomes into notices and an answer for the
 * caller. An event method first reports untrusted hooks, then takes a snapshot of the hook list,
 * fills a payload and passes both to Run; handle() then sends the notices and extracts the block
 * reason. The mutex guards the list pointer, session ID, remembered outcome texts and untrusted
 * hooks. A published list is not changed, only replaced by a new one, so an event under way
 * finishes with the list it started with. Neither hooks nor the notice callback run while the
 * mutex is held.
 */
#include "hook/runner.h"

#include <mutex>

#include "text/strings.h"

namespace qm::hook {

namespace {

// The NUL between the parts keeps them apart: "ab" then "c" gives another key than "a" then "bc".
// Hooks that agree in scope, event, source and command share one key, even if their other fields
// differ.
std::string hookIdentity(const ResolvedHook& h) {
  std::string id = h.Scope;
  for (const std::string* part : {&h.Event, &h.Source, &h.Command}) {
    id.push_back('\0');
    id += *part;
  }
  return id;
}

// Cancellation and a passed deadline both count as an interruption; an empty error does not.
bool isInterruption(const Error& err) { return err && (Is(err, kCanceled) || Is(err, kDeadlineExceeded)); }

// Puts text on one line: "a\nb" becomes "a · b". The escapes are the UTF-8 bytes of the middle
// dot.
std::string replaceLineFeeds(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n')
      out += " \xC2\xB7 ";
    else
      out += c;
  }
  return out;
}

// A value of blanks alone counts as missing. The fallback is returned as it stands, untrimmed.
std::string firstTrimmed(std::string_view given, std::string_view fallback) {
  const std::string_view t = text::TrimSpace(given);
  return std::string(t.empty() ? fallback : t);
}

}  // namespace

Notice DescribeOutcome(const Outcome& o) {
  const ResolvedHook& h = o.Hook;
  const std::string name = firstTrimmed(h.Description, h.Event);
  Notice n;
  n.Decision = o.Decision;
  // The time-out is tested first because such an outcome also carries a decision, "block" or
  // "warn" depending on the event, and would otherwise get the less exact text.
  if (o.TimedOut)
    n.Text = fmt::format("{} hook ({}) ran out of time", name, h.Scope);
  else if (o.Decision == "block")
    n.Text = fmt::format("{} hook ({}) stopped this call", name, h.Scope);
  else if (o.Decision == "error")
    n.Text = fmt::format("{} hook ({}) could not run", name, h.Scope);
  else
    n.Text = fmt::format("{} hook ({}) reported a problem", name, h.Scope);
  std::vector<std::string> lines;
  // Stdout is shown only when Stderr is empty, so a hook that writes to both is described by its
  // Stderr.
  const std::string output = text::Trimmed(o.Stderr.empty() ? o.Stdout : o.Stderr);
  if (!output.empty()) lines.push_back(o.Truncated ? output + " (output truncated)" : output);
  // A hook with a command is named by it; the context file is named only when the command is
  // blank.
  if (const std::string cmd = text::Trimmed(h.Command); !cmd.empty())
    lines.push_back("command: " + cmd);
  else if (!h.ContextFile.empty())
    lines.push_back("context: " + h.ContextFile);
  if (const std::string src = text::Trimmed(h.Source); !src.empty()) lines.push_back("source: " + src);
  n.Detail = text::Join(lines, "\n");
  return n;
}

// The one-line form of the notice. It serves as the block reason and as the text that notifyOnce()
// compares, so a change in a hook's output counts as a new outcome.
std::string FormatOutcome(const Outcome& o) {
  const Notice n = DescribeOutcome(o);
  if (n.Detail.empty()) return n.Text;
  return n.Text + " \xE2\x80\x94 " + replaceLineFeeds(n.Detail);
}

// The list pointer is set here and is only ever replaced by another non-null one, which is why
// snapshot() results are dereferenced without a check.
Runner::Runner(std::vector<ResolvedHook> hooks, std::string cwd, Spawner spawner, NoticeFunc notify)
    : cwd_(std::move(cwd)),
      spawner_(std::move(spawner)),
      notify_(std::move(notify)),
      hooks_(std::make_shared<const std::vector<ResolvedHook>>(std::move(hooks))) {}

void Runner::SetSessionID(std::string id) {
  std::unique_lock lock(mu_);
  sessionID_ = std::move(id);
}

void Runner::Replace(std::vector<ResolvedHook> hooks) {
  // Built before the lock is taken, so that events wait only for the swap.
  auto list = std::make_shared<const std::vector<ResolvedHook>>(std::move(hooks));
  std::unique_lock lock(mu_);
  hooks_ = std::move(list);
  lastOutcome_.reset();
}

void Runner::Replace(LoadResult loaded) {
  bool once = false;
  {
    // This lock must end with its block: SetUntrusted() and the other Replace() take the same
    // mutex exclusively, and a shared_mutex cannot be locked again by the thread that holds it.
    std::shared_lock lock(mu_);
    once = trustedForSession_;
  }
  // After TrustForThisSession(), a reload appends its untrusted hooks to the ones that run. The
  // emptied list then leaves nothing to report.
  if (once) {
    loaded.Hooks.insert(loaded.Hooks.end(), loaded.Untrusted.begin(), loaded.Untrusted.end());
    loaded.Untrusted.clear();
  }
  SetUntrusted(std::move(loaded.Untrusted), std::move(loaded.UntrustedSource));
  Replace(std::move(loaded.Hooks));
}

void Runner::TrustForThisSession() {
  std::unique_lock lock(mu_);
  // Set before the early return, so that the choice also holds for untrusted hooks that a later
  // reload brings.
  trustedForSession_ = true;
  if (untrusted_.empty()) return;
  // The current list may be in use by a running event and is const, so the longer list is built as
  // a copy and swapped in.
  std::vector<ResolvedHook> all = *hooks_;
  all.insert(all.end(), untrusted_.begin(), untrusted_.end());
  hooks_ = std::make_shared<const std::vector<ResolvedHook>>(std::move(all));
  lastOutcome_.reset();
  untrusted_.clear();
  untrustedPending_.store(false);
}

void Runner::SetUntrusted(std::vector<ResolvedHook> untrusted, std::string source) {
  std::unique_lock lock(mu_);
  untrusted_ = std::move(untrusted);
  untrustedSource_ = std::move(source);
  // A non-empty list arms the notice again at each call, so a reload that still finds untrusted
  // hooks is reported once more; an empty list disarms it.
  untrustedPending_.store(!untrusted_.empty());
}

// Copies only the shared pointer. The copy keeps the list alive after the lock is gone, even if
// Replace() swaps in another meanwhile.
Runner::HookList Runner::snapshot() const {
  std::shared_lock lock(mu_);
  return hooks_;
}

std::vector<ResolvedHook> Runner::Hooks() const { return *snapshot(); }

std::vector<ResolvedHook> Runner::Untrusted() const {
  std::shared_lock lock(mu_);
  return untrusted_;
}
bool Runner::Enabled() const { return !snapshot()->empty(); }

bool Runner::Has(std::string_view event) const {
  const HookList hooks = snapshot();
  return std::any_of(hooks->begin(), hooks->end(), [&](const ResolvedHook& h) { return h.Event == event; });
}

bool Runner::ToolMutationHooksEnabled() const {
  return Has(kPreToolUse) || Has(kPostToolUse) || Has(kPostToolUseFailure);
}

Payload Runner::payload(std::string_view event) const {
  Payload p;
  p.Event = std::string(event);
  {
    // Only the session ID needs the lock; no method writes cwd_ after construction.
    std::shared_lock lock(mu_);
    p.SessionID = sessionID_;
  }
  p.Cwd = cwd_;
  return p;
}

// Event methods call this before they look at the hook list, so the notice appears even when no
// hook can run.
void Runner::reportUntrusted() {
  // The plain load keeps the usual case free of an atomic write. If two threads both see true,
  // exchange() gives true to just one of them, and that one sends the notice.
  if (!untrustedPending_.load(std::memory_order_relaxed) || !untrustedPending_.exchange(false)) return;
  if (!notify_) return;
  size_t count = 0;
  std::string source;
  {
    std::shared_lock lock(mu_);
    count = untrusted_.size();
    source = untrustedSource_;
  }
  Notice n;
  n.Decision = "warn";
  n.Text = fmt::format("{} project hook{} did not run: this workspace's hooks are not trusted", count,
                       count == 1 ? "" : "s");
  n.Detail =
      "Review them in Settings › Hooks (or with /hooks), then trust them there or type /hooks trust to be asked "
      "whether this workspace's hooks may run; a changed entry needs trust again.\nsource: " +
      source;
  notify_(n);
}

// A block is reported every time. Other outcomes are reported only when the text differs from the
// last one for the same hook: texts A, A, B, A give the notices A, B, A.
void Runner::notifyOnce(const Notice& n, const ResolvedHook& h, const std::string& text) {
  if (!notify_) return;
  if (n.Decision != "block") {
    const std::string id = hookIdentity(h);
    std::unique_lock lock(mu_);
    // Replace() and TrustForThisSession() reset the map to null, so it is made again on first use.
    if (!lastOutcome_) lastOutcome_ = std::make_unique<std::map<std::string, std::string>>();
    auto [it, added] = lastOutcome_->try_emplace(id, text);
    if (!added) {
      if (it->second == text) return;
      it->second = text;
    }
  }
  notify_(n);
}

// Sends a notice for each outcome that is not "pass". Events that cannot be blocked call it for
// the notices alone and drop the result.
std::pair<bool, std::string> Runner::handle(const RunReport& report) {
  std::string reason;
  for (const Outcome& o : report.Outcomes) {
    if (o.Decision == "pass") continue;
    const Notice n = DescribeOutcome(o);
    const std::string text = FormatOutcome(o);
    notifyOnce(n, o.Hook, text);
    // With several blocking outcomes, the last one gives the reason.
    if (o.Decision == "block") reason = text;
  }
  return {report.Blocked, report.Blocked ? reason : std::string()};
}

std::pair<bool, std::string> Runner::PreToolUse(const Context& ctx, std::string_view tool, std::string_view args) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return {false, ""};
  Payload p = payload(kPreToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  return handle(Run(ctx, *hooks, spawner_, p));
}

void Runner::PostToolUse(const Context& ctx, std::string_view tool, std::string_view args, std::string_view result) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(kPostToolUse);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(result);
  handle(Run(ctx, *hooks, spawner_, p));
}

// Takes the payload by value because the second pass changes its event. That pass still carries
// the error and interrupt fields, so a native hook of the plain event can tell a failure from a
// success. Hooks in the "claude" form are left out of it.
void Runner::fireFailure(const Context& ctx, const HookList& hooks, Payload p, std::string_view plain) {
  handle(Run(ctx, *hooks, spawner_, p));
  std::vector<ResolvedHook> native;
  for (const ResolvedHook& h : *hooks) {
    if (h.Event == plain && h.PayloadFormat != "claude") native.push_back(h);
  }
  if (native.empty()) return;
  p.Event = std::string(plain);
  handle(Run(ctx, native, spawner_, p));
}

void Runner::PostToolUseFailure(const Context& ctx, std::string_view tool, std::string_view args,
                                std::string_view result, const Error& err) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(kPostToolUseFailure);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.ToolResult = std::string(result);
  if (err) {
    p.Error = err.Message();
    p.IsInterrupt = isInterruption(err);
  }
  fireFailure(ctx, hooks, std::move(p), kPostToolUse);
}

std::pair<PermissionAnswer, std::string> Runner::PermissionRequest(const Context& ctx, std::string_view tool,
                                                                   std::string_view subject, std::string_view args) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return {PermissionAnswer::None, ""};
  Payload p = payload(kPermissionRequest);
  p.ToolName = std::string(tool);
  p.ToolArgs = std::string(args);
  p.Subject = std::string(subject);
  const RunReport report = Run(ctx, *hooks, spawner_, p);
  auto [blocked, reason] = handle(report);
  // A block is checked before an allow, so one denying hook outweighs another that allows.
  if (blocked) return {PermissionAnswer::Deny, reason};
  if (report.Allowed) return {PermissionAnswer::Allow, ""};
  return {PermissionAnswer::None, ""};
}

std::pair<bool, std::string> Runner::PromptSubmit(const Context& ctx, std::string_view prompt, int64_t turn) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return {false, ""};
  Payload p = payload(kUserPromptSubmit);
  p.Prompt = std::string(prompt);
  p.Turn = turn;
  return handle(Run(ctx, *hooks, spawner_, p));
}

void Runner::Stop(const Context& ctx, std::string_view lastAssistant, int64_t turn) {
  // With an empty error, StopResult() takes the plain kStop path.
  StopResult(ctx, lastAssistant, turn, Error());
}

void Runner::StopResult(const Context& ctx, std::string_view lastAssistant, int64_t turn, const Error& err) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(err ? kStopFailure : kStop);
  p.LastAssistant = std::string(lastAssistant);
  p.Turn = turn;
  if (!err) {
    handle(Run(ctx, *hooks, spawner_, p));
    return;
  }
  p.Error = err.Message();
  p.IsInterrupt = isInterruption(err);
  fireFailure(ctx, hooks, std::move(p), kStop);
}

std::vector<std::string> Runner::SessionStart(const Context& ctx, std::string_view source) {
  reportUntrusted();
  const HookList hooks = snapshot();
  std::vector<std::string> contexts;
  if (hooks->empty()) return contexts;
  Payload p = payload(kSessionStart);
  p.Source = firstTrimmed(source, "startup");
  const RunReport report = Run(ctx, *hooks, spawner_, p);
  handle(report);
  // Only the output of hooks that passed can become context, one entry per hook in outcome order.
  for (const Outcome& o : report.Outcomes) {
    if (o.Decision != "pass") continue;
    auto [parsed, warnings] = ParseOutput(kSessionStart, o.Stdout);
    for (const std::string& w : warnings) {
      // A parse warning is wrapped as an outcome so that it gets the usual text; with Stderr
      // empty, the warning in Stdout becomes the detail. It goes straight to the callback, not
      // through notifyOnce(), so it is repeated at each session start.
      Outcome warn;
      warn.Hook = o.Hook;
      warn.Decision = "warn";
      warn.Stdout = w;
      if (notify_) notify_(DescribeOutcome(warn));
    }
    if (!parsed.AdditionalContext.empty()) contexts.push_back(parsed.AdditionalContext);
  }
  return contexts;
}

void Runner::SessionEnd(const Context& ctx, std::string_view reason) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(kSessionEnd);
  p.Reason = firstTrimmed(reason, "other");
  handle(Run(ctx, *hooks, spawner_, p));
}

void Runner::SubagentStop(const Context& ctx, std::string_view lastAssistant) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(kSubagentStop);
  p.LastAssistant = std::string(lastAssistant);
  handle(Run(ctx, *hooks, spawner_, p));
}

void Runner::Notification(const Context& ctx, std::string_view message,
                          std::optional<std::string_view> notificationType) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return;
  Payload p = payload(kNotification);
  p.Message = std::string(message);
  // Without a given type, the field stays empty.
  if (notificationType) p.NotificationType = text::Trimmed(*notificationType);
  handle(Run(ctx, *hooks, spawner_, p));
}

// Hooks can replace the reasoning. The first passing hook with non-blank output wins: outputs "",
// " x " and "y" return "x". Every hook gets the original text, not the result of the one before,
// and without a winner that text is returned unchanged.
std::string Runner::PostLLMCall(const Context& ctx, std::string_view reasoning, int64_t turn) {
  reportUntrusted();
  if (!HasPostLLMCall()) return std::string(reasoning);
  const HookList hooks = snapshot();
  Payload p = payload(kPostLLMCall);
  p.Reasoning = std::string(reasoning);
  p.Turn = turn;
  const RunReport report = Run(ctx, *hooks, spawner_, p);
  handle(report);
  for (const Outcome& o : report.Outcomes) {
    if (o.Decision == "pass" && !text::TrimSpace(o.Stdout).empty()) return text::Trimmed(o.Stdout);
  }
  return std::string(reasoning);
}

std::string Runner::PreCompact(const Context& ctx, std::string_view trigger) {
  reportUntrusted();
  const HookList hooks = snapshot();
  if (hooks->empty()) return "";
  Payload p = payload(kPreCompact);
  p.Trigger = std::string(trigger);
  const RunReport report = Run(ctx, *hooks, spawner_, p);
  handle(report);
  std::vector<std::string> parts;
  // Unlike PostLLMCall(), this joins the output of all outcomes whatever their decision: " a ", ""
  // and "b" give "a\nb".
  for (const Outcome& o : report.Outcomes) {
    if (std::string s = text::Trimmed(o.Stdout); !s.empty()) parts.push_back(std::move(s));
  }
  return text::Join(parts, "\n");
}

}  // namespace qm::hook
