/*
 * Runs a shell command for the model and reports its output together with a record of how the run
 * went. ExecuteDetailed parses the arguments, turns away what cannot run, and lets prepareLaunch
 * obtain a temporary folder and settle confinement. The command then takes one of three routes:
 * the host's terminal, a background job or the foreground runner. Results and errors alike leave
 * through one closure that stamps the duration and attaches the record, so the record must be
 * filled in first. The temporary folder's lease is released on return unless a background job has
 * taken it over.
 */
#include "tool_builtin/bash.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "gitcmd/gitcmd.h"
#include "i18n/messages.h"
#include "platform/host.h"
#include "jobs/jobs.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "proc/run.h"
#include "sandbox/resolve.h"
#include "secrets/secrets.h"
#include "shellparse/shellparse.h"
#include "shellrun/foreground.h"
#include "shellrun/probe.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"
#include "text/utf8.h"
#include "tool/call_context.h"
#include "tool_builtin/child.h"
#include "tool_builtin/file_tools.h"
#include "workspacelease/workspacelease.h"

namespace qm::tool::builtin {

using namespace std::chrono_literals;

// Joined into the error when no temporary folder can be had, so that ExecuteDetailed can tell that
// failure, phase "launch", from a refused one, phase "authorization". Its message also opens the
// error text.
const Error ErrSessionTempDir = Error::Sentinel("session temporary directory");

namespace {

// Used for foreground and background runs alike, so leftover processes are waited for equally long
// on both routes.
constexpr Duration kBashWaitDelay = 5s;
constexpr Duration kBashCancelGrace = 6s;
// The most whole seconds a duration holds; a longer request has no deadline.
constexpr int64_t kMaxDurationSeconds = std::numeric_limits<int64_t>::max() / 1000000000;

// Built once on first use and then shared; the returned reference stays valid because the string
// is static.
const std::string& descriptionTail() {
  static const std::string tail = [] {
    const std::vector<std::string> names{"read_file", "edit_file", "write_file"};
    return std::string(" Use for builds, tests, git, package managers, etc. To read or modify a file use ") +
           text::Join(names, " / ") +
           " — never Get-Content, cat, sed, head/tail or a shell redirect. read_file returns up to " +
           std::to_string(2000) +
           " lines per call, each prefixed with its line number, and those numbers are what edit_file targets; "
           "paging a file through the shell instead costs one round trip per chunk and yields no line anchors.";
  }();
  return tail;
}

// The property names must match the keys ExecuteDetailed reads, or an argument the model was
// offered would not arrive. The minimum of 1 for timeout_seconds is only advice to the model: a
// smaller value that gets through counts as no request and yields the host cap.
constexpr std::string_view kBashSchema =
    R"({"type":"object","properties":{)"
    R"("command":{"type":"string","description":"Shell command to execute"},)"
    R"("run_in_background":{"type":"boolean","description":"Run detached: returns a job id immediately and keeps running across turns (no foreground timeout). Read new output with bash_output, wait with wait, stop it with kill_shell. Use for long-running commands like servers, watchers, or builds you don't need to block on."},)"
    R"("preserve_background_processes":{"type":"boolean","description":"After the shell command exits normally, keep any process-group members it intentionally left behind. Use only for deliberate daemonization, browser/GUI/session launchers such as playwright-cli open, or nohup/disown/setsid; cancellation and timeouts still kill the process group."},)"
    R"("timeout_seconds":{"type":"integer","minimum":1,"description":"Deadline for this foreground call. Only tightens the host cap — a larger value is clamped to it. Output collected before the deadline is still returned, so set it low when a command's cost is unpredictable (a broad filesystem walk, a network fetch) instead of paying the full cap to find out. For work that legitimately runs long, use run_in_background."},)"
    R"("verifies":{"type":"string","description":"Name what this call decides (e.g. \"balances.json keys are sorted\") to record it as a check. The exit status becomes the verdict, so the command must be one command or an && chain; a ';', a pipe, or '||' hands the status to something else and the call is refused."})"
    R"(},"required":["command"]})";

// Sent back before anything starts, and worded so that the model can rewrite the command itself.
constexpr std::string_view kPowerShellSeqRefusal =
    "this shell is Windows PowerShell, which does not parse '&&' or '||'. Sequence with ';' (both run regardless of "
    "the first's result), use 'if ($?) { ... }' for conditional chaining, or issue the commands as separate calls";

// The start must come from the same system clock. Fractions are cut off, so 1.9 ms counts as 1.
int64_t elapsedMs(Time start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(SystemClock().Now() - start).count();
}

std::string_view shellKindName(sandbox::ShellKind kind) {
  return kind == sandbox::ShellKind::PowerShell ? "powershell" : "bash";
}

// The simple command's program name when every word up to it is literal.
std::optional<std::string> staticShellCallName(const shellparse::CallExpr& call) {
  // Skips leading assignments and the wrappers command and env, then strips the folder. For "FOO=1
  // env /usr/bin/nohup ./srv" it passes over FOO=1 and env and returns "nohup".
  for (const shellparse::Word* w : call.args) {
    auto lit = shellparse::StaticWord(w);
    // A word that is not literal could expand to anything, so the name is given up rather than
    // guessed.
    if (!lit) return std::nullopt;
    if (shellparse::IsAssignment(*lit)) continue;
    std::string_view base = *lit;
    if (size_t slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (base == "command" || base == "env") continue;
    return std::string(base);
  }
  // Reached when there were only assignments or wrappers, as in "FOO=1".
  return std::nullopt;
}

// A command's git runs with the configuration the program's own git calls
// have: a repository it reaches (a nested one carried as plain files too)
// gets to run no monitor and no hook.
std::vector<std::string> gitSafeEnv(std::vector<std::string> env) {
  // The host's own system, for its null device: "NUL" as a hooks folder
  // elsewhere would be a relative one the repository can carry.
  return gitcmd::WithSafePairs(platform::HostOS(), std::move(env));
}

// The tracker is preferred when there is one; otherwise the process tree is killed through the
// command. With neither, nothing happens.
void reapShellProcess(const std::shared_ptr<platform::Command>& cmd,
                      const std::shared_ptr<proc::TrackedCommand>& tracker) {
  if (tracker) {
    tracker->Kill();
  } else if (cmd) {
    proc::KillTree(cmd.get());
  }
}

// Translates how a run ended into how much it may have changed. A "failed" state needs the phase
// as well: failing in "launch" or "preflight" gives "not_started", while failing in "execution"
// gives "may_be_partial". States not listed here, such as "running", give "unknown".
std::string mutationRiskFor(std::string_view state, std::string_view phase) {
  if (state == "failed") return phase == "launch" || phase == "preflight" ? "not_started" : "may_be_partial";
  if (state == "not_run") return "not_started";
  if (state == "cancelled" || state == "timed_out") return "may_be_partial";
  if (state == "completed") return "may_have_completed";
  return "unknown";
}

}  // namespace

// ---- Terminal errors ----

std::string TerminalExitError::Text() const { return text::Sprintf("exit status %d", Code); }
// Keeps the typed value inside the error, so applyTerminalResult can recover the exit code instead
// of parsing the text.
Error TerminalExitError::ToError() const { return Error::Typed(*this, Text()); }

std::string TerminalTimeoutError::Text() const {
  // Zero or less means there is no deadline worth quoting, so the duration is left out of the
  // text.
  if (Timeout <= Duration::zero()) return "command timed out (terminal killed)";
  return text::Sprintf("command timed out after %s (terminal killed)", text::FormatDuration(Timeout));
}
Error TerminalTimeoutError::ToError() const { return Error::Typed(*this, Text()); }

// ---- Pieces ----

std::string commandPreview(std::string_view command) {
  // Newlines become spaces so the preview stays on one line; at most 48 characters are kept,
  // counted as runes and not bytes.
  std::string flat(command);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  // The view points into flat, which must therefore outlive it; the returns copy out of it.
  std::string_view s = text::TrimSpace(flat);
  size_t pos = 0;
  for (int runes = 0; pos < s.size(); ++runes) {
    // Checked only while text remains, so exactly 48 runes come back whole and a 49th brings the
    // ellipsis.
    if (runes == 48) return std::string(s.substr(0, pos)) + "…";
    // Advances at least one byte, so a decode reporting size zero cannot stall the loop.
    pos += std::max<size_t>(text::DecodeRune(s.substr(pos)).size, 1);
  }
  return std::string(s);
}

// Scans outside single and double quotes only: "a && b" typed bare matches at index 2, but within
// quotes it is text. Inside one kind of quote the other kind is an ordinary character.
bool hasUnquotedSeq(std::string_view command, std::string_view seq) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    // Near the end the slice is cut short and simply compares unequal, so no length check is
    // needed.
    if (command.substr(i, seq.size()) == seq) return true;
  }
  return false;
}

// Needs both a background statement and a call to nohup, disown or setsid, though not in the same
// statement. "nohup ./srv &" and "./srv & disown" qualify; "nohup ./srv" alone does not. A command
// that cannot be parsed counts as having no keepalive, so its processes stay subject to tracking
// and reaping.
bool hasExplicitBackgroundKeepalive(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (!file) return false;
  bool background = false;
  bool keeper = false;
  shellparse::Walk(&*file, [&](shellparse::Node& n) {
    // Once both signs are found, nothing further can change the answer.
    if (background && keeper) return false;
    if (auto* st = shellparse::As<shellparse::Stmt>(&n)) background = background || st->background;
    if (auto* call = shellparse::As<shellparse::CallExpr>(&n)) {
      auto name = staticShellCallName(*call);
      keeper = keeper || (name && (*name == "nohup" || *name == "disown" || *name == "setsid"));
    }
    return true;
  });
  return background && keeper;
}

// Decided before the launch. PowerShell text is never given to the bash parser, so without
// preserve or confinement it is always tracked.
bool shouldTrackShellProcess(sandbox::ShellKind kind, std::string_view command, bool preserve, bool confined) {
  if (preserve || confined) return false;
  if (kind == sandbox::ShellKind::PowerShell) return true;
  return !hasExplicitBackgroundKeepalive(command);
}

// Decided after the run. Cancellation is tested first and overrides preserve: a cancelled command
// leaves nothing behind. Unlike tracking, confinement is no exemption here.
bool shouldReapAfterRun(const Context& ctx, sandbox::ShellKind kind, std::string_view command, bool preserve) {
  if (ctx.Done()) return true;
  if (preserve) return false;
  if (kind == sandbox::ShellKind::PowerShell) return true;
  return !hasExplicitBackgroundKeepalive(command);
}

// Fills the record for a command the host's terminal ran, judging by the error alone since that
// route has no runner state to copy.
void applyTerminalResult(ShellExecution& record, const Context& ctx, const Error& err) {
  if (!err) {
    record.State = "completed";
    record.ExitCode = 0;
    record.MutationRisk = "may_have_completed";
    return;
  }
  record.MutationRisk = "may_be_partial";
  // Cancellation is tested before timeout. When the context ended through its own deadline, the
  // last condition keeps that cause out of this branch, and it is recorded as "timed_out" below.
  if (Is(err, kCanceled) || (ctx.Done() && Is(err, ctx.Cause()) && !Is(err, kDeadlineExceeded))) {
    record.State = "cancelled";
    record.FailurePhase = "cancellation";
  } else if (As<TerminalTimeoutError>(err) || Is(err, kDeadlineExceeded)) {
    record.State = "timed_out";
    record.FailurePhase = "timeout";
  } else {
    record.State = "failed";
    record.FailurePhase = "execution";
    // Only a typed exit error carries a code; after other failures the field is left as it was.
    if (const auto* exit = As<TerminalExitError>(err)) record.ExitCode = exit->Code;
  }
}

// ---- The tool ----

struct BashTool::params {
  std::string Command;
  bool RunInBackground = false;
  bool PreserveBackgroundProcesses = false;
  // Zero, the default, means that no deadline was asked for.
  int64_t TimeoutSeconds = 0;
  std::string Verifies;
};

// What prepareLaunch hands to ExecuteDetailed. Whoever receives it must release the lease; when
// prepareLaunch fails, it has already done so itself.
struct BashTool::launch {
  shellrun::pipeStatusProbe probe;
  sessiontemp::Lease lease;
  sandbox::PreparedLaunch prepared;
};

// An empty path means not configured. The tool's own shell wins over the sandbox's, and detection
// comes last. The description, the descriptor and the run all ask here, so they agree on the
// order.
sandbox::Shell BashTool::resolved() const {
  if (!o_.Shell.Path.empty()) return o_.Shell;
  if (!o_.Sandbox.Shell.Path.empty()) return o_.Sandbox.Shell;
  return sandbox::ResolveShell("", "");
}

std::string BashTool::Description() const {
  const sandbox::Shell shell = resolved();
  if (shell.Kind != sandbox::ShellKind::PowerShell) {
    return "Execute a command in the shell and return combined stdout/stderr." + descriptionTail();
  }
  // The same test that makes ExecuteDetailed refuse '&&' and '||', so the description does not
  // promise syntax that would be turned down.
  const bool chaining = shell.SupportsChaining();
  const std::string name = chaining ? "PowerShell 7 (pwsh)" : "Windows PowerShell";
  const std::string chain = chaining
                                ? "'&&' and '||' are parsed for conditional chaining; ';' runs both regardless."
                                : "';' runs both regardless; 'if ($?) { ... }' is conditional. '&&' and '||' are NOT "
                                  "parsed.";
  std::vector<std::string> lines{
      text::Sprintf("Execute a command in the shell and return combined stdout/stderr. NOTE: bash is not available "
                    "on this host — commands run under %s, so write PowerShell, not bash:",
                    name),
      text::Sprintf("  - chaining: %s", chain),
      "  - redirect/vars: $null not /dev/null; $env:VAR not $VAR; '2>$null' drops stderr.",
      "  - file ops: Get-ChildItem (ls), Remove-Item -Recurse -Force (rm -rf), Copy-Item (cp), Select-String (grep).",
      "  - no head/tail/which/touch: use Select-Object -First/-Last N, (Get-Command x).Source, New-Item.",
      "  - multi-line text to a native exe (e.g. git commit -m): use a single-quoted here-string @'...'@ (closing '@ "
      "at column 0).",
  };
  return text::Join(lines, "\n") + descriptionTail();
}

std::string BashTool::Schema() const { return std::string(kBashSchema); }

// The arguments play no part: the shell depends on the options and the host, not on the command.
std::optional<ShellExecution> BashTool::ExecutionDescriptor(std::string_view) {
  const sandbox::Shell shell = resolved();
  return shellrun::DescriptorFromShell(shell.Kind, shell.Path);
}

// Drops the record on success. On failure the error is passed on as it is, still carrying the
// output and record attached to it.
Result<std::string> BashTool::Execute(const Context& ctx, std::string_view args) {
  auto r = ExecuteDetailed(ctx, args);
  if (!r) return Fail(r.error());
  return std::move(r->Output);
}

// A negative option selects 120 seconds, while zero is kept and means no cap.
int64_t BashTool::toolTimeoutSeconds() const { return o_.TimeoutSeconds < 0 ? 120 : o_.TimeoutSeconds; }

// Returns zero for no deadline. With a cap of 120, a request of 30 gives 30 s, 600 gives 120 s,
// and 0 gives 120 s. With a cap of 0, a request of 600 stands, and no request means no deadline.
Duration bashForegroundTimeout(int64_t capSeconds, int64_t requested) {
  // Clamped in whole seconds first: a huge request never wraps into a
  // negative duration, which would lift the cap.
  const int64_t cap = capSeconds < 0 ? 120 : capSeconds;
  int64_t seconds = cap;
  if (requested >= 1) {
    seconds = requested;
    if (cap > 0 && cap < seconds) seconds = cap;
  }
  // Tested before the conversion, since a count above 9223372036 seconds would overflow in
  // nanoseconds.
  if (seconds <= 0 || seconds > kMaxDurationSeconds) return Duration::zero();
  return std::chrono::duration_cast<Duration>(std::chrono::seconds(seconds));
}

// Matches the advice to whichever limit ended the run. Without a request it was the host cap. With
// a cap of 120 and a request of 600 the cap won, so asking for more is called useless. With a
// request of 30 the model's own limit was hit, and raising it can help.
std::string bashTimeoutAdvice(int64_t capSeconds, int64_t requested) {
  if (requested < 1) {
    return "that was the host cap; set timeout_seconds to fail fast next time, narrow the command, or use "
           "run_in_background";
  }
  const int64_t cap = capSeconds < 0 ? 120 : capSeconds;
  // The upper bound on the cap keeps its conversion to a duration, just below, within range.
  if (cap > 0 && cap < requested && cap <= kMaxDurationSeconds) {
    return text::Sprintf(
        "the host cap of %s overrode the %ds you asked for, so asking for longer cannot help; narrow the command or "
        "use run_in_background",
        text::FormatDuration(std::chrono::seconds(cap)), requested);
  }
  return "raise timeout_seconds, narrow the command, or use run_in_background";
}

Duration BashTool::foregroundTimeout(int64_t requested) const {
  return bashForegroundTimeout(toolTimeoutSeconds(), requested);
}

std::string BashTool::timeoutExit(int64_t requested) const {
  return bashTimeoutAdvice(toolTimeoutSeconds(), requested);
}

// Without a hint the text comes back unchanged; a blank text is replaced by the hint, so the
// output does not open with empty lines.
std::string BashTool::appendSessionDataHint(std::string_view text, std::string_view command) const {
  std::string hint = o_.Guard.CommandHint(o_.WorkDir, command);
  if (hint.empty()) return std::string(text);
  if (text::TrimSpace(text).empty()) return hint;
  return std::string(text) + "\n\n" + hint;
}

// Turns the command into an argument vector with environment and temporary folder, and settles
// whether it may run unconfined. Starts no command itself. After the lease is acquired, each
// failing return must release it first, because the caller never sees the launch.
Result<BashTool::launch> BashTool::prepareLaunch(const Context& ctx, const sandbox::Shell& shell, std::string_view args,
                                                 const params& p) const {
  launch l;
  // From here on two texts exist: the wrapped command is what the shell runs, while p.Command, as
  // the model wrote it, is what approvers are shown.
  l.probe = shellrun::newPipeStatusProbe(shell.Kind, shell.Path, p.Command, p.RunInBackground);
  const std::string command = l.probe.wrap(p.Command);

  sessiontemp::Manager manager = sessiontemp::FromContext(ctx);
  // The manager in the call's context takes precedence over the one the tool was built with; with
  // neither, the folder stays empty.
  if (!manager) manager = o_.SessionTemp;
  std::string folder;
  if (manager) {
    auto lease = manager.Acquire();
    if (!lease) {
      Error cause = lease.error();
      // The join lets callers match both the sentinel and the underlying cause, while the text
      // reads as one sentence.
      return Fail(Error::WithCause(text::Sprintf("%s: %s", ErrSessionTempDir.Message(), cause.Message()),
                                   Error::Join({ErrSessionTempDir, cause})));
    }
    l.lease = *lease;
    folder = l.lease.Dir();
  }

  // A copy, because the folder belongs to this call and the tool's own options must stay
  // unchanged.
  sandbox::Spec spec = o_.Sandbox;
  spec.SessionTemp = folder;
  sandbox::ConfinedCommand confined = sandbox::Command(shell, command, spec);
  l.prepared.Argv = std::move(confined.Argv);
  l.prepared.Confined = confined.Confined;
  l.prepared.SessionTemp = folder;
  l.prepared.Env = sandbox::SessionTempEnv(folder);

  // Without enforcement the vector built above is final and nobody is asked.
  if (!o_.Sandbox.Enforce()) return l;
  const std::shared_ptr<sandbox::EscapeApprover> approver = sandbox::EscapeApproverFrom(ctx);
  if (approver) {
    if (auto* checker = sandbox::AsEscapeSessionChecker(approver.get())) {
      sandbox::EscapeRequest req{p.Command, std::string(args), std::string(i18n::Active().SandboxEscapeRuntimeReason)};
      // An approval already given for the session applies even when confinement succeeded, so this
      // has to come before the test of Confined.
      if (checker->SandboxEscapeSessionAllowed(ctx, req)) {
        // Built afresh from the shell, since the earlier vector may run the command through the
        // sandbox.
        l.prepared.Argv = shell.argv(command);
        l.prepared.Confined = false;
        return l;
      }
    }
  }
  // Only a command that should have been confined but was not gets as far as asking.
  if (l.prepared.Confined) return l;
  sandbox::EscapeDecision decision;
  if (approver) {
    // A host with a sandbox that could not confine this command says so;
    // one without any says that instead.
    const std::string_view reason = sandbox::HostSupportsConfinement() ? i18n::Active().SandboxEscapeRuntimeReason
                                                                       : i18n::Active().SandboxEscapeWrapReason;
    sandbox::EscapeRequest req{p.Command, std::string(args), std::string(reason)};
    auto d = approver->ApproveSandboxEscape(ctx, req);
    if (!d) {
      // A failed question ends the launch, so the lease is given back here.
      l.lease.Release();
      return Fail(d.error());
    }
    decision = *d;
  }
  if (decision.Allow) {
    l.prepared.Argv = shell.argv(command);
    l.prepared.Confined = false;
    return l;
  }
  l.lease.Release();
  // A reason from the approver replaces the standard refusal.
  if (!decision.Reason.empty()) return Fail(Error::New(decision.Reason));
  return Fail(Error::New(std::string(sandbox::kRefuseUnconfined) + sandbox::UnavailableMessage()));
}

// Checks run from cheap to costly: arguments, session references, shell syntax, then leases and
// approvals. Nothing of the command runs before all of them have passed, which is why the refusals
// can report "not_started".
Result<DetailedResult> BashTool::ExecuteDetailed(const Context& ctx, std::string_view args) {
  const Time start = SystemClock().Now();
  const sandbox::Shell shell = resolved();
  ShellExecution record = shellrun::DescriptorFromShell(shell.Kind, shell.Path);
  record.State = "running";
  record.MutationRisk = "unknown";
  record.Verification = "not_verification";

  // Copies the record as it stands at the call, so later changes to it would be lost. An error
  // carries the partial output and record along instead of dropping them.
  auto finish = [&](std::string output, Error err) -> Result<DetailedResult> {
    record.DurationMs = elapsedMs(start);
    DetailedResult r{std::move(output), {}, record};
    if (err) return Fail(WithDetailedResult(std::move(err), std::move(r)));
    return r;
  };
  // For the exits before a command starts; the record then states that nothing was changed.
  auto notRun = [&](std::string_view phase, Error err) {
    record.State = "not_run";
    record.FailurePhase = std::string(phase);
    record.MutationRisk = "not_started";
    return finish("", std::move(err));
  };

  params p;
  {
    auto reader = ArgReader::Parse(args, "bashParams");
    if (!reader) return notRun("preflight", invalidArgs(reader.error()));
    Result<> r = reader->Str("command", p.Command);
    // The first argument of the wrong kind stops the chain, and its error is the one reported.
    if (r) r = reader->Bool("run_in_background", p.RunInBackground);
    if (r) r = reader->Bool("preserve_background_processes", p.PreserveBackgroundProcesses);
    if (r) r = reader->Int("timeout_seconds", p.TimeoutSeconds);
    if (r) r = reader->Str("verifies", p.Verifies);
    if (!r) return notRun("preflight", invalidArgs(r.error()));
  }
  if (p.Command.empty()) return notRun("preflight", Error::New("command is required"));
  if (o_.Paths) {
    std::vector<std::string> tokens = o_.Paths->TokensIn(p.Command);
    if (!tokens.empty()) {
      // Sorted so that the message names the same reference however the tokens were gathered.
      std::sort(tokens.begin(), tokens.end());
      return notRun("preflight",
                    Error::New(text::Sprintf(
                        "%s is this session's read-only reference to a folder outside the workspace, not a path on "
                        "disk — bash cannot reach it. read_file, ls, glob and grep resolve these; use one of them",
                        tokens.front())));
    }
  }
  // Quoted operators pass, since they are only text: a search for "&&" in quotes is not refused.
  if (!shell.SupportsChaining() && (hasUnquotedSeq(p.Command, "&&") || hasUnquotedSeq(p.Command, "||"))) {
    return notRun("preflight", Error::New(std::string(kPowerShellSeqRefusal)));
  }

  auto prepared = prepareLaunch(ctx, shell, args, p);
  if (!prepared) {
    return notRun(Is(prepared.error(), ErrSessionTempDir) ? "launch" : "authorization", prepared.error());
  }
  launch l = std::move(*prepared);
  // Released on every way out unless a background job takes it over.
  struct leaseGuard {
    sessiontemp::Lease lease;
    // Set once a background job becomes responsible for the lease; otherwise the folder could be
    // given up while the job still uses it.
    bool handed = false;
    ~leaseGuard() {
      if (!handed) lease.Release();
    }
  } guard{l.lease};

  const Duration timeout = foregroundTimeout(p.TimeoutSeconds);
  // The terminal receives the raw command and a few extra variables, not the prepared vector or a
  // complete environment. It can therefore be used only when no sandbox is enforced and no
  // variables have to be filtered out.
  if (o_.Terminal && !p.RunInBackground && !o_.Sandbox.Enforce() && !secrets::FilterSubprocessEnv()) {
    std::map<std::string, std::string> extra = sandbox::SessionTempEnvMap(l.prepared.SessionTemp);
    for (const auto& e : gitSafeEnv(secrets::ProcessEnv())) {
      // Only git's configuration entries are passed on. Splitting at the first '=' keeps values
      // whole: "GIT_CONFIG_VALUE_0=a=b" gives the value "a=b".
      if (e.starts_with("GIT_CONFIG_")) extra[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    }
    auto out = o_.Terminal->RunCommand(ctx, p.Command, o_.WorkDir, timeout, extra);
    // If the terminal declines, control falls through to the routes below with the lease still
    // held.
    if (out.Handled) {
      applyTerminalResult(record, ctx, out.Err);
      return finish(appendSessionDataHint(out.Output, p.Command), out.Err);
    }
  }

  // The folder's overrides go in first, so git's settings are worked out on the environment the
  // command will really have; confinement adjusts the result last.
  std::vector<std::string> env = gitSafeEnv(applyEnvOverrides(secrets::ProcessEnv(), l.prepared.Env));
  if (l.prepared.Confined) env = sandbox::ConfinedEnv(std::move(env));
  const bool track = shouldTrackShellProcess(shell.Kind, p.Command, p.PreserveBackgroundProcesses, l.prepared.Confined);

  if (p.RunInBackground) {
    jobs::ManagerPtr manager = jobs::FromContext(ctx);
    if (!manager) {
      record.State = "not_run";
      record.FailurePhase = "dependency";
      record.MutationRisk = "not_started";
      return finish("", Error::New("background execution is not available in this context"));
    }
    // From here the lease belongs to the job's closure, and the guard must no longer release it.
    guard.handed = true;
    const std::string preview = commandPreview(p.Command);
    // Captures by value throughout, because the job runs on after this call has returned and its
    // locals are gone.
    jobs::RunFunc run = [argv = l.prepared.Argv, lease = l.lease, dir = o_.WorkDir, env, track, preview, shell,
                         command = p.Command, preserve = p.PreserveBackgroundProcesses,
                         owner = jobs::SessionFromContext(ctx)](
                            const Context& jobCtx, const jobs::Writer& out) -> jobs::RunResult {
      // Releases the lease on every way out of the job, the empty vector included.
      struct release {
        sessiontemp::Lease lease;
        ~release() { lease.Release(); }
      } released{lease};
      if (argv.empty()) return {"", Error::New("empty argv")};
      auto cmd = platform::Command::Create(jobCtx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
      cmd->Dir = dir;
      cmd->Env = env;
      cmd->WaitDelay = kBashWaitDelay;
      cmd->CombinedOutput = true;
      // Output streams to the job as it arrives, which is why the results returned here carry
      // empty text.
      cmd->Stdout = [out](std::string_view chunk) { out(chunk); };
      proc::RunOptions opts;
      opts.Track = track;
      opts.CancelGrace = kBashCancelGrace;
      opts.Source = "bash_tool";
      opts.ShellKind = std::string(shellKindName(shell.Kind));
      opts.ShellPath = shell.Path;
      opts.CommandPreview = preview;
      opts.Owner = owner;
      auto [tracker, err] = proc::RunCommand(jobCtx, cmd, opts);
      // The job's own context is consulted, not the call's, so that killing the job reaps its
      // processes.
      if (shouldReapAfterRun(jobCtx, shell.Kind, command, preserve)) reapShellProcess(cmd, tracker);
      // With preserve, processes that outlive the shell and hold its output open are intended, so
      // running into the wait delay is no failure. After a cancellation the error stands.
      if (preserve && !jobCtx.Done() && Is(err, platform::ErrWaitDelay)) err = Error();
      return {"", err};
    };
    // The job keeps its run's workspace write lease until it ends or is killed.
    jobs::JobPtr job = manager->StartForSession(jobs::SessionFromContext(ctx), "bash", preview, std::move(run),
                                                workspacelease::HoldRun(ctx));
    const std::string id = job->ID;
    // The call returns while the command is still running, so there is no exit code and the risk
    // remains "unknown".
    record.State = "background_started";
    record.MutationRisk = "unknown";
    std::string output = text::Sprintf(
        "Started background job %q. It keeps running across turns; read new output with bash_output(job_id=%q), "
        "wait for it with wait, or stop it with kill_shell(job_id=%q).",
        id, id, id);
    return finish(appendSessionDataHint(output, p.Command), Error());
  }

  shellrun::ForegroundRequest req;
  req.Argv = l.prepared.Argv;
  req.Dir = o_.WorkDir;
  req.Env = env;
  req.Timeout = timeout;
  req.WaitDelay = kBashWaitDelay;
  req.CommandPreview = commandPreview(p.Command);
  req.ShellKind = std::string(shellKindName(shell.Kind));
  req.ShellPath = shell.Path;
  req.Source = "bash_tool";
  req.Owner = jobs::SessionFromContext(ctx);
  req.Track = track;
  req.PreserveBackground = p.PreserveBackgroundProcesses;
  if (ProgressFunc progress = ProgressFrom(ctx)) req.OnProgress = progress;
  // The probe's marker is part of the wrapped command's output and should not show up as a
  // progress line.
  if (l.probe.active()) req.SuppressProgress = l.probe.marker();
  shellrun::ForegroundResult run = shellrun::RunForeground(ctx, std::move(req));

  // The state is tested as well as the context, since the command's own deadline can pass while
  // the context is still live; preserve must not spare the processes then.
  if (run.State == "timed_out" || run.State == "cancelled" || ctx.Done() ||
      shouldReapAfterRun(ctx, shell.Kind, p.Command, p.PreserveBackgroundProcesses)) {
    reapShellProcess(run.Cmd, run.Tracker);
  }
  record.State = run.State;
  record.FailurePhase = run.FailurePhase;
  record.ExitCode = run.ExitCode;
  record.OutputTail = run.OutputTail;
  record.MutationRisk = mutationRiskFor(run.State, run.FailurePhase);
  Error err = run.Err;
  if (run.State == "timed_out") {
    // The advice is added to the text only; the original error stays as the cause, so checks for a
    // timeout still match.
    err = Error::WithCause(text::Sprintf("%s; %s", err.Message(), timeoutExit(p.TimeoutSeconds)), err);
  }
  // Must come before finish: the probe is given the record to fill in, and finish copies it.
  std::string output = l.probe.harvest(run.Output, &record);
  return finish(appendSessionDataHint(output, p.Command), std::move(err));
}

}  // namespace qm::tool::builtin
