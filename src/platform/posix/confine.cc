#include "platform/confine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/env.h"
#include "platform/process.h"

namespace qm::platform {
namespace {

constexpr const char* kTurnOff = "set [sandbox] bash = \"off\" in config.toml to run them unconfined";

// bwrap from the search path. Relative entries are skipped: they name the
// current folder, which is the workspace, and a repository must not get to
// choose the program that confines it.
std::string findBubblewrap() {
  const std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/bwrap";
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
  }
  return "";
}

// The flags every confined run gets: its own process, IPC, host-name and
// cgroup namespaces, a minimal /dev and a /proc of its own, the process tree
// ended with its parent, a session of its own (no terminal to push input
// into) and no capability, root or not.
void appendIsolation(std::vector<std::string>& out, bool network) {
  for (const char* a : {"--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid", "--unshare-ipc",
                        "--unshare-uts", "--unshare-cgroup-try"}) {
    out.emplace_back(a);
  }
  if (!network) out.emplace_back("--unshare-net");
  for (const char* a : {"--die-with-parent", "--new-session", "--cap-drop", "ALL"}) out.emplace_back(a);
}

// The first line of what bwrap printed, without its "bwrap: " prefix.
std::string firstLine(std::string text) {
  if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
  if (text.starts_with("bwrap: ")) text.erase(0, 7);
  return text;
}

ConfinementSupport probe(const std::string& program) {
  ConfinementSupport s;
  s.Supported = true;
  s.Program = program;
  std::vector<std::string> args;
  appendIsolation(args, false);
  args.insert(args.end(), {"--", "true"});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto cmd = Command::Create(ctx, program, args);
  std::string output;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&output](std::string_view chunk) {
    if (output.size() < 4096) output.append(chunk);
  };
  Error err = cmd->Run();
  cancel();
  if (!err) {
    s.Available = true;
    return s;
  }
  const std::string said = firstLine(output.empty() ? err.Message() : output);
  const bool namespaces = said.find("namespace") != std::string::npos || said.find("uid map") != std::string::npos ||
                          said.find("Operation not permitted") != std::string::npos;
  if (namespaces) {
    s.WhyCode = "sandbox.userns_disabled";
    s.Why = "user namespaces are disabled on this host, so bubblewrap (" + program +
            ") cannot confine shell commands (" + said + "); enable unprivileged user namespaces, or " + kTurnOff +
            ".";
  } else {
    s.WhyCode = "sandbox.bubblewrap_failed";
    s.Why = "bubblewrap (" + program + ") could not start a sandbox (" + said + "); " + kTurnOff + ".";
  }
  return s;
}

std::mutex probe_mu;
std::map<std::string, ConfinementSupport>& probes() {
  static std::map<std::string, ConfinementSupport> m;
  return m;
}

std::string realOrEmpty(const std::string& p) {
  if (p.empty()) return "";
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

}  // namespace

ConfinementSupport HostConfinement() {
  const std::string program = findBubblewrap();
  if (program.empty()) {
    ConfinementSupport s;
    s.Supported = true;
    s.WhyCode = "sandbox.bubblewrap_missing";
    s.Why = std::string("bubblewrap is not installed (no bwrap on the search path), so shell commands cannot be "
                        "confined; install the bubblewrap package, or ") +
            kTurnOff + ".";
    return s;
  }
  std::lock_guard lock(probe_mu);
  auto it = probes().find(program);
  if (it == probes().end()) it = probes().emplace(program, probe(program)).first;
  return it->second;
}

Result<std::vector<std::string>> ConfineArgv(const Confinement& c, const std::vector<std::string>& argv) {
  const ConfinementSupport s = HostConfinement();
  if (!s.Available) return Fail(Error::New(s.Why));
  std::vector<std::string> out{s.Program};
  appendIsolation(out, c.Network);
  for (const std::string& root : c.WriteRoots) {
    const std::string real = realOrEmpty(root);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.insert(out.end(), {"--bind", real, real});
  }
  // After the writable folders, so that a hidden path inside one stays hidden.
  for (const std::string& hidden : c.HiddenPaths) {
    const std::string real = realOrEmpty(hidden);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out.insert(out.end(), {"--tmpfs", real, "--remount-ro", real});
    } else {
      out.insert(out.end(), {"--ro-bind", "/dev/null", real});
    }
  }
  out.emplace_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

}  // namespace qm::platform
