#include "platform/sandbox_host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/posix/sandbox_wire.h"
#include "platform/privatedir.h"
#include "platform/single_instance.h"

extern char** environ;

namespace qm::platform {
namespace {

using hostClock = std::chrono::steady_clock;

// Hosts kept at once; past that the one used longest ago ends once idle.
constexpr size_t kMaxHosts = 8;
// A host whose bubblewrap gave up this soon after its start did not start:
// its confinement runs one bubblewrap per command from then on.
constexpr auto kStartGrace = std::chrono::seconds(2);

std::string hostRealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return "";
  return buf;
}

bool hostPathUnder(const std::string& root, const std::string& p) {
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// A program this program may run outside the sandbox: a regular file owned
// by root or by us that nobody else may change.
bool trustworthy(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0 || (st.st_mode & 022) != 0) return false;
  return st.st_uid == 0 || st.st_uid == ::geteuid();
}

// The socket files of servers that are gone.
void removeStaleSockets(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const long pid = std::strtol(name.c_str(), nullptr, 10);
    if (pid > 0 && name.ends_with(".sock") && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

// Runs jobs on one thread that lives as long as the program: bubblewrap's
// --die-with-parent follows the thread that started it, so a host started
// from a job's thread would end with that thread. Joined at exit, when the
// hosts end anyway.
class spawnerThread {
 public:
  ~spawnerThread() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    bool done = false;
    jobs_.push_back([&] {
      job();
      std::lock_guard inner(mu_);
      done = true;
      cv_.notify_all();
    });
    cv_.notify_all();
    // At exit a job not yet taken is dropped (callers take turns, so it is
    // the only one queued); one taken is waited for.
    cv_.wait(lock, [&] { return done || (stop_ && !jobs_.empty()); });
    if (!done) jobs_.clear();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !jobs_.empty() || stop_; });
      if (stop_) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

spawnerThread& spawner() {
  static spawnerThread s;
  return s;
}

struct hostEntry {
  pid_t pid = 0;
  int lifeline = -1;  // our end; its close ends the host
  std::string socket;
  hostClock::time_point started, lastUse;
};

struct registry {
  std::mutex mu;
  std::map<std::string, hostEntry> hosts;
  // Hosts asked to end once idle, reaped when they have.
  std::vector<hostEntry> retiring;
  std::set<std::string> failed;
  unsigned next = 0;
};

registry& hosts();

// At a normal exit the sockets go with their hosts (whose lifelines close
// with this process); a killed server's are removed by the next one.
void removeSockets() {
  registry& r = hosts();
  std::unique_lock lock(r.mu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  for (const auto& [key, h] : r.hosts) ::unlink(h.socket.c_str());
  for (const hostEntry& h : r.retiring) ::unlink(h.socket.c_str());
}

registry& hosts() {
  static auto* r = [] {
    auto* made = new registry;
    std::atexit(removeSockets);
    return made;
  }();
  return *r;
}

void forget(hostEntry& h) {
  if (h.lifeline >= 0) ::close(h.lifeline);
  h.lifeline = -1;
  std::error_code ec;
  std::filesystem::remove(h.socket, ec);
}

// Whether the host has ended; failed says whether bubblewrap itself gave up
// (an exit status of its own, not the end of an idle host or a kill).
bool ended(const hostEntry& h, bool* failed = nullptr) {
  int st = 0;
  pid_t got;
  do {
    got = ::waitpid(h.pid, &st, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (failed != nullptr) *failed = got == h.pid && WIFEXITED(st) && WEXITSTATUS(st) != 0;
  return got != 0;
}

// Waits, on the kernel's word (a process descriptor each), until every host
// has ended or until passes; those that ended are forgotten, the others
// returned.
std::vector<hostEntry> awaitEnded(std::vector<hostEntry> ending, hostClock::time_point until) {
  std::vector<pollfd> watch;
  for (const hostEntry& h : ending) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, h.pid, 0));
    if (fd >= 0) watch.push_back({fd, POLLIN, 0});
  }
  // Without process descriptors (an older kernel) the wait looks again every 2 ms.
  const bool watched = watch.size() == ending.size();
  for (;;) {
    std::erase_if(ending, [](hostEntry& h) {
      if (!ended(h)) return false;
      forget(h);
      return true;
    });
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - hostClock::now()).count();
    if (ending.empty() || left <= 0) break;
    const int timeout = watched ? static_cast<int>(left) : 2;
    if (::poll(watch.data(), watch.size(), timeout) < 0 && errno != EINTR) break;
    // An ended host stays readable: the next pass reaps it, and waits on those left.
    std::erase_if(watch, [](pollfd& p) {
      if (p.revents == 0) return false;
      ::close(p.fd);
      return true;
    });
  }
  for (const pollfd& p : watch) ::close(p.fd);
  return ending;
}

// Forgets hosts that ended (idle for long, or never started).
void sweep(registry& r) {
  const auto now = hostClock::now();
  for (auto it = r.hosts.begin(); it != r.hosts.end();) {
    bool failed = false;
    if (!ended(it->second, &failed)) {
      ++it;
      continue;
    }
    if (failed && now - it->second.started < kStartGrace) r.failed.insert(it->first);
    forget(it->second);
    it = r.hosts.erase(it);
  }
  std::erase_if(r.retiring, [](hostEntry& h) {
    if (!ended(h)) return false;
    forget(h);
    return true;
  });
}

void retireOldest(registry& r) {
  auto oldest = r.hosts.begin();
  for (auto it = r.hosts.begin(); it != r.hosts.end(); ++it) {
    if (it->second.lastUse < oldest->second.lastUse) oldest = it;
  }
  if (oldest == r.hosts.end()) return;
  const char b = sandboxwire::kRetire;
  (void)!::write(oldest->second.lifeline, &b, 1);
  r.retiring.push_back(oldest->second);
  r.hosts.erase(oldest);
}

// Moves fd to a number of at least 100 (close-on-exec), so that the spawn's
// renumbering to 3, 4 and 5 cannot overwrite one with another.
int high(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 100); }

std::optional<hostEntry> startHost(const std::vector<std::string>& confinement, const std::string& filter,
                                   const std::string& helper, const std::string& socket) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return std::nullopt;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) {
    ::close(listener);
    return std::nullopt;
  }
  std::strcpy(addr.sun_path, socket.c_str());
  ::unlink(socket.c_str());
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socket.c_str(), 0600) != 0 ||
      ::listen(listener, 128) != 0) {
    ::close(listener);
    ::unlink(socket.c_str());
    return std::nullopt;
  }
  int life[2];
  if (::pipe2(life, O_CLOEXEC) != 0) {
    ::close(listener);
    ::unlink(socket.c_str());
    return std::nullopt;
  }
  // Opened afresh: bubblewrap reads the filter from its start, and the
  // descriptor the filter was written through stands at its end.
  const int filterFd = ::open(filter.c_str(), O_RDONLY | O_CLOEXEC);
  const int fds[3] = {filterFd < 0 ? -1 : high(filterFd), high(listener), high(life[0])};
  if (filterFd >= 0) ::close(filterFd);
  ::close(listener);
  ::close(life[0]);
  std::vector<std::string> args = confinement;
  // The host is the sandbox's init: a command sees its own processes, the
  // host and the pane's other commands, nothing of bubblewrap.
  args.insert(args.end(), {"--as-pid-1", "--", helper, "host", "4", "5"});
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = -1;
  if (fds[0] >= 0 && fds[1] >= 0 && fds[2] >= 0) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_addopen(&fa, i, "/dev/null", i == 0 ? O_RDONLY : O_WRONLY, 0);
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, fds[i], 3 + i);
    posix_spawn_file_actions_addclosefrom_np(&fa, 6);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // A group of its own: a terminal's ^C to this program is not the sandbox's.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    spawner().run([&] { rc = ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), environ); });
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
  if (rc != 0) {
    ::close(life[1]);
    ::unlink(socket.c_str());
    return std::nullopt;
  }
  hostEntry h;
  h.pid = pid;
  h.lifeline = life[1];
  h.socket = socket;
  h.started = h.lastUse = hostClock::now();
  return h;
}

}  // namespace

std::string SandboxHostFolder() {
  static const std::string dir = [] {
    const std::string d = (std::filesystem::path(InstanceRuntimeDir()) / "sandbox").string();
    if (!EnsurePrivateDir(d)) return std::string();
    removeStaleSockets(d);
    return d;
  }();
  return dir;
}

std::string SandboxHelperPath() {
  static const std::string helper = [] {
    const std::string exe = hostRealPath("/proc/self/exe");
    if (!exe.empty()) {
      const std::string beside = (std::filesystem::path(exe).parent_path() / "quillmot-sandbox").string();
      if (trustworthy(beside)) return beside;
    }
#ifdef QM_SANDBOX_HELPER
    if (trustworthy(QM_SANDBOX_HELPER)) return hostRealPath(QM_SANDBOX_HELPER);
#endif
    return std::string();
  }();
  return helper;
}

std::optional<std::vector<std::string>> HostedArgv(const std::vector<std::string>& confinement,
                                                   const std::string& filter,
                                                   const std::vector<std::string>& command,
                                                   const std::vector<std::string>& fallback) {
  const std::string helper = SandboxHelperPath();
  const std::string folder = SandboxHostFolder();
  if (helper.empty() || folder.empty() || filter.empty() || command.empty()) return std::nullopt;
  // The client runs outside the sandbox: never a program a command could
  // have replaced in one of its write roots.
  for (size_t i = 0; i + 1 < confinement.size(); ++i) {
    if (confinement[i] == "--bind" && hostPathUnder(confinement[i + 1], helper)) return std::nullopt;
  }
  std::string key;
  for (const std::string& a : confinement) {
    key += a;
    key.push_back('\0');
  }
  registry& r = hosts();
  std::lock_guard lock(r.mu);
  sweep(r);
  if (r.failed.contains(key)) return std::nullopt;
  auto it = r.hosts.find(key);
  if (it == r.hosts.end()) {
    if (r.hosts.size() >= kMaxHosts) retireOldest(r);
    const std::string socket =
        folder + "/" + std::to_string(::getpid()) + "-" + std::to_string(r.next++) + ".sock";
    std::optional<hostEntry> h = startHost(confinement, filter, helper, socket);
    if (!h) {
      r.failed.insert(key);
      return std::nullopt;
    }
    it = r.hosts.emplace(key, std::move(*h)).first;
  }
  it->second.lastUse = hostClock::now();
  std::vector<std::string> out{helper, "run", it->second.socket, std::to_string(::getpid()),
                               std::to_string(command.size())};
  out.insert(out.end(), fallback.begin(), fallback.end());
  return out;
}

namespace {
// Whether a folder the key's confinement binds writable is gone: no launch
// asks for that confinement again (the root would be left out).
bool bindsAGoneFolder(const std::string& key) {
  std::vector<std::string_view> args;
  for (size_t at = 0; at < key.size();) {
    const size_t end = key.find('\0', at);
    args.emplace_back(key.data() + at, end - at);
    at = end + 1;
  }
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    struct stat st {};
    if (args[i] == "--bind" && ::stat(std::string(args[i + 1]).c_str(), &st) != 0 && errno == ENOENT) return true;
  }
  return false;
}
}  // namespace

void EndStaleSandboxHosts() {
  registry& r = hosts();
  std::lock_guard lock(r.mu);
  sweep(r);
  std::vector<hostEntry> ending;
  for (auto it = r.hosts.begin(); it != r.hosts.end();) {
    if (!bindsAGoneFolder(it->first)) {
      ++it;
      continue;
    }
    const char b = sandboxwire::kRetire;
    (void)!::write(it->second.lifeline, &b, 1);
    ending.push_back(it->second);
    it = r.hosts.erase(it);
  }
  // An idle host ends at once; one still running a command is left to end
  // when that command has.
  for (hostEntry& h : awaitEnded(std::move(ending), hostClock::now() + std::chrono::seconds(1))) {
    r.retiring.push_back(h);
  }
}

std::vector<int> SandboxHostPids() {
  registry& r = hosts();
  std::lock_guard lock(r.mu);
  sweep(r);
  std::vector<int> out;
  for (const auto& [key, h] : r.hosts) out.push_back(h.pid);
  return out;
}

}  // namespace qm::platform
