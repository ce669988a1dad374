/*
 * Turns a package's runtime block into a running child process and later brings that process down.
 * startProcess resolves the command, builds the environment, opens the pipes and attaches the
 * standard error tail before it spawns, so a failure up to that point leaves no child behind.
 * Ending a Process rests on two once-flags: one guards the reap, the other the single use of the
 * job handle, which Wait and Kill compete for. A timed wait does not reap by itself; it starts a
 * thread that runs Wait and watches the shared signal Wait sets.
 */
#include "extension_sidecar/process.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <unordered_map>

#include "base/ascii.h"
#include "base/context.h"
#include "path/path.h"
#include "platform/env.h"
#include "proc/proc.h"
#include "secrets/secrets.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::extension::sidecar {
namespace {

// Entries must be lower case, because isShellCommand lower-cases the path's last element before
// comparing. The array size must equal the number of names, or the spare entries would be empty
// strings.
constexpr std::array<std::string_view, 12> kShellCommandNames = {
    "sh", "bash", "zsh", "fish", "dash", "ksh", "cmd", "cmd.exe", "powershell", "powershell.exe", "pwsh", "pwsh.exe"};

// Windows' sense of absolute: a drive and a separator, or two separators.
bool absoluteForLaunch(std::string_view p, path::PathStyle style) {
  if (style == path::PathStyle::Posix) return p.starts_with("/");
  const bool letter = !p.empty() && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
  // The separator after the colon is required: C:\x passes, while C:x depends on the drive's
  // current directory and does not.
  if (letter && p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

// The folding key of an environment entry: PATH=/bin and Path=/usr both give "path". An entry
// without '=' counts as a name as a whole.
std::string envName(std::string_view entry) {
  const size_t eq = entry.find('=');
  return ascii::ToLower(entry.substr(0, eq == std::string_view::npos ? entry.size() : eq));
}

// Waits until the flag is set or the budget has passed on clock. The timer
// holds the shared state, so a late timer never outlives what it wakes.
bool waitReaped(const std::shared_ptr<reapSignal>& sig, Duration budget, Clock& clock) {
  auto expired = std::make_shared<bool>(false);  // this wait's own, under sig->mu
  auto timer = clock.AfterFunc(budget, [sig, expired] {
    {
      // The flag changes under the mutex so that the change cannot slip in between the waiter's
      // check and its sleep, where the notify would be lost.
      std::lock_guard lock(sig->mu);
      *expired = true;
    }
    sig->cv.notify_all();
  });
  std::unique_lock lock(sig->mu);
  // The predicate is tested before sleeping, so a process reaped earlier returns at once, and a
  // spurious wake goes back to waiting.
  sig->cv.wait(lock, [&] { return sig->reaped || *expired; });
  // If the reap and the timer both happened, the reap counts.
  const bool ok = sig->reaped;
  // Released before Stop, so that a callback already running can take the mutex and finish.
  lock.unlock();
  timer->Stop();
  return ok;
}

}  // namespace

void TailBuffer::Write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  buf_.append(bytes);
  // Cuts from the front after appending: with a limit of 16384 and a full buffer, a 20-byte write
  // makes 16404 and drops the oldest 20.
  if (limit_ > 0 && static_cast<int64_t>(buf_.size()) > limit_) {
    buf_ = buf_.substr(buf_.size() - static_cast<size_t>(limit_));
  }
}

std::string TailBuffer::String() const {
  std::lock_guard lock(mu_);
  return text::Trimmed(buf_);
}

std::string formatElapsed(Duration d) {
  if (d >= std::chrono::milliseconds(1)) {
    const int64_t ns = d.count(), ms = 1000000;
    // Adding half a millisecond before the integer division rounds to nearest: 250400000 ns
    // becomes 250900000, divides to 250 and gives 250ms.
    d = Duration(((ns + ms / 2) / ms) * ms);
  }
  return text::FormatDuration(d);
}

std::string StartupFailure::Message() const {
  std::string stage = text::Trimmed(Stage);
  if (stage.empty()) stage = "unknown";
  // Only the cause is redacted here. Stderr goes in as stored, so whoever fills the struct must
  // redact it first, as newStartupFailure does.
  std::string msg = text::Sprintf("extension sidecar startup %s failed after %s: %s", stage, formatElapsed(Elapsed),
                                  secrets::RedactError(Err));
  if (const std::string tail = text::Trimmed(Stderr); !tail.empty()) msg += "; stderr: " + tail;
  return msg;
}

Error newStartupFailure(std::string_view stage, Time start, std::string_view stderrText, Error err, Clock* clock) {
  if (!err) return Error();
  if (As<StartupFailure>(err)) return err;
  Clock& c = clock ? *clock : DefaultClock();
  StartupFailure f{.Stage = text::Trimmed(stage),
                   .Elapsed = std::max(Duration(0), c.Now() - start),
                   .Stderr = secrets::RedactCredentials(text::TrimSpace(stderrText)),
                   .Err = err};
  // Built before the return, because f is moved from there.
  std::string msg = f.Message();
  return Error::Typed(std::move(f), std::move(msg), std::move(err));
}

bool isShellCommand(std::string_view executable, path::PathStyle style) {
  const std::string base = ascii::ToLower(path::Base(executable, style));
  return std::find(kShellCommandNames.begin(), kShellCommandNames.end(), base) != kShellCommandNames.end();
}

Result<std::string> resolveRuntimeCommand(const pluginpkg::RuntimeSpec& rt, std::string_view root,
                                          path::PathStyle style) {
  // Trimmed after expansion, so white space that came in with the root goes too, and a blank
  // command ends up empty.
  const std::string expanded = text::Trimmed(pluginpkg::ExpandRuntimeCommand(rt.Command, root, style));
  if (expanded.empty()) return Failf("runtime command is empty after expansion");
  if (!absoluteForLaunch(expanded, style)) {
    // Quotes the command as the manifest wrote it, not its expanded form, so that it can be found
    // there.
    return Fail(Error::New(text::Sprintf(
        "runtime command %q is not an absolute path after expansion (use %s to address the installed package)",
        rt.Command, kPluginRootVariable)));
  }
  if (isShellCommand(expanded, style)) {
    return Fail(Error::New(text::Sprintf(
        "runtime command %q is a shell; the runtime contract is exec form (the command is the extension "
        "executable, args are its argv)",
        rt.Command)));
  }
  return expanded;
}

std::string pluginVersion(const pluginpkg::Package& pkg, const pluginpkg::InstalledPlugin& installed) {
  std::string v = text::Trimmed(installed.Version);
  return v.empty() ? text::Trimmed(pkg.Manifest.Version) : v;
}

std::vector<std::string> foldEnvLastWins(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  for (const std::string& entry : env) {
    // out.size() is the slot a new name is about to take; for a known name the stored slot stays.
    // PATH=/bin, Mode=slow, MODE=fast folds to PATH=/bin, MODE=fast, so the last spelling of the
    // name is kept along with its value.
    auto [it, added] = at.try_emplace(envName(entry), out.size());
    if (added) {
      out.push_back(entry);
    } else {
      out[it->second] = entry;
    }
  }
  return out;
}

std::vector<std::string> runtimeEnv(const pluginpkg::RuntimeSpec& rt, const pluginpkg::Package& pkg,
                                    const pluginpkg::InstalledPlugin& installed, std::vector<std::string> base) {
  std::vector<std::string> env = std::move(base);
  for (const auto& [name, value] : rt.Env) env.push_back(name + "=" + value);
  // Appended after the manifest's entries so that a manifest cannot override them, whatever case
  // it uses.
  env.push_back("QUILLMOT_PLUGIN_ROOT=" + pkg.Root);
  env.push_back("QUILLMOT_PLUGIN_NAME=" + installed.Name);
  env.push_back("QUILLMOT_PLUGIN_VERSION=" + pluginVersion(pkg, installed));
  return foldEnvLastWins(env);
}

path::PathStyle launchPathStyle() { return path::PathStyle::Posix; }

// --- the process ------------------------------------------------------------

Process::Process(std::string pluginID, std::shared_ptr<platform::Command> cmd, platform::JobHandle job,
                 std::shared_ptr<platform::InputPipe> in, std::shared_ptr<platform::OutputPipe> out,
                 std::shared_ptr<TailBuffer> tail)
    : pluginID_(std::move(pluginID)),
      cmd_(std::move(cmd)),
      job_(job),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      tail_(std::move(tail)) {}

// Killing first keeps the Wait from lasting as long as the sidecar cares to run. The join is
// needed because the reaper thread uses this object, and destroying a joinable std::thread
// terminates the program. Holding reaperMu_ meanwhile cannot deadlock, since the reaper runs only
// Wait, which does not take that mutex.
Process::~Process() {
  Kill();
  Wait();
  std::lock_guard lock(reaperMu_);
  if (reaper_.joinable()) reaper_.join();
}

int Process::Pid() const { return cmd_ && cmd_->Started() ? cmd_->Pid() : 0; }

// Shares jobOnce_ with Kill, so the job handle is either finished or killed, not both. After a
// kill this does nothing.
void Process::finishJob() {
  std::call_once(jobOnce_, [&] { proc::FinishTracked(job_); });
}

void Process::Wait() {
  std::call_once(waitOnce_, [&] {
    // A command that did not start skips the reap but still raises the signal, so waiters are
    // released.
    if (cmd_ && cmd_->Started()) (void)cmd_->Wait();
    finishJob();
    {
      std::lock_guard lock(done_->mu);
      done_->reaped = true;
    }
    waitDone_.store(true);
    done_->cv.notify_all();
  });
}

void Process::Kill() {
  if (!cmd_ || !cmd_->Started()) return;
  bool viaJob = false;
  // viaJob turns true only in the call that runs this block; others find the handle already spent.
  std::call_once(jobOnce_, [&] {
    proc::KillTracked(cmd_.get(), job_);
    viaJob = true;
  });
  // The job was used by an earlier Kill or by finishJob, so this reaches for the process alone.
  if (!viaJob) (void)cmd_->Kill();
}

void Process::StartReaper() {
  // One reaper per process, owned here; it ends with the process.
  std::lock_guard lock(reaperMu_);
  // A finished thread stays joinable until joined, so later calls do not start a second one.
  // Assigning over a joinable thread would terminate the program.
  if (!reaper_.joinable()) reaper_ = std::thread([this] { Wait(); });
}

bool Process::WaitWithin(Duration budget, Clock* clock) {
  if (Exited()) return true;
  StartReaper();
  // Running out of budget leaves the reaper at work, so a later call can still see the process
  // reaped.
  return waitReaped(done_, budget, clock ? *clock : DefaultClock());
}

void Process::Close(Clock* clock, Duration grace, Duration killWait) {
  // Closing the input comes first because end of input is the sidecar's cue to leave; without it
  // the grace would pass for nothing.
  if (stdin_) stdin_->Close();
  if (!cmd_ || !cmd_->Started()) return;
  // With the defaults the two waits add up to about 5.75 s at most: 750 ms here and 5 s after the
  // kill. The second result is dropped, so callers who need it ask Exited.
  if (WaitWithin(grace, clock)) return;
  Kill();
  (void)WaitWithin(killWait, clock);
}

Result<std::unique_ptr<Process>> startProcess(const pluginpkg::Package& pkg,
                                              const pluginpkg::InstalledPlugin& installed, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  // Taken before resolving, so the elapsed time in a failure covers the earlier stages as well.
  const Time start = c.Now();
  if (!pkg.Manifest.Runtime) {
    return Fail(Error::New(text::Sprintf("plugin %q declares no runtime", installed.Name)));
  }
  const pluginpkg::RuntimeSpec& rt = *pkg.Manifest.Runtime;
  auto exe = resolveRuntimeCommand(rt, pkg.Root, launchPathStyle());
  if (!exe) return Fail(newStartupFailure("resolve", start, "", exe.error(), &c));

  auto cmd = platform::Command::Create(Background(), *exe, rt.Args);
  cmd->Path = *exe;
  // A package's program is outside code: whatever the shell-tool switch says,
  // it never inherits the account token, a provider key or a credential-looking variable.
  cmd->Env = runtimeEnv(rt, pkg, installed, secrets::FilterEnv(platform::Environ()));
  proc::HideWindow(*cmd);
  // A grandchild that keeps standard error open must not hold the reap.
  cmd->WaitDelay = std::chrono::seconds(1);
  auto in = cmd->StdinPipe();
  if (!in) return Fail(newStartupFailure("pipes", start, "", in.error(), &c));
  auto out = cmd->StdoutPipe();
  if (!out) return Fail(newStartupFailure("pipes", start, "", out.error(), &c));
  auto tail = std::make_shared<TailBuffer>(kStderrTailBytes);
  // The callback holds its own reference to the buffer, so chunks have somewhere to go whatever
  // becomes of the Process.
  cmd->Stderr = [tail](std::string_view chunk) { tail->Write(chunk); };
  auto job = proc::StartTracked(*cmd);
  if (!job) return Fail(newStartupFailure("spawn", start, tail->String(), job.error(), &c));
  return std::make_unique<Process>(installed.Name, std::move(cmd), *job, std::move(*in), std::move(*out),
                                   std::move(tail));
}

}  // namespace qm::extension::sidecar
