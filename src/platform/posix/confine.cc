#include "platform/confine.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/sandbox_host.h"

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

// Bound over themselves read-only after the sandbox's own /proc is mounted
// (/sys is read-only with the rest of "/").
constexpr const char* kReadOnlyKernel[] = {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus", "/proc/fs"};
// Seen as empty files.
constexpr const char* kHiddenKernel[] = {"/proc/kcore",       "/proc/kmsg",         "/proc/keys",
                                         "/proc/timer_list",  "/proc/sched_debug",  "/proc/latency_stats",
                                         "/proc/kallsyms",    "/proc/modules"};

// The flags every confined run gets: its own process, IPC, host-name and
// cgroup namespaces, a minimal /dev and a /proc of its own, the process tree
// ended with its parent, a session of its own (no terminal to push input
// into) and no capability, root or not.
void appendIsolation(std::vector<std::string>& out, bool network) {
  // A user namespace of its own also when the server runs as root: only
  // then does bubblewrap empty the capability bounding set.
  for (const char* a : {"--unshare-user", "--ro-bind", "/", "/", "--dev", "/dev", "--proc", "/proc", "--unshare-pid",
                        "--unshare-ipc", "--unshare-uts", "--unshare-cgroup-try"}) {
    out.emplace_back(a);
  }
  if (!network) out.emplace_back("--unshare-net");
  for (const char* a : {"--die-with-parent", "--new-session", "--cap-drop", "ALL"}) out.emplace_back(a);
  // A fresh /proc has the kernel's settings writable to uid 0, capabilities
  // or not: core_pattern alone would run a workspace script as host root.
  // Only what this kernel has: a mount needs its mount point.
  struct stat st {};
  for (const char* p : kReadOnlyKernel) {
    if (::lstat(p, &st) == 0) out.insert(out.end(), {"--ro-bind", p, p});
  }
  for (const char* p : kHiddenKernel) {
    if (::lstat(p, &st) == 0) out.insert(out.end(), {"--ro-bind", "/dev/null", p});
  }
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

// System calls no build or test needs and that reach past the sandbox: they
// fail with EPERM, so a program that tries one goes on.
constexpr const char* kRefused[] = {
    "mount",         "umount",        "umount2",         "pivot_root",     "open_tree",   "move_mount",
    "fsopen",        "fsconfig",      "fsmount",         "fspick",         "mount_setattr", "setns",
    "kexec_load",    "kexec_file_load", "init_module",   "finit_module",   "delete_module", "bpf",
    "perf_event_open", "keyctl",      "add_key",         "request_key",    "io_uring_setup", "io_uring_enter",
    "io_uring_register", "userfaultfd", "open_by_handle_at", "swapon",     "swapoff",     "reboot",
    "syslog",        "acct",          "quotactl",        "lookup_dcookie", "nfsservctl",  "uselib",
    "iopl",          "ioperm",        "vhangup"};

struct seccompFilter {
  // "/proc/<pid>/fd/<n>" of a sealed memory file holding the program.
  std::string path;
  std::string problem;
};

int resolveSyscall(const char* name) { return seccomp_syscall_resolve_name(name); }

// The filter, compiled once into a sealed memory file that a command can
// neither change nor reach (it lives in the server's own descriptor table).
seccompFilter buildSeccomp() {
  seccompFilter f;
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    f.problem = "libseccomp could not start a filter";
    return f;
  }
  int rc = 0;
  for (const char* name : kRefused) {
    const int nr = resolveSyscall(name);
    if (nr == __NR_SCMP_ERROR) continue;
    if (nr < 0) continue;  // not a system call on this architecture
    if ((rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), nr, 0)) != 0) break;
  }
  // A new user namespace would give back every capability inside it.
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
  }
  if (rc == 0) {
    rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                          SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_NEWUSER, CLONE_NEWUSER));
  }
  // clone3 keeps its flags in memory a filter cannot read: "not here" makes
  // the C library fall back to clone, which the rule above sees.
  if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
  int fd = -1;
  if (rc == 0) {
    fd = ::memfd_create("quillmot-seccomp", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) rc = -errno;
  }
  if (rc == 0) rc = seccomp_export_bpf(ctx, fd);
  seccomp_release(ctx);
  if (rc == 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) rc = -errno;
  if (rc != 0) {
    if (fd >= 0) ::close(fd);
    f.problem = std::string("the seccomp filter could not be built (") + std::strerror(-rc) + ")";
    return f;
  }
  f.path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
  return f;
}

const seccompFilter& seccomp() {
  static const seccompFilter f = buildSeccomp();
  return f;
}

// The number of components of a clean absolute path: parents sort first.
size_t depthOf(const std::string& p) { return static_cast<size_t>(std::count(p.begin(), p.end(), '/')); }

WriteRoot refused(WriteRoot r, std::string state, std::string_view why) {
  r.State = std::move(state);
  r.Reason = "write root " + r.Path + " stays read-only: " + std::string(why);
  return r;
}

}  // namespace

WriteRoot OpenWriteRoot(std::string_view path) {
  WriteRoot r;
  r.Path = std::string(path);
  if (r.Path.empty() || r.Path.front() != '/') return refused(r, "relative", "it is not an absolute path");
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return refused(r, "unreadable", std::strerror(errno));
  size_t start = 1;
  while (start < r.Path.size()) {
    size_t end = r.Path.find('/', start);
    if (end == std::string::npos) end = r.Path.size();
    const std::string part = r.Path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      ::close(fd);
      return refused(r, "relative", "it names a parent folder (\"..\")");
    }
    struct stat st {};
    if (::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == ENOENT) return refused(r, "missing", "it did not exist when the pane was built");
      return refused(r, "unreadable", std::strerror(e));
    }
    if (S_ISLNK(st.st_mode)) {
      ::close(fd);
      return refused(r, "link", "\"" + r.Path.substr(0, end) + "\" is a symbolic link, which is never followed");
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return refused(r, "not_folder", "\"" + r.Path.substr(0, end) + "\" is not a folder");
    }
    const int next = ::openat(fd, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int e = errno;
    ::close(fd);
    if (next < 0) return refused(r, "unreadable", std::strerror(e));
    fd = next;
  }
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok) return refused(r, "unreadable", std::strerror(errno));
  r.State = "writable";
  r.Dev = static_cast<uint64_t>(st.st_dev);
  r.Ino = static_cast<uint64_t>(st.st_ino);
  return r;
}

WriteRoot RecheckWriteRoot(const WriteRoot& opened) {
  if (!opened.Writable()) return opened;
  WriteRoot now = OpenWriteRoot(opened.Path);
  if (!now.Writable()) {
    now.Reason = "write root " + opened.Path + " stays read-only: it is no longer the folder opened when the pane was "
                 "built (" + now.State + ")";
    now.State = "changed";
    return now;
  }
  if (now.Dev != opened.Dev || now.Ino != opened.Ino) {
    return refused(opened, "changed", "it is no longer the folder opened when the pane was built");
  }
  return now;
}

ConfinementFloor ConfinementFloorOf() {
  ConfinementFloor f;
  for (const char* p : kReadOnlyKernel) f.ReadOnlyKernelPaths.emplace_back(p);
  f.ReadOnlyKernelPaths.emplace_back("/sys");
  for (const char* p : kHiddenKernel) f.HiddenKernelPaths.emplace_back(p);
  for (const char* n : kRefused) f.RefusedSyscalls.emplace_back(n);
  f.RefusedSyscalls.emplace_back("unshare(CLONE_NEWUSER)");
  f.RefusedSyscalls.emplace_back("clone(CLONE_NEWUSER)");
  f.RefusedSyscalls.emplace_back("clone3");
  f.SeccompProblem = seccomp().problem;
  return f;
}

namespace {
enum class mountKind { write, hidden, readOnly };

struct mountOp {
  std::string path;
  mountKind kind;
  bool dir = false;
};

// Parents before children, so each mount lies over the one that holds it.
// At one path a write root wins over a hidden folder (a workspace opened in
// the program's own home is still the workspace), and a read-only mount
// comes last.
void appendMounts(std::vector<std::string>& out, const Confinement& c) {
  std::vector<mountOp> ops;
  for (const WriteRoot& opened : c.OpenedWriteRoots) {
    const WriteRoot now = RecheckWriteRoot(opened);
    if (now.Writable()) ops.push_back({now.Path, mountKind::write, true});
  }
  for (const std::string& root : c.WriteRoots) {
    const WriteRoot now = OpenWriteRoot(root);
    if (now.Writable()) ops.push_back({now.Path, mountKind::write, true});
  }
  std::vector<std::string> hiddenDirs;
  std::vector<std::string> hiddenPaths = c.HiddenPaths;
  // The long-lived sandboxes' sockets: a command that reached one could
  // start commands in another pane's sandbox.
  if (std::string folder = SandboxHostFolder(); !folder.empty()) hiddenPaths.push_back(std::move(folder));
  for (const std::string& hidden : hiddenPaths) {
    const std::string real = realOrEmpty(hidden);
    struct stat st {};
    if (real.empty() || ::stat(real.c_str(), &st) != 0) continue;
    ops.push_back({real, mountKind::hidden, S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode)) hiddenDirs.push_back(real);
  }
  for (const std::string& p : c.ReadOnlyPaths) {
    struct stat st {};
    // Bound at the path as written: a link there is not followed anywhere.
    if (p.empty() || p.front() != '/' || ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    ops.push_back({p, mountKind::readOnly, S_ISDIR(st.st_mode)});
  }
  std::stable_sort(ops.begin(), ops.end(), [](const mountOp& a, const mountOp& b) {
    const size_t da = depthOf(a.path), db = depthOf(b.path);
    if (da != db) return da < db;
    if (a.path != b.path) return a.path < b.path;
    auto rank = [](mountKind k) { return k == mountKind::hidden ? 0 : k == mountKind::write ? 1 : 2; };
    return rank(a.kind) < rank(b.kind);
  });
  for (const mountOp& op : ops) {
    switch (op.kind) {
      case mountKind::write:
        out.insert(out.end(), {"--bind", op.path, op.path});
        break;
      case mountKind::hidden:
        if (op.dir) {
          out.insert(out.end(), {"--tmpfs", op.path});
        } else {
          out.insert(out.end(), {"--ro-bind", "/dev/null", op.path});
        }
        break;
      case mountKind::readOnly:
        out.insert(out.end(), {"--ro-bind", op.path, op.path});
        break;
    }
  }
  // Last, so that what is bound inside a hidden folder found its mount point.
  for (const std::string& d : hiddenDirs) {
    const bool written = std::any_of(ops.begin(), ops.end(),
                                     [&d](const mountOp& op) { return op.kind == mountKind::write && op.path == d; });
    if (!written) out.insert(out.end(), {"--remount-ro", d});
  }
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
  const seccompFilter& filter = seccomp();
  std::vector<std::string> confinement{s.Program};
  appendIsolation(confinement, c.Network);
  if (!filter.path.empty()) confinement.insert(confinement.end(), {"--seccomp", "3"});
  appendMounts(confinement, c);
  std::vector<std::string> out;
  if (!filter.path.empty()) {
    // The filter goes to bwrap as a descriptor, opened by a shell right before
    // bwrap starts: the spawn passes on no descriptor of its own.
    out = {"/bin/sh", "-c", "exec 3<\"$0\" && exec \"$@\"", filter.path};
  }
  out.insert(out.end(), confinement.begin(), confinement.end());
  out.emplace_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  // The same confinement, in the long-lived sandbox started with exactly
  // these arguments; this vector is what runs when that one cannot.
  if (!filter.path.empty()) {
    if (auto hosted = HostedArgv(confinement, filter.path, argv, out)) return std::move(*hosted);
  }
  return out;
}

}  // namespace qm::platform
