// quillmot-sandbox: one long-lived sandbox into which many confined commands
// start cheaply, and the small client that stands for one such command.
//
//   quillmot-sandbox host <listen fd> <lifeline fd>
//     Runs as bubblewrap's command, so inside the sandbox with its
//     confinement. Takes connections on the listening socket; for each, a
//     reaper of its own runs the command and ends whatever it left. The end of
//     the lifeline (the server ended, however) ends every command and the host.
//   quillmot-sandbox run <socket> <server pid> <n> <fallback argv...>
//     Runs outside, as the server's ordinary child: hands its standard
//     descriptors, environment and folder to the host, runs the last n
//     arguments there and ends as the command ended. Signals it gets go to
//     the command. When no host answers, it runs the fallback argv (the same
//     confinement, one bubblewrap for this command alone).
//
// Small and quick to start: libc only, linked statically.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/posix/sandbox_wire.h"

extern char** environ;

namespace {

namespace wire = qm::platform::sandboxwire;

constexpr int kIdleSeconds = 60;

void say(const char* a, const char* b = "", const char* c = "") {
  std::string line = std::string("quillmot-sandbox: ") + a + b + c + "\n";
  ssize_t off = 0;
  while (off < static_cast<ssize_t>(line.size())) {
    const ssize_t n = ::write(2, line.data() + off, line.size() - static_cast<size_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += n;
  }
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool sendMessage(int fd, char kind, int32_t value) {
  char buf[5];
  buf[0] = kind;
  std::memcpy(buf + 1, &value, sizeof value);
  return writeAll(fd, buf, sizeof buf);
}

int signalFd(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
}

void drainSignalFd(int fd) {
  signalfd_siginfo si[8];
  while (::read(fd, si, sizeof si) > 0) {
  }
}

// ---- the host's side ----

// This process's children: the kernel's list, else a walk of /proc.
std::vector<pid_t> childrenOf(pid_t self) {
  std::vector<pid_t> out;
  const std::string path = "/proc/self/task/" + std::to_string(self) + "/children";
  if (FILE* f = std::fopen(path.c_str(), "re")) {
    long v;
    while (std::fscanf(f, "%ld", &v) == 1) out.push_back(static_cast<pid_t>(v));
    std::fclose(f);
    return out;
  }
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    const std::string stat = std::string("/proc/") + e->d_name + "/stat";
    FILE* f = std::fopen(stat.c_str(), "re");
    if (f == nullptr) continue;
    char buf[512];
    const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The parent follows the name, which may hold anything but ends at the last ')'.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %c %ld", &state, &ppid) == 2 && ppid == self) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  ::closedir(d);
  return out;
}

struct request {
  std::vector<std::string> argv, env;
  std::string cwd;
  int fds[3] = {-1, -1, -1};
};

// The request's first part: its length, with room for the three descriptors.
struct lengthMessage {
  uint32_t len = 0;
  iovec iov{};
  alignas(cmsghdr) char control[CMSG_SPACE(3 * sizeof(int))] = {};
  msghdr msg{};
  lengthMessage() {
    iov = {&len, sizeof len};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  lengthMessage(const lengthMessage&) = delete;
  lengthMessage& operator=(const lengthMessage&) = delete;
};

bool readRequest(int conn, request& req) {
  lengthMessage m;
  msghdr& msg = m.msg;
  uint32_t& len = m.len;
  ssize_t got;
  do {
    got = ::recvmsg(conn, &msg, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof len)) return false;
  int nfds = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < n; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (nfds < 3) {
        req.fds[nfds++] = fd;
      } else {
        ::close(fd);
      }
    }
  }
  if (nfds != 3 || (msg.msg_flags & MSG_CTRUNC) != 0 || len == 0 || len > wire::kMaxRequest) return false;
  std::string body(len, '\0');
  if (!readAll(conn, body.data(), len) || body.back() != '\0') return false;
  std::vector<std::string> parts;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find('\0', at);
    parts.emplace_back(body, at, end - at);
    at = end + 1;
  }
  size_t i = 0;
  auto count = [&](size_t& n) {
    if (i >= parts.size()) return false;
    char* end = nullptr;
    const unsigned long v = std::strtoul(parts[i].c_str(), &end, 10);
    if (parts[i].empty() || *end != '\0' || v > parts.size()) return false;
    n = v;
    ++i;
    return true;
  };
  size_t argc = 0, envc = 0;
  if (!count(argc) || argc == 0 || i + argc > parts.size()) return false;
  req.argv.assign(parts.begin() + static_cast<long>(i), parts.begin() + static_cast<long>(i + argc));
  i += argc;
  if (!count(envc) || i + envc + 1 != parts.size()) return false;
  req.env.assign(parts.begin() + static_cast<long>(i), parts.begin() + static_cast<long>(i + envc));
  req.cwd = parts.back();
  return true;
}

[[noreturn]] void runCommand(const request& req) {
  // A session of its own, as bubblewrap gives a command; and the subreaper
  // of all it starts, so that the whole tree stays below it while it runs.
  ::setsid();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sigset_t none;
  sigemptyset(&none);
  for (int s = 1; s < NSIG; ++s) ::signal(s, SIG_DFL);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int i = 0; i < 3; ++i) {
    if (req.fds[i] == i) {
      ::fcntl(i, F_SETFD, 0);
    } else {
      ::dup2(req.fds[i], i);
    }
  }
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  std::vector<char*> argv, env;
  for (const std::string& a : req.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : req.env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  if (!req.cwd.empty() && ::chdir(req.cwd.c_str()) != 0) {
    say(req.cwd.c_str(), ": ", std::strerror(errno));
    ::_exit(1);
  }
  environ = env.data();
  ::execvp(argv[0], argv.data());
  const int e = errno;
  say(argv[0], ": ", std::strerror(e));
  // As a shell answers: 127 for a program not found, 126 for one it cannot run.
  ::_exit(e == ENOENT || e == ENOTDIR ? 127 : 126);
}

long nowSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// A command running in the host: its client's connection, by the pid of
// its main process (the leader of its session and group).
struct running {
  int conn = -1;
  bool clientGone = false;
};

// The host is the sandbox's pid 1. A command's main process is the
// subreaper of its own tree while it runs, so what it leaves comes to the
// host only once it has ended; every child of the host that is not the main
// process of a running command is therefore a leftover of one that ended,
// and is killed, until none is left.
void endLeftovers(const std::map<pid_t, running>& commands, int sigfd) {
  const pid_t self = ::getpid();
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    int left = 0;
    for (pid_t kid : childrenOf(self)) {
      if (commands.contains(kid)) continue;
      ::kill(kid, SIGKILL);
      ++left;
    }
    if (left == 0) return;
    pollfd p{sigfd, POLLIN, 0};
    (void)::poll(&p, 1, 10);
    drainSignalFd(sigfd);
  }
}

// Takes one connection: its request, then the command started. The
// command's pid, or 0 when nothing was started.
pid_t start(int conn) {
  // A client sends its whole request at once: one that stalls is dropped.
  timeval limit{5, 0};
  ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  request req;
  if (!readRequest(conn, req)) {
    for (int fd : req.fds) {
      if (fd >= 0) ::close(fd);
    }
    return 0;
  }
  const pid_t child = ::fork();
  if (child == 0) runCommand(req);
  for (int fd : req.fds) ::close(fd);
  if (child < 0) return 0;
  if (!writeAll(conn, &wire::kAccepted, 1)) {
    ::kill(child, SIGKILL);
    return child;
  }
  return child;
}

int host(int listener, int lifeline) {
  ::fcntl(listener, F_SETFD, FD_CLOEXEC);
  ::fcntl(lifeline, F_SETFD, FD_CLOEXEC);
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  // Not pid 1 (started without --as-pid-1): leftovers still come here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const int sigfd = signalFd({SIGCHLD, SIGPIPE});
  if (sigfd < 0) return 1;
  const uid_t self = ::geteuid();
  std::map<pid_t, running> commands;
  bool retiring = false;
  long idleSince = nowSeconds();
  for (;;) {
    // Commands that ended: first what they left, then their status.
    std::vector<std::pair<pid_t, int>> ended;
    for (;;) {
      int st = 0;
      const pid_t got = ::waitpid(-1, &st, WNOHANG);
      if (got <= 0) break;
      if (commands.contains(got)) ended.emplace_back(got, st);
    }
    if (!ended.empty()) {
      std::vector<running> done;
      for (const auto& [pid, st] : ended) {
        done.push_back(commands[pid]);
        commands.erase(pid);
      }
      endLeftovers(commands, sigfd);
      for (size_t i = 0; i < done.size(); ++i) {
        const int st = ended[i].second;
        if (!done[i].clientGone) {
          if (WIFSIGNALED(st)) {
            sendMessage(done[i].conn, wire::kSignaled, WTERMSIG(st));
          } else {
            sendMessage(done[i].conn, wire::kExited, WEXITSTATUS(st));
          }
        }
        ::close(done[i].conn);
      }
      if (commands.empty()) idleSince = nowSeconds();
    }
    int timeout = -1;
    if (commands.empty()) {
      const long left = kIdleSeconds - (nowSeconds() - idleSince);
      if (retiring || left <= 0) {
        // Whoever connected before the listener closes is still served.
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return 0;
        timeout = 0;
      } else {
        timeout = static_cast<int>(left * 1000);
      }
    }
    std::vector<pollfd> fds = {{lifeline, POLLIN, 0}, {sigfd, POLLIN, 0}, {listener, POLLIN, 0}};
    std::vector<pid_t> order;
    for (const auto& [pid, cmd] : commands) {
      if (cmd.clientGone) continue;
      fds.push_back({cmd.conn, POLLIN, 0});
      order.push_back(pid);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return 1;
    if (fds[0].revents != 0) {
      char b = 0;
      const ssize_t n = ::read(lifeline, &b, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        // The server is gone: so is everything it started here.
        ::kill(-1, SIGKILL);
        return 0;
      }
      if (n == 1 && b == wire::kRetire) retiring = true;
    }
    if (fds[1].revents != 0) drainSignalFd(sigfd);
    for (size_t i = 0; i < order.size(); ++i) {
      if (fds[3 + i].revents == 0) continue;
      const pid_t pid = order[i];
      char msg[5];
      if (readAll(commands[pid].conn, msg, sizeof msg) && msg[0] == wire::kForwardSignal) {
        int32_t sig;
        std::memcpy(&sig, msg + 1, sizeof sig);
        if (sig > 0 && sig < NSIG) ::kill(-pid, sig);
        continue;
      }
      // The client is gone (killed with its group, say): so is its command.
      commands[pid].clientGone = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    }
    if (fds[2].revents != 0) {
      for (;;) {
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) break;
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
            !wire::HostAcceptsPeer(cred.uid, cred.pid, self)) {
          ::close(conn);
          continue;
        }
        const pid_t pid = start(conn);
        if (pid <= 0) {
          ::close(conn);
          continue;
        }
        commands[pid] = running{conn, false};
      }
    }
  }
}

// ---- the client's side ----

int signalPipe[2] = {-1, -1};

void onSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signalPipe[1], &b, 1);
  errno = saved;
}

[[noreturn]] void runFallback(char** fallback) {
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(fallback[0], fallback);
  say(fallback[0], ": ", std::strerror(errno));
  ::_exit(127);
}

[[noreturn]] void endAsSignal(int sig) {
  // The server sees the command's own death: no core file of ours for it.
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

int client(const char* socketPath, pid_t serverPid, char** command, int ncommand, char** fallback) {
  const int conn = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (conn < 0 || std::strlen(socketPath) >= sizeof addr.sun_path) runFallback(fallback);
  std::strcpy(addr.sun_path, socketPath);
  int rc;
  do {
    rc = ::connect(conn, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) runFallback(fallback);  // no host (it ended while idle, say)
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      !wire::ClientAcceptsHost(cred.uid, cred.pid, ::geteuid(), serverPid)) {
    say(socketPath, ": not this program's sandbox; refusing to hand it a command");
    return 126;
  }
  std::string body;
  auto add = [&body](const std::string& s) {
    body += s;
    body.push_back('\0');
  };
  add(std::to_string(ncommand));
  for (int i = 0; i < ncommand; ++i) add(command[i]);
  size_t envc = 0;
  for (char** e = environ; *e != nullptr; ++e) ++envc;
  add(std::to_string(envc));
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  char cwd[4096];
  add(::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    fds[i] = i;
    if (::fcntl(i, F_GETFD) < 0) fds[i] = ::open("/dev/null", i == 0 ? O_RDONLY | O_CLOEXEC : O_WRONLY | O_CLOEXEC);
  }
  // Signals that come from here on go to the command.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) runFallback(fallback);
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  lengthMessage m;
  m.len = static_cast<uint32_t>(body.size());
  msghdr& msg = m.msg;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  std::memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do {
    sent = ::sendmsg(conn, &msg, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof m.len) || !writeAll(conn, body.data(), body.size())) {
    runFallback(fallback);
  }
  char accepted = 0;
  ssize_t got;
  do {
    got = ::read(conn, &accepted, 1);
  } while (got < 0 && errno == EINTR);
  // Not taken (the host ended before it read us): nothing ran, so the command
  // runs as it would without a host.
  if (got != 1 || accepted != wire::kAccepted) runFallback(fallback);
  for (;;) {
    pollfd p[2] = {{conn, POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents != 0) {
      unsigned char sigs[16];
      const ssize_t n = ::read(signalPipe[0], sigs, sizeof sigs);
      for (ssize_t i = 0; i < n; ++i) sendMessage(conn, wire::kForwardSignal, sigs[i]);
    }
    if (p[0].revents != 0) {
      char end[5];
      if (!readAll(conn, end, sizeof end)) break;
      int32_t v;
      std::memcpy(&v, end + 1, sizeof v);
      if (end[0] == wire::kExited) return v;
      if (end[0] == wire::kSignaled) endAsSignal(v);
      break;
    }
  }
  // The host went away mid-command: its command was killed with it.
  endAsSignal(SIGKILL);
}

int usage() {
  say("usage: quillmot-sandbox host <listen fd> <lifeline fd> | run <socket> <server pid> <n> <fallback argv...>");
  return 2;
}

bool parseInt(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s, &end, 10);
  return errno == 0 && end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "host") == 0) {
    long listener, lifeline;
    if (!parseInt(argv[2], listener) || !parseInt(argv[3], lifeline) || listener < 3 || lifeline < 3) return usage();
    return host(static_cast<int>(listener), static_cast<int>(lifeline));
  }
  if (argc >= 6 && std::strcmp(argv[1], "run") == 0) {
    long pid, n;
    if (!parseInt(argv[3], pid) || !parseInt(argv[4], n) || n < 1 || n > argc - 5) return usage();
    char** fallback = argv + 5;
    char** command = argv + argc - n;
    return client(argv[2], static_cast<pid_t>(pid), command, static_cast<int>(n), fallback);
  }
  return usage();
}
