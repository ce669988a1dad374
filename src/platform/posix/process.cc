#include "platform/process.h"
#include "platform/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/executor.h"
#include "platform/env.h"
#include "platform/oserror.h"

namespace qm::platform {

const Error ErrWaitDelay = Error::Sentinel("exec: WaitDelay expired before I/O complete");
const Error ErrProcessDone = Error::Sentinel("os: process already finished");
const Error ErrNoInputYet = Error::Sentinel("read: no input yet");

std::string ExitError::Text() const {
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string s = name ? name : "signal " + std::to_string(signal);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + s;
  }
  return "exit status " + std::to_string(code);
}

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

Error execError(const std::string& path, int code) { return NewOSError("fork/exec", path, code); }

// What the program keeps of a supervisor: its control end, its report end and
// its stack, held by the command and by the task that reaps it.
struct supervisorHandle {
  pid_t pid = 0;
  int ctl = -1;
  int status = -1;
  void* stack = nullptr;
  size_t stackSize = 0;
  std::atomic<bool> reaped{false};
  ~supervisorHandle() {
    closeFd(ctl);
    closeFd(status);
    // A supervisor that shares our memory may still run on its stack until reaped.
    if (stack && reaped.load()) ::munmap(stack, stackSize);
  }
  // Asks for the end of the whole tree; nothing once the supervisor is gone.
  void end() const {
    const char b = 'k';
    if (ctl >= 0) (void)!::send(ctl, &b, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
};

}  // namespace

Result<std::string> LookPath(std::string_view file) {
  std::string f(file);
  if (f.find('/') != std::string::npos) {
    if (isExecutable(f)) return f;
    struct stat st {};
    int code = ::stat(f.c_str(), &st) == 0 ? EACCES : errno;
    return Fail(Error::WithCause("exec: \"" + f + "\": " + ErrorText(code), NewOSError("stat", f, code)));
  }
  std::string path = Getenv("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + f;
    if (isExecutable(candidate)) return candidate;
    start = end + 1;
  }
  return Fail(Error::New("exec: \"" + f + "\": executable file not found in $PATH"));
}

// ---- the shared state of one command ----

struct Command::State {
  Context ctx;
  std::string lookErr;  // from Create, reported by Start
  Error lookError;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  pid_t pid = 0;
  uint64_t created = 0;
  bool exited = false;
  ExitError exit;
  bool success = false;
  bool reaped = false;
  bool waitCalled = false;
  bool exitSeen = false;  // Wait saw the exit: later cancellation does nothing
  bool ctxFired = false;
  bool watchDone = false;
  Error watchErr;
  std::function<Error()> cancel;
  Duration waitDelay{0};
  std::shared_ptr<Timer> delayTimer;
  uint64_t onDoneID = 0;

  int gateFd = -1;
  int execFd = -1;
  std::string path;
  // What a suspended child that shares our memory reads until its exec pipe
  // ends (see startGatedChild).
  std::shared_ptr<void> childPlan;

  // The child's ends of the pipes StdinPipe and StdoutPipe made.
  int stdinChild = -1;
  int stdoutChild = -1;
  bool stdoutPiped = false;

  // The supervisor of a supervised command (Command::Supervised); pid is then
  // the command's, which the supervisor reaps and reports.
  std::shared_ptr<supervisorHandle> supervisor;

  // copier
  int wakeFd = -1;
  bool copyDone = false;
  bool forceClosed = false;

  ~State() {
    closeFd(stdinChild);
    closeFd(stdoutChild);
    closeFd(gateFd);
    if (childPlan && execFd >= 0) {
      // Never resumed, so none of its program has run: it is ended, and
      // only once its exec pipe ends may its plan go.
      if (supervisor)
        supervisor->end();
      else if (started && !reaped)
        ::kill(pid, SIGKILL);
      char b[16];
      ssize_t got;
      while ((got = ::read(execFd, b, sizeof b)) > 0 || (got < 0 && errno == EINTR)) {
      }
    }
    closeFd(execFd);
    closeFd(wakeFd);
  }

  // Under mu. An exited child is reaped at once, open job or not: a job
  // outlives its leader (TerminateJob checks the group's number itself).
  void reapLocked() {
    if (reaped || !exited) return;
    int st = 0;
    while (!supervisor && ::waitpid(pid, &st, WNOHANG) < 0 && errno == EINTR) {
    }
    reaped = true;
    childPlan.reset();
  }

  Error killLocked(int sig) {
    if (!started) return Error::New("os: process not initialized");
    // Through its supervisor a command ends with all it started, also after
    // its own exit (what it left running).
    if (supervisor) {
      supervisor->end();
      return reaped ? ErrProcessDone : Error();
    }
    if (reaped) return ErrProcessDone;
    if (::kill(pid, sig) < 0) return NewOSError("kill", "", errno);
    return Error();
  }

  void wakeCopier() {
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
  }
};

namespace {

void copyOutput(std::shared_ptr<Command::State> s, int out, int err, OutputWriter wout, OutputWriter werr) {
  std::vector<char> buf(64 * 1024);
  bool forced = false;
  while (out >= 0 || err >= 0) {
    struct pollfd fds[3];
    int n = 0;
    int iout = -1, ierr = -1;
    if (out >= 0) {
      iout = n;
      fds[n++] = {out, POLLIN, 0};
    }
    if (err >= 0) {
      ierr = n;
      fds[n++] = {err, POLLIN, 0};
    }
    fds[n++] = {s->wakeFd, POLLIN, 0};
    int rc = ::poll(fds, n, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[n - 1].revents != 0) {
      forced = true;
      break;
    }
    auto drain = [&](int idx, int& fd, const OutputWriter& w) {
      if (idx < 0 || fds[idx].revents == 0) return;
      ssize_t got = ::read(fd, buf.data(), buf.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        closeFd(fd);
        return;
      }
      if (w) w(std::string_view(buf.data(), static_cast<size_t>(got)));
    };
    drain(iout, out, wout);
    drain(ierr, err, werr);
  }
  closeFd(out);
  closeFd(err);
  std::lock_guard lock(s->mu);
  s->copyDone = true;
  s->forceClosed = forced;
  s->cv.notify_all();
}

void onContextDone(const std::shared_ptr<Command::State>& s) {
  std::function<Error()> cancel;
  {
    std::lock_guard lock(s->mu);
    if (s->exitSeen || s->ctxFired) return;
    s->ctxFired = true;
    cancel = s->cancel;
  }
  Error err;
  if (cancel) {
    Error e = cancel();
    if (!e)
      err = s->ctx.Err();
    else if (!Is(e, ErrProcessDone))
      err = Wrap(e, "exec: canceling Cmd");
  } else {
    std::lock_guard lock(s->mu);
    Error e = s->killLocked(SIGKILL);
    if (!e) err = s->ctx.Err();
  }
  std::lock_guard lock(s->mu);
  s->watchErr = err;
  s->watchDone = true;
  if (s->waitDelay > Duration::zero()) {
    std::weak_ptr<Command::State> weak = s;
    s->delayTimer = SystemClock().AfterFunc(s->waitDelay, [weak] {
      auto st = weak.lock();
      if (!st) return;
      std::lock_guard l(st->mu);
      if (!st->exited) (void)st->killLocked(SIGKILL);
      if (!st->copyDone) st->wakeCopier();
    });
  }
  s->cv.notify_all();
}

// Every job still open, killed when the program exits (kill-on-close).
struct JobTable {
  std::mutex mu;
  std::map<JobHandle, std::shared_ptr<Command::State>> jobs;
};
JobTable* gJobTable = nullptr;

// Under st.mu. Unreaped, the leader keeps the group's number ours. Reaped,
// the kernel gives the number to no new process while our group has members;
// a live process of that number means the group emptied and the number passed
// on, and its group is not ours to kill.
void killGroupLocked(const Command::State& st, pid_t pgid, Error* err) {
  if (st.supervisor) {
    st.supervisor->end();
    return;
  }
  if (st.reaped && (::kill(pgid, 0) == 0 || errno == EPERM)) return;
  if (::kill(-pgid, SIGKILL) < 0 && errno != ESRCH && err) *err = NewOSError("killpg", "", errno);
}

void killOpenJobsAtExit() {
  std::map<JobHandle, std::shared_ptr<Command::State>> jobs;
  {
    std::lock_guard lock(gJobTable->mu);
    jobs = gJobTable->jobs;
  }
  for (auto& [job, st] : jobs) {
    std::lock_guard lock(st->mu);
    killGroupLocked(*st, static_cast<pid_t>(job), nullptr);
  }
}

JobTable& jobTable() {
  static JobTable* t = [] {
    gJobTable = new JobTable;
    std::atexit(killOpenJobsAtExit);
    return gJobTable;
  }();
  return *t;
}

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// SIGPIPE blocked on this thread while it writes to a child that may have
// gone, so the write fails with EPIPE instead of ending this process; a
// pending one raised meanwhile is taken back, and the old mask restored.
class sigpipeBlocked {
 public:
  sigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~sigpipeBlocked() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  sigpipeBlocked(const sigpipeBlocked&) = delete;
  sigpipeBlocked& operator=(const sigpipeBlocked&) = delete;
  // After a write failed with EPIPE.
  void takeBackPending() {
    if (::sigismember(&old_, SIGPIPE)) return;
    const timespec zero{0, 0};
    (void)::sigtimedwait(&pipe_, nullptr, &zero);
  }

 private:
  sigset_t pipe_, old_;
};

// Writes the child's standard input and closes it. A child that exits
// without reading must not end this process with SIGPIPE: the signal is
// blocked on this thread and a pending one is taken back.
void feedStdin(int fd, std::string data) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == EPIPE) {
        const timespec zero{0, 0};
        (void)::sigtimedwait(&pipeSet, nullptr, &zero);
      }
      break;
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

// ---- the start of a child that runs code of ours before its program ----
//
// A suspended or lowered start needs code in the child before exec, which
// posix_spawn cannot run. A fork would copy the whole address space's page
// tables and write-protect every page, so each thread of this process would
// then take a fault per page it writes, for as long as the child waits at its
// gate. The child is instead a clone sharing our memory (CLONE_VM without
// CLONE_VFORK, since it may wait on the gate) on a stack of its own. Sharing
// memory, it must write nothing but its stack: it makes its system calls
// directly, never through libc (a failed libc call sets errno, which is the
// starting thread's), and reads only the plan below, which lives until the
// child has run its program or ended (the exec pipe then reads end of file).
// Sanitizer runtimes and other architectures keep the fork.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QM_GATED_CHILD_FORKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QM_GATED_CHILD_FORKS 1
#endif
#endif
#if !defined(QM_GATED_CHILD_FORKS) && !defined(__x86_64__) && !defined(__aarch64__)
#define QM_GATED_CHILD_FORKS 1
#endif

#if defined(QM_GATED_CHILD_FORKS)
constexpr bool kGatedChildSharesMemory = false;
// A forked child owns its copy of errno, so libc's wrapper is fine.
long gatedSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long r = ::syscall(n, a, b, c, d, e);
  return r < 0 ? -errno : r;
}
#elif defined(__x86_64__)
constexpr bool kGatedChildSharesMemory = true;
// Returns the result or -errno, and touches nothing but registers.
inline long gatedSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  long ret;
  register long r10 __asm__("r10") = d;
  register long r8 __asm__("r8") = e;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8) : "rcx", "r11", "memory");
  return ret;
}
#else
constexpr bool kGatedChildSharesMemory = true;
inline long gatedSys(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
  register long x8 __asm__("x8") = n;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  register long x4 __asm__("x4") = e;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory");
  return x0;
}
#endif

// The kernel's own sigaction record (with a restorer on both architectures).
struct gatedKernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr int kGatedLastSignal = 64;

// What the child reads; owned by the parent until the child is past exec.
struct gatedChildPlan {
  std::vector<std::string> argv, envv;
  std::vector<char*> cargv, cenv;
  std::string path, dir;
  int in = -1;  // the source of standard input; -1 is /dev/null
  int out = -1, err = -1;
  int execFd = -1;                                     // the write end that carries errno of a failed start
  int gateFd = -1;                                     // the read end of the gate; -1 runs the program at once
  int drop[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};  // closed before the gate
  bool ownGroup = false;
  bool lowPriority = false;
  bool dieWithParent = false;
  pid_t parent = 0;
  void* stack = nullptr;
  size_t stackSize = 0;

  ~gatedChildPlan() {
    if (stack) ::munmap(stack, stackSize);
  }
};

[[noreturn]] void gatedChildFail(int fd, long negErr) {
  int code = static_cast<int>(-negErr);
  (void)gatedSys(SYS_write, fd, reinterpret_cast<long>(&code), sizeof code);
  for (;;) (void)gatedSys(SYS_exit_group, 127);
}

constexpr unsigned kCloseRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC

// dup2 without libc; an fd already in place only loses close-on-exec.
long gatedDupTo(int from, int to) {
  if (from == to) return gatedSys(SYS_fcntl, to, F_SETFD, 0);
  return gatedSys(SYS_dup3, from, to, 0);
}

// The program gets our standard streams' replacements and nothing else: a
// descriptor a library opened without close-on-exec (the server's sockets)
// would otherwise outlive us in a tool's processes, holding our port and our
// clients' connections open. Marked rather than closed, so that the gate and
// the exec pipe work until exec.
void gatedCloseAboveStdioOnExec() {
  if (gatedSys(SYS_close_range, 3, ~0U, kCloseRangeCloexec) == 0) return;
  for (int fd = 3; fd < 4096; ++fd) (void)gatedSys(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
}

// Signals stay blocked until exec; no handler of ours may run in a child that
// shares our memory, so each handler goes back to the default.
void gatedDefaultSignals() {
  const uint64_t all = ~uint64_t{0};
  (void)gatedSys(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&all), 0, sizeof all);
  for (int sig = 1; sig <= kGatedLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    gatedKernelSigaction old{};
    if (gatedSys(SYS_rt_sigaction, sig, 0, reinterpret_cast<long>(&old), sizeof(uint64_t)) != 0) continue;
    const bool ignored = old.handler == SIG_IGN && sig != SIGPIPE;
    if (ignored || old.handler == SIG_DFL) continue;
    gatedKernelSigaction dfl{};
    (void)gatedSys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, sizeof(uint64_t));
  }
}

int gatedChildMain(void* arg) {
  const auto& p = *static_cast<const gatedChildPlan*>(arg);
  const int efd = p.execFd;
  gatedDefaultSignals();
  if (p.ownGroup) (void)gatedSys(SYS_setpgid, 0, 0);
  if (p.dieWithParent) {
    // Armed before the program runs; a parent already gone is seen here.
    (void)gatedSys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (gatedSys(SYS_getppid) != p.parent) (void)gatedSys(SYS_exit_group, 127);
  }
  long devnull = gatedSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDWR | O_CLOEXEC);
  if (devnull < 0) gatedChildFail(efd, devnull);
  const int inSource = p.in >= 0 ? p.in : static_cast<int>(devnull);
  long rc;
  if ((rc = gatedDupTo(inSource, 0)) < 0 || (rc = gatedDupTo(p.out, 1)) < 0 || (rc = gatedDupTo(p.err, 2)) < 0) {
    gatedChildFail(efd, rc);
  }
  gatedCloseAboveStdioOnExec();
  if (!p.dir.empty() && (rc = gatedSys(SYS_chdir, reinterpret_cast<long>(p.dir.c_str()))) < 0) gatedChildFail(efd, rc);
  if (p.lowPriority) {
    // The raw call answers 20 - nice.
    long now = gatedSys(SYS_getpriority, PRIO_PROCESS, 0);
    if (now > 0) {
      long target = 20 - now + 10;
      (void)gatedSys(SYS_setpriority, PRIO_PROCESS, 0, target > 19 ? 19 : target);
    }
  }
  if (p.gateFd >= 0) {
    // Until exec this child holds copies of our open files, so it must not
    // outlive us: it keeps no write end of the gate (a dead parent then reads
    // as end of file), and dies with the parent, even one gone before the
    // death signal was armed.
    for (int fd : p.drop) {
      if (fd > 2) (void)gatedSys(SYS_close, fd);
    }
    if (devnull > 2) (void)gatedSys(SYS_close, devnull);
    (void)gatedSys(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (gatedSys(SYS_getppid) != p.parent) (void)gatedSys(SYS_exit_group, 127);
    char b = 0;
    long got;
    do {
      got = gatedSys(SYS_read, p.gateFd, reinterpret_cast<long>(&b), 1);
    } while (got == -EINTR);
    if (got != 1) {
      for (;;) (void)gatedSys(SYS_exit_group, 127);
    }
    // The program itself may outlive the thread that started it, unless it
    // is to die with it.
    if (!p.dieWithParent) (void)gatedSys(SYS_prctl, PR_SET_PDEATHSIG, 0);
  }
  const uint64_t none = 0;
  (void)gatedSys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
  rc = gatedSys(SYS_execve, reinterpret_cast<long>(p.path.c_str()), reinterpret_cast<long>(p.cargv.data()),
                reinterpret_cast<long>(p.cenv.data()));
  gatedChildFail(efd, rc);
}

// Starts the child of plan; the pid, or -errno. A plan the child shares must
// outlive it until the exec pipe reads end of file.
pid_t startGatedChild(gatedChildPlan& plan) {
  if (!kGatedChildSharesMemory) {
    pid_t pid = ::fork();
    if (pid < 0) return -errno;
    if (pid == 0) gatedChildMain(&plan);
    return pid;
  }
  plan.stackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, plan.stackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  plan.stack = stack;
  // Blocked here so that no signal reaches the child before it has blocked
  // its own and dropped our handlers.
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  pid_t pid = ::clone(gatedChildMain, static_cast<char*>(stack) + plan.stackSize, CLONE_VM | SIGCHLD, &plan);
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return pid < 0 ? -e : pid;
}

// Reads the exec pipe to its end: the child has run its program or ended,
// so a plan it shared may go. The error code of a failed start, else 0.
int drainGatedExecPipe(int& fd) {
  int code = 0;
  size_t have = 0;
  char rest[16];
  for (;;) {
    const bool head = have < sizeof code;
    char* at = head ? reinterpret_cast<char*>(&code) + have : rest;
    ssize_t got = ::read(fd, at, head ? sizeof code - have : sizeof rest);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (head) have += static_cast<size_t>(got);
  }
  closeFd(fd);
  return have == sizeof code ? code : 0;
}

// ---- the supervisor of a command ----
//
// A supervised command runs under a process of ours that is the subreaper of
// everything the command starts: what leaves its parent (a job put in the
// background, nohup, setsid, a sandbox's inner half) is handed to the
// supervisor, never to init. The supervisor ends the whole tree when asked (a
// byte on its control socket), when this program ends however it ends (the
// socket's other end closes; the death signal, checked against a parent
// already gone, says so too), and it ends by itself once the command and
// everything it started are gone. It reports the command's pid and then its
// exit on its status pipe. Sharing our memory, it lives by the gated child's
// rules (system calls made directly, nothing written but its own stack and
// the plan's parent field before the command runs), on a stack this program
// frees only once it has reaped it.

struct supervisorReport {
  int32_t kind = 0;
  int32_t a = 0;  // started: the command's pid; failed: errno; exited: si_code
  int32_t b = 0;  // exited: si_status
};
enum : int32_t { kReportStarted = 1, kReportFailed = 2, kReportExited = 3 };
constexpr int kSuperviseDeathSignal = SIGUSR2;

struct supervisorArgs {
  gatedChildPlan* child = nullptr;
  int ctl = -1;     // read end: a byte or its end ends the tree
  int status = -1;  // write end of the reports
  pid_t parent = 0;
};

void superviseReport(int fd, int32_t kind, int32_t a, int32_t b) {
  supervisorReport r;
  r.kind = kind;
  r.a = a;
  r.b = b;
  long got;
  do {
    got = gatedSys(SYS_write, fd, reinterpret_cast<long>(&r), sizeof r);
  } while (got == -EINTR);
}

[[noreturn]] void superviseExit() {
  for (;;) (void)gatedSys(SYS_exit_group, 0);
}

// Closes every descriptor but those of keep (which it sorts; -1s are passed over).
void superviseCloseAllBut(int* keep, int n) {
  for (int i = 1; i < n; ++i) {
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) {
      const int t = keep[j];
      keep[j] = keep[j - 1];
      keep[j - 1] = t;
    }
  }
  auto closeRange = [](unsigned from, unsigned last) {
    if (gatedSys(SYS_close_range, from, last, 0) == 0) return;
    for (unsigned fd = from; fd <= last && fd < 65536; ++fd) (void)gatedSys(SYS_close, fd);
  };
  unsigned from = 0;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < 0) continue;
    const auto k = static_cast<unsigned>(keep[i]);
    if (k > from) closeRange(from, k - 1);
    if (k + 1 > from) from = k + 1;
  }
  closeRange(from, ~0U);
}

struct superviseState {
  pid_t self = 0;
  pid_t child = 0;
  bool childReaped = false;
  int status = -1;
  int sigfd = -1;
};

// Reaps every child that has ended, reporting the command's own end.
void superviseReap(superviseState& st) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    const long r = gatedSys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WEXITED | WNOHANG);
    if (r < 0 || info.si_pid == 0) return;
    if (info.si_pid == st.child && !st.childReaped) {
      st.childReaped = true;
      superviseReport(st.status, kReportExited, info.si_code, info.si_status);
    }
  }
}

bool superviseHasChildren() {
  siginfo_t info;
  info.si_pid = 0;
  return gatedSys(SYS_waitid, P_ALL, 0, reinterpret_cast<long>(&info), WEXITED | WNOHANG | WNOWAIT) != -ECHILD;
}

// The supervisor's children as the kernel lists them; -1 when it keeps no list.
int superviseChildren(pid_t self, pid_t* out, int max) {
  char path[64] = "/proc/self/task/";
  int at = 16;
  char digits[16];
  int n = 0;
  for (long v = self; v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  while (n > 0) path[at++] = digits[--n];
  for (const char* tail = "/children"; *tail; ++tail) path[at++] = *tail;
  path[at] = '\0';
  const long fd = gatedSys(SYS_openat, AT_FDCWD, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int count = 0;
  long v = 0;
  bool in = false;
  char buf[2048];
  for (;;) {
    const long got = gatedSys(SYS_read, fd, reinterpret_cast<long>(buf), sizeof buf);
    if (got == -EINTR) continue;
    if (got <= 0) break;
    for (long i = 0; i < got; ++i) {
      if (buf[i] >= '0' && buf[i] <= '9') {
        v = v * 10 + (buf[i] - '0');
        in = true;
      } else if (in) {
        if (count < max) out[count++] = static_cast<pid_t>(v);
        v = 0;
        in = false;
      }
    }
  }
  if (in && count < max) out[count++] = static_cast<pid_t>(v);
  (void)gatedSys(SYS_close, fd);
  return count;
}

// Kills everything below the supervisor and reaps it. What a killed process
// had started comes to the supervisor and is killed on the next pass.
void superviseEndTree(superviseState& st) {
  if (!st.childReaped) (void)gatedSys(SYS_kill, -st.child, SIGKILL);
  for (;;) {
    superviseReap(st);
    if (!superviseHasChildren()) return;
    pid_t kids[256];
    const int n = superviseChildren(st.self, kids, 256);
    for (int i = 0; i < n; ++i) (void)gatedSys(SYS_kill, kids[i], SIGKILL);
    if (n < 0 && !st.childReaped) (void)gatedSys(SYS_kill, st.child, SIGKILL);
    struct pollfd p = {st.sigfd, POLLIN, 0};
    const struct timespec pause = {0, 10 * 1000 * 1000};
    if (st.sigfd >= 0) {
      (void)gatedSys(SYS_ppoll, reinterpret_cast<long>(&p), 1, reinterpret_cast<long>(&pause), 0, 8);
      struct signalfd_siginfo si[8];
      (void)gatedSys(SYS_read, st.sigfd, reinterpret_cast<long>(si), sizeof si);
    } else {
      (void)gatedSys(SYS_nanosleep, reinterpret_cast<long>(&pause), 0);
    }
  }
}

int supervisorMain(void* arg) {
  const supervisorArgs a = *static_cast<const supervisorArgs*>(arg);
  gatedChildPlan& plan = *a.child;
  // What the command's start needs of the plan, read before the plan may go
  // (it goes once the command has run its program or ended).
  const bool ownGroup = plan.ownGroup;
  int keep[] = {0, 1, 2, a.ctl, a.status, plan.in, plan.out, plan.err, plan.execFd, plan.gateFd};
  const int childFds[] = {plan.in, plan.out, plan.err, plan.execFd, plan.gateFd};
  gatedDefaultSignals();
  (void)gatedSys(SYS_prctl, PR_SET_PDEATHSIG, kSuperviseDeathSignal);
  if (gatedSys(SYS_getppid) != a.parent) superviseExit();
  (void)gatedSys(SYS_prctl, PR_SET_CHILD_SUBREAPER, 1);
  superviseCloseAllBut(keep, static_cast<int>(sizeof keep / sizeof keep[0]));
  superviseState st;
  st.self = static_cast<pid_t>(gatedSys(SYS_getpid));
  st.status = a.status;
  plan.parent = st.self;
  long child;
  if (kGatedChildSharesMemory) {
    child = ::clone(gatedChildMain, static_cast<char*>(plan.stack) + plan.stackSize, CLONE_VM | SIGCHLD, &plan);
    // errno belongs to the thread that started us: it is not read.
    if (child < 0) child = -EAGAIN;
  } else {
    child = gatedSys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (child == 0) gatedChildMain(&plan);
  }
  if (child < 0) {
    superviseReport(a.status, kReportFailed, static_cast<int32_t>(-child), 0);
    superviseExit();
  }
  st.child = static_cast<pid_t>(child);
  if (ownGroup) (void)gatedSys(SYS_setpgid, child, child);
  for (int fd : childFds) {
    if (fd > 2) (void)gatedSys(SYS_close, fd);
  }
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd != a.ctl && fd != a.status) (void)gatedSys(SYS_close, fd);
  }
  uint64_t mask = (uint64_t{1} << (SIGCHLD - 1)) | (uint64_t{1} << (kSuperviseDeathSignal - 1));
  st.sigfd = static_cast<int>(
      gatedSys(SYS_signalfd4, -1, reinterpret_cast<long>(&mask), sizeof mask, SFD_NONBLOCK | SFD_CLOEXEC));
  superviseReport(a.status, kReportStarted, st.child, 0);
  for (;;) {
    superviseReap(st);
    if (st.childReaped && !superviseHasChildren()) superviseExit();
    if (gatedSys(SYS_getppid) != a.parent) break;
    struct pollfd fds[2] = {{a.ctl, POLLIN, 0}, {st.sigfd, POLLIN, 0}};
    const struct timespec tick = {0, 20 * 1000 * 1000};
    const long rc = gatedSys(SYS_ppoll, reinterpret_cast<long>(fds), st.sigfd >= 0 ? 2 : 1,
                             st.sigfd >= 0 ? 0 : reinterpret_cast<long>(&tick), 0, 8);
    if (rc < 0 && rc != -EINTR) break;
    if (fds[0].revents != 0) {
      char b = 0;
      const long got = gatedSys(SYS_read, a.ctl, reinterpret_cast<long>(&b), 1);
      if (got != -EINTR && got != -EAGAIN) break;  // an ask to end, or the program's end
    }
    if (st.sigfd >= 0 && fds[1].revents != 0) {
      struct signalfd_siginfo si[8];
      (void)gatedSys(SYS_read, st.sigfd, reinterpret_cast<long>(si), sizeof si);
    }
  }
  superviseEndTree(st);
  superviseExit();
}

// Starts the supervisor of plan's command; its pid or -errno. The plan's
// stack is made here for the command, the supervisor's own in handle.
pid_t startSupervisor(gatedChildPlan& plan, supervisorArgs& args, supervisorHandle& handle) {
  if (!kGatedChildSharesMemory) {
    pid_t pid = ::fork();
    if (pid < 0) return -errno;
    if (pid == 0) supervisorMain(&args);
    return pid;
  }
  constexpr size_t kStack = 64 * 1024;
  void* childStack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (childStack == MAP_FAILED) return -errno;
  plan.stack = childStack;
  plan.stackSize = kStack;
  void* own = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (own == MAP_FAILED) return -errno;
  handle.stack = own;
  handle.stackSize = kStack;
  sigset_t all, saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &saved);
  pid_t pid = ::clone(supervisorMain, static_cast<char*>(own) + kStack, CLONE_VM | SIGCHLD, &args);
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  return pid < 0 ? -e : pid;
}

// Reads one report whole; false at the end of the pipe.
bool readReport(int fd, supervisorReport& r) {
  size_t have = 0;
  auto* at = reinterpret_cast<char*>(&r);
  while (have < sizeof r) {
    const ssize_t got = ::read(fd, at + have, sizeof r - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    have += static_cast<size_t>(got);
  }
  return true;
}

// Reaps a supervisor that was asked to end or never started its command.
void endSupervisor(supervisorHandle& h) {
  int st;
  while (::waitpid(h.pid, &st, 0) < 0 && errno == EINTR) {
  }
  h.reaped.store(true);
}

// Starts plan's command under a supervisor: the command's pid and the
// supervisor, or errno.
std::expected<std::pair<pid_t, std::shared_ptr<supervisorHandle>>, int> startSupervised(gatedChildPlan& plan,
                                                                                        pid_t parent) {
  int ctl[2] = {-1, -1}, rep[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ctl) < 0) return std::unexpected(errno);
  if (::pipe2(rep, O_CLOEXEC) < 0) {
    const int e = errno;
    ::close(ctl[0]);
    ::close(ctl[1]);
    return std::unexpected(e);
  }
  auto h = std::make_shared<supervisorHandle>();
  h->ctl = ctl[1];
  h->status = rep[0];
  supervisorArgs args;
  args.child = &plan;
  args.ctl = ctl[0];
  args.status = rep[1];
  args.parent = parent;
  const pid_t pid = startSupervisor(plan, args, *h);
  ::close(ctl[0]);
  ::close(rep[1]);
  if (pid < 0) {
    h->reaped.store(true);
    return std::unexpected(-pid);
  }
  h->pid = pid;
  supervisorReport r;
  if (!readReport(h->status, r) || r.kind != kReportStarted) {
    const int code = r.kind == kReportFailed ? r.a : ECHILD;
    h->end();
    endSupervisor(*h);
    return std::unexpected(code);
  }
  return std::pair{static_cast<pid_t>(r.a), h};
}

// The command's end as its supervisor reports it; a supervisor that ended
// without a report was killed, and the command with it.
void awaitSupervisedExit(supervisorHandle& h, siginfo_t& info) {
  supervisorReport r;
  while (readReport(h.status, r)) {
    if (r.kind != kReportExited) continue;
    info.si_code = r.a;
    info.si_status = r.b;
    return;
  }
  info.si_code = CLD_KILLED;
  info.si_status = SIGKILL;
}

// Reaps a supervisor once it has ended, on a task of the shared executor;
// at this program's exit it lets go of one that still runs.
void reapSupervisor(const std::shared_ptr<supervisorHandle>& h, const Context& stop) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, h->pid, 0));
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  const uint64_t reg = stop.OnDone([wake] {
    const uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  while (!stop.Done()) {
    if (pidfd >= 0 && wake >= 0) {
      struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
    }
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(h->pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid == h->pid) {
      h->reaped.store(true);
      break;
    }
    if (pidfd < 0 || wake < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop.RemoveOnDone(reg);
  if (pidfd >= 0) ::close(pidfd);
  if (wake >= 0) ::close(wake);
}

// Our end of a pipe to or from a child. It is non-blocking, so a wait for it
// happens in poll beside an event that Close raises; the descriptor itself is
// closed only once no call is inside (a closed number may be reused at once).
class pipeEnd {
 public:
  pipeEnd(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  ~pipeEnd() {
    closeFd(fd_);
    closeFd(wake_);
  }
  pipeEnd(const pipeEnd&) = delete;
  pipeEnd& operator=(const pipeEnd&) = delete;

  void close() {
    closing_.store(true);
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    std::lock_guard lock(mu_);
    closed_ = true;
    closeFd(fd_);
  }

 protected:
  // Waits until fd_ is ready for events; false once Close was called.
  bool await(short events) {
    struct pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      int rc = ::poll(fds, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      return rc > 0 && fds[1].revents == 0;
    }
  }
  // As await, until ctx ends too: 1 ready, 0 ctx ended, -1 closed. The
  // context is looked at every 50 ms and at its deadline.
  int awaitFor(short events, const Context& ctx) {
    struct pollfd fds[2] = {{fd_, events, 0}, {wake_, POLLIN, 0}};
    for (;;) {
      if (ctx.Done()) return 0;
      int wait = 50;
      if (auto d = ctx.Deadline()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - DefaultClock().Now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, 50));
      }
      int rc = ::poll(fds, 2, wait);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return -1;
      if (rc == 0) continue;
      return fds[1].revents == 0 ? 1 : -1;
    }
  }
  Error closedError(std::string_view op) const {
    return Error::New(std::string(op) + " " + name_ + ": file already closed");
  }

  std::mutex mu_;  // held by every call while it uses fd_
  int fd_;
  int wake_;
  std::string name_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // set before Close raises its event
};

class posixInputPipe final : public InputPipe, pipeEnd {
 public:
  using pipeEnd::pipeEnd;

  Error Write(std::string_view data) override { return write(nullptr, data); }
  Error WriteContext(const Context& ctx, std::string_view data) override { return write(&ctx, data); }
  Result<size_t> TryWrite(std::string_view data) override {
    size_t written = 0;
    if (Error err = write(nullptr, data, false, &written)) return Fail(err);
    return written;
  }

  void Close() override { close(); }

 private:
  // Without wait a full pipe ends the write early, with no error.
  Error write(const Context* ctx, std::string_view data, bool wait = true, size_t* written = nullptr) {
    std::lock_guard lock(mu_);
    if (closed_) return closedError("write");
    sigpipeBlocked pipeGuard;
    Error err;
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::write(fd_, data.data() + off, data.size() - off);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      const int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        if (!wait) break;
        if (ctx) {
          const int ready = awaitFor(POLLOUT, *ctx);
          if (ready > 0) continue;
          err = ready == 0 ? ctx->Err() : closedError("write");
          break;
        }
        if (await(POLLOUT)) continue;
        err = closedError("write");
        break;
      }
      if (e == EPIPE) pipeGuard.takeBackPending();
      err = NewOSError("write", name_, e);
      break;
    }
    if (written) *written = off;
    return err;
  }
};

class posixOutputPipe final : public OutputPipe, pipeEnd {
 public:
  using pipeEnd::pipeEnd;
  ~posixOutputPipe() override {
    closeFd(epoll_);
    closeFd(poke_);
  }

  Result<size_t> Read(char* buf, size_t n) override { return read(nullptr, buf, n, true); }
  Result<size_t> ReadContext(const Context& ctx, char* buf, size_t n) override { return read(&ctx, buf, n, true); }
  Result<size_t> TryRead(char* buf, size_t n) override { return read(nullptr, buf, n, false); }

  // Edge-triggered on the pipe, so that a wait does not spin on input that
  // another thread is about to take; Close's event and Poke's stay level.
  Error AwaitInput() override {
    if (Error err = startAwaiting()) return err;
    for (;;) {
      if (closing_.load()) return closedError("read");
      struct epoll_event ev[3];
      const int rc = ::epoll_wait(epoll_, ev, 3, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return NewOSError("epoll_wait", name_, errno);
      bool woken = false;
      for (int i = 0; i < rc; ++i) {
        if (ev[i].data.fd == poke_) {
          uint64_t count;
          (void)!::read(poke_, &count, sizeof count);
        }
        woken = woken || ev[i].data.fd != wake_;
      }
      if (closing_.load()) return closedError("read");
      if (woken) return Error();
    }
  }

  void Poke() override {
    if (startAwaiting()) return;
    uint64_t one = 1;
    (void)!::write(poke_, &one, sizeof one);
  }

  void Close() override { close(); }

 private:
  // The wait set, made by the first AwaitInput or Poke.
  Error startAwaiting() {
    std::call_once(awaitOnce_, [this] {
      epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
      poke_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (epoll_ < 0 || poke_ < 0) {
        awaitErr_ = NewOSError("epoll_create", name_, errno);
        return;
      }
      std::lock_guard lock(mu_);
      struct epoll_event in {
      }, wake{}, poke{};
      in.events = EPOLLIN | EPOLLET;
      in.data.fd = fd_;
      wake.events = EPOLLIN;
      wake.data.fd = wake_;
      poke.events = EPOLLIN;
      poke.data.fd = poke_;
      if (closed_ || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd_, &in) < 0 ||
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake) < 0 ||
          ::epoll_ctl(epoll_, EPOLL_CTL_ADD, poke_, &poke) < 0) {
        awaitErr_ = closed_ ? closedError("read") : NewOSError("epoll_ctl", name_, errno);
      }
    });
    return awaitErr_;
  }

  Result<size_t> read(const Context* ctx, char* buf, size_t n, bool wait) {
    std::lock_guard lock(mu_);
    for (;;) {
      if (closed_) return Fail(closedError("read"));
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      const int e = errno;
      if (e == EINTR) continue;
      if (e != EAGAIN) return Fail(NewOSError("read", name_, e));
      if (!wait) return Fail(ErrNoInputYet);
      if (!ctx) {
        if (!await(POLLIN)) return Fail(closedError("read"));
        continue;
      }
      // The deadline is the context's to keep (it may be on another clock).
      struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      for (;;) {
        if (ctx->Done()) return Fail(ctx->Err());
        const int rc = ::poll(fds, 2, 50);
        if (rc < 0 && errno == EINTR) continue;
        if (rc != 0) break;
      }
      if (fds[1].revents != 0) return Fail(closedError("read"));
    }
  }

  std::once_flag awaitOnce_;
  Error awaitErr_;
  int epoll_ = -1;
  int poke_ = -1;
};

// A pipe whose end at index ours is ours and non-blocking, with its wake event.
Result<std::pair<int, int>> makePipe(int ours, int& childEnd, int& wake) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return Fail(NewOSError("pipe", "", errno));
  wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return Fail(NewOSError("eventfd", "", e));
  }
  ::fcntl(fds[ours], F_SETFL, ::fcntl(fds[ours], F_GETFL) | O_NONBLOCK);
  childEnd = fds[1 - ours];
  return std::pair{fds[ours], wake};
}

}  // namespace

std::shared_ptr<Command> Command::Create(const Context& ctx, std::string program, std::vector<std::string> args) {
  std::shared_ptr<Command> cmd(new Command());
  cmd->state_ = std::make_shared<State>();
  cmd->state_->ctx = ctx;
  cmd->Args.push_back(program);
  for (auto& a : args) cmd->Args.push_back(std::move(a));
  auto found = LookPath(program);
  if (found)
    cmd->Path = *found;
  else {
    cmd->Path = program;
    cmd->state_->lookError = found.error();
  }
  return cmd;
}

Command::~Command() = default;

Result<std::shared_ptr<InputPipe>> Command::StdinPipe() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.started) return Fail(Error::New("exec: StdinPipe after process started"));
  if (s.stdinChild >= 0) return Fail(Error::New("exec: Stdin already set"));
  int wake = -1;
  QM_ASSIGN_OR_RETURN(auto ends, makePipe(1, s.stdinChild, wake));
  return std::shared_ptr<InputPipe>(std::make_shared<posixInputPipe>(ends.first, wake, "|1"));
}

Result<std::shared_ptr<OutputPipe>> Command::StdoutPipe() {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.started) return Fail(Error::New("exec: StdoutPipe after process started"));
  if (s.stdoutPiped) return Fail(Error::New("exec: Stdout already set"));
  int wake = -1;
  QM_ASSIGN_OR_RETURN(auto ends, makePipe(0, s.stdoutChild, wake));
  s.stdoutPiped = true;
  return std::shared_ptr<OutputPipe>(std::make_shared<posixOutputPipe>(ends.first, wake, "|0"));
}

const Context& Command::Ctx() const { return state_->ctx; }

Result<> Command::Start() {
  auto& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return Fail(Error::New("exec: already started"));
  }
  // From here on the child's ends of the caller's pipes are ours to close: a
  // start that fails leaves the caller's ends at a broken pipe and an end of
  // output.
  int stdinChild, stdoutChild;
  {
    std::lock_guard lock(s.mu);
    stdinChild = std::exchange(s.stdinChild, -1);
    stdoutChild = std::exchange(s.stdoutChild, -1);
  }
  if (s.lookError || s.ctx.Done()) {
    closeFd(stdinChild);
    closeFd(stdoutChild);
    return Fail(s.lookError ? s.lookError : s.ctx.Err());
  }

  std::vector<std::string> argv = Args.empty() ? std::vector<std::string>{Path} : Args;
  std::vector<std::string> envv = Env ? *Env : Environ();
  auto cargv = cStrings(argv);
  auto cenv = cStrings(envv);
  const bool suspended = (CreationFlags & kCreateSuspended) != 0;
  const bool ownGroup = suspended || (CreationFlags & kCreateNewProcessGroup) != 0;
  const bool lowPriority = (CreationFlags & kBelowNormalPriorityClass) != 0;
  const bool pipedOut = stdoutChild >= 0;
  const bool combined = CombinedOutput && !pipedOut;
  const bool feed = Stdin && stdinChild < 0;

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1}, gatePipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  // The child's ends of the caller's pipes go with the pipes made here.
  inPipe[0] = stdinChild;
  outPipe[1] = stdoutChild;
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, execPipe, gatePipe, inPipe}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  if ((!pipedOut && ::pipe2(outPipe, O_CLOEXEC) < 0) || ::pipe2(execPipe, O_CLOEXEC) < 0 ||
      (!combined && ::pipe2(errPipe, O_CLOEXEC) < 0) || (suspended && ::pipe2(gatePipe, O_CLOEXEC) < 0) ||
      (feed && ::pipe2(inPipe, O_CLOEXEC) < 0)) {
    int e = errno;
    closeAll();
    return Fail(NewOSError("pipe", "", e));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    closeAll();
    return Fail(NewOSError("eventfd", "", e));
  }
  const char* dir = Dir.empty() ? nullptr : Dir.c_str();
  const std::string path = Path;

  // An ordinary start goes through posix_spawn: the kernel then shares the
  // address space until exec rather than copying its tables, and the other
  // threads never pay for copy-on-write faults meanwhile. A suspended or
  // lowered start needs code in the child (startGatedChild).
  pid_t pid = -1;
  const pid_t parent = ::getpid();
  std::shared_ptr<void> childPlan;
  std::shared_ptr<supervisorHandle> supervisor;
  // A child that dies with its parent arms the death signal in code of ours.
  if (!suspended && !lowPriority && !DieWithParent && !Supervised) {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    sigset_t none, pipeDefault;
    sigemptyset(&none);
    sigemptyset(&pipeDefault);
    sigaddset(&pipeDefault, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipeDefault);
    posix_spawnattr_setpgroup(&attr, 0);
    if (inPipe[0] >= 0) {
      posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    }
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, combined ? outPipe[1] : errPipe[1], 2);
    if (dir) posix_spawn_file_actions_addchdir_np(&fa, dir);
    // As gatedCloseAboveStdioOnExec: no descriptor of ours reaches the program.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t spawned = -1;
    int rc = ::posix_spawn(&spawned, path.c_str(), &fa, &attr, cargv.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      // A child that failed before its program ran has been reaped already.
      closeAll();
      ::close(wake);
      return Fail(execError(path, rc));
    }
    // The program runs: the parent's side below reads end of file on the exec pipe.
    pid = spawned;
  } else {
    auto plan = std::make_shared<gatedChildPlan>();
    plan->argv = std::move(argv);
    plan->envv = std::move(envv);
    plan->cargv = cStrings(plan->argv);
    plan->cenv = cStrings(plan->envv);
    plan->path = path;
    if (dir) plan->dir = dir;
    plan->in = inPipe[0];
    plan->out = outPipe[1];
    plan->err = combined ? outPipe[1] : errPipe[1];
    plan->execFd = execPipe[1];
    plan->gateFd = suspended ? gatePipe[0] : -1;
    int* dropAt = plan->drop;
    for (int fd : {gatePipe[1], outPipe[0], errPipe[0], execPipe[0], inPipe[1], inPipe[0], outPipe[1], errPipe[1]}) {
      *dropAt++ = fd;
    }
    plan->ownGroup = ownGroup;
    plan->lowPriority = lowPriority;
    plan->dieWithParent = DieWithParent;
    plan->parent = parent;
    if (Supervised) {
      auto started = startSupervised(*plan, parent);
      if (!started) {
        closeAll();
        ::close(wake);
        return Fail(execError(path, started.error()));
      }
      supervisor = std::move(started->second);
      pid = started->first;
    } else {
      pid = startGatedChild(*plan);
    }
    if (pid < 0) {
      closeAll();
      ::close(wake);
      return Fail(execError(path, -pid));
    }
    childPlan = std::move(plan);
  }
  if (ownGroup && !supervisor) ::setpgid(pid, pid);
  closeFd(outPipe[1]);
  closeFd(errPipe[1]);
  closeFd(execPipe[1]);
  closeFd(gatePipe[0]);
  closeFd(inPipe[0]);

  if (!suspended) {
    int code = 0;
    ssize_t got;
    do {
      got = ::read(execPipe[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    closeFd(execPipe[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
      int st;
      if (supervisor) {
        supervisor->end();
        endSupervisor(*supervisor);
      } else {
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }
      closeFd(outPipe[0]);
      closeFd(errPipe[0]);
      closeFd(inPipe[1]);
      ::close(wake);
      return Fail(execError(path, code));
    }
  }

  {
    std::lock_guard lock(s.mu);
    s.started = true;
    s.pid = pid;
    s.created = ProcessStartTime(static_cast<uint32_t>(pid));
    s.path = path;
    s.gateFd = gatePipe[1];
    s.execFd = execPipe[0];
    // A waiting child reads its plan until its exec pipe ends.
    if (suspended && kGatedChildSharesMemory) s.childPlan = std::move(childPlan);
    s.wakeFd = wake;
    s.cancel = Cancel;
    s.waitDelay = WaitDelay;
    s.supervisor = supervisor;
  }
  if (supervisor) Executor::Shared().Go([h = supervisor](const Context& stop) { reapSupervisor(h, stop); });
  // The copier, the feeder and the watcher may outlive this command (a child
  // nobody waits for), so the shared executor owns them; at exit the copier
  // lets go of a child that is still running.
  Executor::Shared().Go([st = state_, out = outPipe[0], err = combined ? -1 : errPipe[0], wout = Stdout,
                         werr = combined ? OutputWriter() : Stderr](const Context& stop) {
    std::weak_ptr<State> weak = st;
    const uint64_t reg = stop.OnDone([weak] {
      if (auto held = weak.lock()) {
        std::lock_guard l(held->mu);
        if (!held->copyDone) held->wakeCopier();
      }
    });
    copyOutput(st, out, err, wout, werr);
    stop.RemoveOnDone(reg);
  });
  if (inPipe[1] >= 0) {
    Executor::Shared().Go([fd = inPipe[1], data = *Stdin](const Context&) mutable { feedStdin(fd, std::move(data)); });
  }
  std::weak_ptr<State> weak = state_;
  uint64_t id = s.ctx.OnDone([weak] {
    if (auto st = weak.lock()) Executor::Shared().Go([st](const Context&) { onContextDone(st); });
  });
  std::lock_guard lock(s.mu);
  s.onDoneID = id;
  return Ok();
}

Error ResumeSuspended(Command& cmd) {
  auto& s = *cmd.state();
  int gate, execFd;
  std::string path;
  {
    std::lock_guard lock(s.mu);
    gate = std::exchange(s.gateFd, -1);
    execFd = std::exchange(s.execFd, -1);
    path = s.path;
  }
  if (gate < 0) return Error::New("process was not started suspended");
  // A child that ended before its gate (its folder gone, say) has closed the
  // gate's other end.
  ssize_t w;
  int werr;
  {
    sigpipeBlocked pipeGuard;
    char b = 1;
    do {
      w = ::write(gate, &b, 1);
    } while (w < 0 && errno == EINTR);
    werr = errno;
    if (w < 0 && werr == EPIPE) pipeGuard.takeBackPending();
  }
  ::close(gate);
  // To its end, also after a failure's code: the child has then run its
  // program or ended, and no longer reads the plan it shares with us.
  const int code = drainGatedExecPipe(execFd);
  {
    std::lock_guard lock(s.mu);
    s.childPlan.reset();
  }
  // A child that failed before its gate says why on its exec pipe; that is
  // the error, not the gate it never read.
  if (code != 0) return execError(path, code);
  if (w != 1) return NewOSError("write start gate", "", werr);
  return Error();
}

Error Command::Wait() {
  auto& s = *state_;
  pid_t pid;
  std::shared_ptr<supervisorHandle> supervisor;
  {
    std::lock_guard lock(s.mu);
    if (!s.started) return Error::New("exec: not started");
    if (s.waitCalled) return Error::New("exec: Wait was already called");
    s.waitCalled = true;
    pid = s.pid;
    supervisor = s.supervisor;
  }
  siginfo_t info{};
  if (supervisor) {
    awaitSupervisedExit(*supervisor, info);
  } else {
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0) {
      if (errno != EINTR) break;
    }
  }
  Error err;
  std::unique_lock lock(s.mu);
  s.exited = true;
  if (info.si_code == CLD_EXITED) {
    s.exit = {info.si_status, 0};
  } else {
    s.exit = {-1, info.si_status};
  }
  s.success = info.si_code == CLD_EXITED && info.si_status == 0;
  s.reapLocked();
  s.exitSeen = true;
  if (!s.success) err = Error::Typed(s.exit, s.exit.Text());
  if (s.ctxFired) {
    s.cv.wait(lock, [&] { return s.watchDone; });
    if (!err && s.watchErr) err = s.watchErr;
  }
  Error copyErr;
  if (!s.copyDone) {
    if (s.ctxFired && s.waitDelay > Duration::zero()) {
      s.cv.wait(lock, [&] { return s.copyDone; });
    } else if (s.waitDelay > Duration::zero()) {
      if (!s.cv.wait_for(lock, s.waitDelay, [&] { return s.copyDone; })) {
        s.wakeCopier();
        s.cv.wait(lock, [&] { return s.copyDone; });
      }
    } else {
      s.cv.wait(lock, [&] { return s.copyDone; });
    }
  }
  if (s.forceClosed) copyErr = ErrWaitDelay;
  if (!err) err = copyErr;
  uint64_t id = s.onDoneID;
  auto timer = std::move(s.delayTimer);
  s.cancel = nullptr;
  lock.unlock();
  if (timer) timer->Stop();
  s.ctx.RemoveOnDone(id);
  return err;
}

Error Command::Run() {
  if (auto r = Start(); !r) return r.error();
  return Wait();
}

bool Command::Started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

int Command::Pid() const {
  std::lock_guard lock(state_->mu);
  return state_->pid;
}

std::optional<ExitError> Command::ExitState() const {
  std::lock_guard lock(state_->mu);
  if (!state_->exited) return std::nullopt;
  return state_->exit;
}

uint64_t Command::StartTime() const {
  std::lock_guard lock(state_->mu);
  return state_->created;
}

bool Command::Exited() const {
  std::lock_guard lock(state_->mu);
  return state_->exited;
}

Error Command::Kill() {
  std::lock_guard lock(state_->mu);
  return state_->killLocked(SIGKILL);
}

// ---- jobs ----

JobHandle CreateJob(Command& cmd) {
  auto st = cmd.state();
  std::lock_guard lock(st->mu);
  if (!st->started || st->reaped || ::getpgid(st->pid) != st->pid) return 0;
  auto job = static_cast<JobHandle>(st->pid);
  auto& jt = jobTable();
  std::lock_guard tl(jt.mu);
  jt.jobs[job] = st;
  return job;
}

Error TerminateJob(JobHandle job) {
  std::shared_ptr<Command::State> st;
  {
    auto& jt = jobTable();
    std::lock_guard tl(jt.mu);
    auto it = jt.jobs.find(job);
    if (it == jt.jobs.end()) return Error::New("terminate job: invalid handle");
    st = it->second;
  }
  Error err;
  std::lock_guard lock(st->mu);
  killGroupLocked(*st, static_cast<pid_t>(job), &err);
  return err;
}

Error CloseJob(JobHandle job) {
  auto& jt = jobTable();
  std::lock_guard tl(jt.mu);
  if (jt.jobs.erase(job) == 0) return Error::New("close job: invalid handle");
  return Error();
}

size_t OpenJobs() {
  auto& jt = jobTable();
  std::lock_guard tl(jt.mu);
  return jt.jobs.size();
}

// ---- snapshots ----

namespace {

bool readStat(uint32_t pid, ProcessEntry& out) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%u/stat", pid);
  int fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  std::string_view s(buf, static_cast<size_t>(n));
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
  out.pid = pid;
  out.exe.clear();
  for (char c : s.substr(open + 1, close - open - 1)) {
    out.exe += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // Fields after the name: state(3) ppid(4) ... starttime(22).
  std::string_view rest = s.substr(close + 1);
  int field = 2;
  size_t i = 0;
  uint64_t ppid = 0, group = 0, start = 0;
  bool haveStart = false;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ') ++j;
    if (j == i) break;
    ++field;
    std::string_view tok = rest.substr(i, j - i);
    if (field == 4 || field == 5 || field == 22) {
      uint64_t v = 0;
      for (char c : tok) {
        if (c < '0' || c > '9') break;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      if (field == 4)
        ppid = v;
      else if (field == 5)
        group = v;
      else {
        start = v;
        haveStart = true;
        break;
      }
    }
    i = j;
  }
  out.parent = static_cast<uint32_t>(ppid);
  out.group = static_cast<uint32_t>(group);
  out.created = start;
  out.hasTimes = haveStart;
  return true;
}

// Calls each(child) for every child of pid's threads; false when the kernel
// has no children lists. A process that is gone has none.
template <class Each>
bool childrenOf(uint32_t pid, const Each& each) {
  char name[64];
  std::snprintf(name, sizeof name, "/proc/%u/task", pid);
  DIR* d = ::opendir(name);
  if (!d) return true;
  bool listed = true;
  std::string text;
  while (auto* e = ::readdir(d)) {
    char* end = nullptr;
    const unsigned long tid = std::strtoul(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    char file[96];
    std::snprintf(file, sizeof file, "/proc/%u/task/%lu/children", pid, tid);
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT && ::access(name, F_OK) == 0 && tid == pid) listed = false;
      continue;
    }
    text.clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    uint64_t v = 0;
    bool digits = false;
    for (char c : text) {
      if (c >= '0' && c <= '9') {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        digits = true;
      } else {
        if (digits) each(static_cast<uint32_t>(v));
        v = 0;
        digits = false;
      }
    }
    if (digits) each(static_cast<uint32_t>(v));
  }
  ::closedir(d);
  return listed;
}

class HostProcessSystem : public ProcessSystem {
 public:
  std::vector<ProcessEntry> Snapshot() override {
    std::vector<ProcessEntry> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (auto* e = ::readdir(d)) {
      char* end = nullptr;
      unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (end == e->d_name || *end != '\0' || pid == 0) continue;
      ProcessEntry entry;
      if (readStat(static_cast<uint32_t>(pid), entry)) out.push_back(std::move(entry));
    }
    ::closedir(d);
    return out;
  }

  bool Terminate(const ProcessEntry& entry) override {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(entry.pid), 0));
    if (fd < 0) return false;
    // The descriptor pins the process: check that it is still the one described.
    if (entry.hasTimes && ProcessStartTime(entry.pid) != entry.created) {
      ::close(fd);
      return false;
    }
    (void)::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
    ::close(fd);
    return true;
  }
};

}  // namespace

ProcessSystem& HostProcesses() {
  static HostProcessSystem* sys = new HostProcessSystem;
  return *sys;
}

std::optional<std::vector<ProcessEntry>> HostProcessTree(uint32_t root) {
  std::vector<ProcessEntry> out;
  ProcessEntry first;
  if (!readStat(root, first)) return out;
  out.push_back(std::move(first));
  std::set<uint32_t> seen{root};
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t pid = out[i].pid;
    const bool listed = childrenOf(pid, [&](uint32_t child) {
      if (!seen.insert(child).second) return;
      ProcessEntry e;
      if (readStat(child, e) && e.parent == pid) out.push_back(std::move(e));
    });
    if (!listed) return std::nullopt;
  }
  return out;
}

std::optional<ProcessEntry> HostProcessEntry(uint32_t pid) {
  ProcessEntry e;
  if (pid == 0 || !readStat(pid, e)) return std::nullopt;
  return e;
}

uint64_t ProcessStartTime(uint32_t pid) {
  ProcessEntry e;
  if (!readStat(pid, e) || !e.hasTimes) return 0;
  return e.created;
}

int KillProcessGroup(uint32_t group, uint64_t not_before) {
  if (group <= 1) return 0;
  int killed = 0;
  auto& sys = HostProcesses();
  const std::vector<ProcessEntry> all = sys.Snapshot();
  // A live process of the group's number that is not the recorded leader
  // leads a group of its own: the number was given out again.
  for (const ProcessEntry& e : all) {
    if (e.pid == group && (!e.hasTimes || e.created != not_before)) return 0;
  }
  for (const ProcessEntry& e : all) {
    if (e.group != group || e.pid == static_cast<uint32_t>(::getpid())) continue;
    // Started before the group's leader: the number was given to someone else.
    if (!e.hasTimes || e.created < not_before) continue;
    if (sys.Terminate(e)) ++killed;
  }
  return killed;
}

std::string BootID() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

void KillProcessTree(uint32_t pid, uint64_t created) {
  if (pid == 0) return;
  auto& sys = HostProcesses();
  auto tree = HostProcessTree(pid);
  auto snap = tree ? std::move(*tree) : sys.Snapshot();
  std::map<uint32_t, std::vector<size_t>> children;
  const ProcessEntry* root = nullptr;
  for (size_t i = 0; i < snap.size(); ++i) {
    children[snap[i].parent].push_back(i);
    if (snap[i].pid == pid) root = &snap[i];
  }
  if (created != 0 && (!root || root->created != created)) return;  // not our process any more
  std::vector<const ProcessEntry*> order;
  std::vector<uint32_t> stack{pid};
  std::map<uint32_t, bool> seen{{pid, true}};
  while (!stack.empty()) {
    uint32_t cur = stack.back();
    stack.pop_back();
    for (size_t idx : children[cur]) {
      const auto& e = snap[idx];
      if (e.pid == 0 || seen[e.pid]) continue;
      seen[e.pid] = true;
      order.push_back(&e);
      stack.push_back(e.pid);
    }
  }
  // The root first: a parent that outlived its children would see them die
  // and could exit by itself with a status that reads as success (a shell's
  // "wait"). The others were listed before it went, so none is missed.
  if (root) sys.Terminate(*root);
  for (const ProcessEntry* e : order) sys.Terminate(*e);
}

}  // namespace qm::platform
