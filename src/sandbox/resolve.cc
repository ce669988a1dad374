/*
 * Chooses the shell for running commands from a preferred kind and an optional path, and can also
 * verify a choice or list what is installed. The decisions work on a shellHost, a set of callbacks
 * for lookup, file checks and probes, which currentHost fills with the real machine. A bash found
 * on the host is accepted only after it has run a trivial command. Those probes share one
 * process-wide record, so resolutions on several threads, including the one PrewarmShell starts,
 * wait for a running probe or reuse its success.
 */
#include "sandbox/resolve.h"

#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "path/path.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/process.h"
#include "proc/proc.h"
#include "sandbox/resolve_internal.h"
#include "sandbox/shell_internal.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::sandbox {

namespace {

// Unset variables are skipped, so a host without them gets no candidates from here. Two variables
// can name the same folder, so callers must tolerate repeats.
std::vector<std::string> programRoots() {
  std::vector<std::string> roots;
  for (const char* name : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    std::string v = platform::Getenv(name);
    if (!v.empty()) roots.push_back(v);
  }
  return roots;
}

// Can be empty when neither variable is set; callers check for that before building a path.
std::string windowsFolder() {
  std::string root = platform::Getenv("SystemRoot");
  return root.empty() ? platform::Getenv("windir") : root;
}

std::string lowerExeBase(std::string_view path) {
  // Lower-cased before the suffix test, so "PWSH.EXE" becomes "pwsh".
  std::string base = text::ToLowerASCII(shellBaseName(path));
  if (base.ends_with(".exe")) base.resize(base.size() - 4);
  return base;
}

// Uses the error_code form, so an unreadable path counts as absent instead of throwing. A
// directory does not count as a file.
bool hostFileExists(const std::string& p) {
  std::error_code ec;
  auto info = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(info) && !std::filesystem::is_directory(info);
}

bool runBashProbe(const std::string& exe) {
  // Without a time limit, a program that hangs would block the resolution and everyone waiting on
  // the same probe.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  auto cmd = platform::Command::Create(ctx, exe, {"-c", "true"});
  cmd->Env = secrets::ProcessEnv();
  cmd->WaitDelay = std::chrono::seconds(1);
  proc::HideWindow(*cmd);
  Error err = cmd->Run();
  cancel();
  return !err;
}

// A shell that ran once stays usable for the process's life; every runtime
// build and shell tool resolves again, and a probe costs a child process.
bashProbes& hostProbes() {
  static bashProbes* probes = new bashProbes(runBashProbe);  // outlives threads still probing at exit
  return *probes;
}

bool hostProbeBash(const std::string& exe) { return hostProbes().probe(exe); }

}  // namespace

// Remembers successes only. A failed program is run again by the next caller, even one that was
// waiting for the failed probe, so a shell installed or repaired later is still found.
bool bashProbes::probe(const std::string& exe) {
  {
    std::unique_lock lock(mu_);
    // A probe of the same program already running is waited for, not repeated.
    cv_.wait(lock, [&] { return !running_.contains(exe); });
    // Checked after the wait, since the probe just waited for may have passed. The check and the
    // insert happen under one hold of the lock, so two threads cannot both start the same program.
    if (passed_.contains(exe)) return true;
    running_.insert(exe);
  }
  // Runs without the lock, so probes of different programs go side by side.
  const bool ok = run_(exe);
  {
    std::lock_guard lock(mu_);
    // Erased on failure as well; an entry left behind would block later callers for this program
    // forever.
    running_.erase(exe);
    if (ok) passed_.insert(exe);
  }
  // Waiters for different programs share this condition variable, so waking only one could pick a
  // thread that still has to wait.
  cv_.notify_all();
  return ok;
}

// The order is the order of preference, because bash() takes the first candidate that passes:
// machine-wide folders before the per-user one, and "bin" before "usr\bin" within each.
std::vector<std::string> windowsBashCandidates(path::PathStyle style) {
  std::vector<std::string> roots = programRoots();
  std::string local = platform::Getenv("LOCALAPPDATA");
  if (!local.empty()) roots.push_back(path::Join({local, "Programs"}, style));
  std::vector<std::string> out;
  for (const auto& root : roots) {
    out.push_back(path::Join({root, "Git", "bin", "bash.exe"}, style));
    out.push_back(path::Join({root, "Git", "usr", "bin", "bash.exe"}, style));
  }
  return out;
}

std::vector<std::string> windowsPowerShellCandidates(path::PathStyle style) {
  std::vector<std::string> out;
  for (const auto& root : programRoots()) out.push_back(path::Join({root, "PowerShell", "7", "pwsh.exe"}, style));
  std::string win = windowsFolder();
  if (!win.empty()) out.push_back(path::Join({win, "System32", "WindowsPowerShell", "v1.0", "powershell.exe"}, style));
  return out;
}

// Treats anything below the Windows folder as the WSL launcher, for example
// C:\Windows\System32\bash.exe. Without a known Windows folder nothing is refused.
bool isWindowsWSLBash(std::string_view p) {
  if (p.empty()) return false;
  std::string win = windowsFolder();
  if (win.empty()) return false;
  const auto w = path::PathStyle::Windows;
  std::string cleanPath = text::ToLowerASCII(path::Clean(p, w));
  // The closing backslash keeps a sibling such as C:\WindowsTools from matching.
  std::string prefix = text::ToLowerASCII(path::Clean(win, w)) + "\\";
  return cleanPath.starts_with(prefix);
}

std::optional<Shell> shellHost::bash() const {
  // The path test comes before the probe, so a WSL bash is ruled out without being started.
  if (auto found = lookPath("bash"); found && !isWSLBash(*found) && probeBash(*found)) {
    return Shell{ShellKind::Bash, *found};
  }
  for (const auto& c : bashCandidates()) {
    if (fileExists(c) && probeBash(c)) return Shell{ShellKind::Bash, c};
  }
  return std::nullopt;
}

// The order of names outranks the place: every candidate and the search path are tried for the
// first name before the second is considered. No probe is run; an existing file is enough.
std::optional<Shell> shellHost::powerShell(const std::vector<std::string>& names) const {
  for (const auto& name : names) {
    std::string want = text::ToLowerASCII(name);
    for (const auto& c : powerShellCandidates()) {
      if (lowerExeBase(c) == want && fileExists(c)) return Shell{ShellKind::PowerShell, c};
    }
    if (auto found = lookPath(name)) return Shell{ShellKind::PowerShell, *found};
  }
  return std::nullopt;
}

// Always returns something. The last resort is the bare name "bash", unprobed, so a missing shell
// shows up only when a command is run.
Shell shellHost::autoShell() const {
  if (auto b = bash()) return *b;
  if (goos == "windows") {
    if (auto p = powerShell({"pwsh", "powershell"})) return *p;
  }
  return Shell{ShellKind::Bash, "bash"};
}

std::vector<Shell> shellHost::available() const {
  std::vector<Shell> all;
  if (auto b = bash()) all.push_back(*b);
  // bash() stops at its first hit, so the remaining candidates are gathered here; the one it may
  // have returned is removed as a repeat below.
  for (const auto& c : bashCandidates()) {
    if (fileExists(c) && probeBash(c)) all.push_back(Shell{ShellKind::Bash, c});
  }
  if (auto p = powerShell({"pwsh"})) all.push_back(*p);
  if (auto p = powerShell({"powershell"})) all.push_back(*p);
  std::vector<Shell> out;
  std::set<std::string> seen;
  for (auto& s : all) {
    if (s.Path.empty()) continue;
    // Paths that differ only in ASCII letter case count as one shell, and the first spelling found
    // stays.
    if (!seen.insert(text::ToLowerASCII(s.Path)).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

shellHost currentHost() {
  // Captured by value below, because the callbacks are used after this function has returned.
  const auto style = platform::HostPathStyle();
  shellHost h;
  h.goos = std::string(platform::HostOS());
  h.lookPath = [](std::string_view name) { return platform::LookPath(name); };
  h.fileExists = hostFileExists;
  h.bashCandidates = [style] { return windowsBashCandidates(style); };
  h.powerShellCandidates = [style] { return windowsPowerShellCandidates(style); };
  h.probeBash = hostProbeBash;
  h.isWSLBash = [](const std::string& p) { return isWindowsWSLBash(p); };
  return h;
}

namespace {

void warnMissingShell(const WarningSink& warnings, std::string_view prefer, bool recognised) {
  if (!warnings) return;
  if (recognised) {
    warnings(
        text::Sprintf("warning: [tools.shell] prefer=%q but that shell was not found; using auto-detection\n", prefer));
  } else {
    warnings(text::Sprintf(
        "warning: [tools.shell] prefer=%q is not recognised (use auto/bash/powershell); using auto-detection\n",
        prefer));
  }
}

}  // namespace

// The path matters only together with an explicit kind; "auto" or an empty preference ignores it.
// Failure never reaches the caller as an error: the result falls back to autoShell, with a warning
// if a sink was given.
Shell resolveShell(const shellHost& host, std::string_view prefer, std::string_view path, const WarningSink& warnings) {
  std::string p = text::ToLowerASCII(text::TrimSpace(prefer));
  std::string exe(path);
  if (p.empty() || p == "auto") return host.autoShell();
  if (p == "bash") {
    // A path that does not work is passed over without a warning as long as the search below finds
    // a bash.
    if (!exe.empty() && host.fileExists(exe) && host.probeBash(exe)) return Shell{ShellKind::Bash, exe};
    if (auto b = host.bash()) return *b;
    warnMissingShell(warnings, prefer, true);
    return host.autoShell();
  }
  if (p == "pwsh" || p == "powershell") {
    if (!exe.empty() && host.fileExists(exe)) return Shell{ShellKind::PowerShell, exe};
    // Both names are always tried, and the user's word decides which comes first: "powershell"
    // starts with powershell, "pwsh" with pwsh.
    std::vector<std::string> names = text::EqualFold(text::TrimSpace(prefer), "powershell")
                                         ? std::vector<std::string>{"powershell", "pwsh"}
                                         : std::vector<std::string>{"pwsh", "powershell"};
    if (auto ps = host.powerShell(names)) return *ps;
    warnMissingShell(warnings, prefer, true);
    return host.autoShell();
  }
  warnMissingShell(warnings, prefer, false);
  return host.autoShell();
}

// Reports what resolveShell would only warn about or pass over. Nothing is searched for: with an
// empty path only the kind is checked.
Error verifyShell(const shellHost& host, std::string_view prefer, std::string_view path) {
  std::string p = text::ToLowerASCII(text::TrimSpace(prefer));
  if (!p.empty() && p != "auto" && p != "bash" && p != "powershell" && p != "pwsh") {
    return text::GoErrorf("shell %q: must be auto, bash, powershell or pwsh", prefer);
  }
  std::string exe(text::TrimSpace(path));
  if (exe.empty()) return Error();
  if (!host.fileExists(exe)) return text::GoErrorf("%s: no such executable", exe);
  bool powershell = p == "powershell" || p == "pwsh";
  // An empty or "auto" kind is probed like bash; only the two PowerShell kinds skip the probe.
  if (!powershell && !host.probeBash(exe)) return text::GoErrorf("%s: did not run a command", exe);
  return Error();
}

Shell ResolveShell(std::string_view prefer, std::string_view path, const WarningSink& warnings) {
  return resolveShell(currentHost(), prefer, path, warnings);
}

Error VerifyShell(std::string_view prefer, std::string_view path) { return verifyShell(currentHost(), prefer, path); }

std::vector<Shell> DetectShells() { return currentHost().available(); }

// The jthread joins when it is destroyed, so dropping a ShellWarmup waits for its resolution to
// end.
struct ShellWarmup::State {
  std::jthread thread;
};

ShellWarmup::ShellWarmup() = default;
// Defined here, where State is complete, because destroying the owned State needs its full type.
ShellWarmup::~ShellWarmup() = default;
ShellWarmup::ShellWarmup(ShellWarmup&&) noexcept = default;
ShellWarmup& ShellWarmup::operator=(ShellWarmup&&) noexcept = default;

// Returns at once while the probes run in the background. The thread gets its own copies of both
// strings, since the views may end before it does, and passes a null sink so that no warning
// appears twice.
ShellWarmup PrewarmShell(std::string_view prefer, std::string_view path) {
  ShellWarmup warm;
  warm.state_ = std::make_unique<ShellWarmup::State>();
  // The same resolution, for its probes only: the caller's own resolution
  // reports the warnings and finds the probes done or running.
  warm.state_->thread = std::jthread([p = std::string(prefer), exe = std::string(path)] {
    (void)resolveShell(currentHost(), p, exe, nullptr);
  });
  return warm;
}

}  // namespace qm::sandbox
