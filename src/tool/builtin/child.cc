/*
 * Runs a child process, feeding its standard output to a callback line by line and keeping the
 * start of its standard error, and merges overrides into an environment list. runLines spawns the
 * child on two pipes and drains both from one poll loop, so neither stream can fill up and stall
 * the child while the other is read. A callback that returns false, or an overlong line, kills the
 * child, but the loop goes on until both pipes close. Only then is the child reaped.
 */
#include "tool/builtin/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"
#include "text/strings.h"

namespace qm::tool::builtin {

namespace {

constexpr size_t kStderrKeep = 64 * 1024;
// Bounds the unfinished line left in the buffer after complete ones are handed over.
constexpr size_t kMaxChildLine = 1024 * 1024;

// The pointers borrow from v, which must outlive them unchanged. The closing nullptr is the end
// marker posix_spawn expects.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

// The first entry with a matching name is replaced in place, later duplicates are erased, and an
// unmatched override is appended. For example, {A=1, X=1, A=2} with A=3 gives {A=3, X=1}.
std::vector<std::string> applyEnvOverrides(std::vector<std::string> env, const std::vector<std::string>& overrides) {
  for (const std::string& entry : overrides) {
    const size_t eq = entry.find('=');
    const std::string_view name = std::string_view(entry).substr(0, eq);
    if (name.empty()) continue;
    bool replaced = false;
    for (auto it = env.begin(); it != env.end();) {
      const std::string_view other = std::string_view(*it).substr(0, it->find('='));
      if (!text::EqualFold(other, name)) {
        ++it;
        continue;
      }
      if (replaced) {
        it = env.erase(it);
        continue;
      }
      *it = entry;
      replaced = true;
      ++it;
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

Result<ChildRun> runLines(const Context& ctx, const std::vector<std::string>& argv,
                          const std::vector<std::string>& env, const std::function<bool(std::string_view)>& onLine) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(platform::NewOSError("pipe", "", errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(platform::NewOSError("pipe", "", e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp = CStrings(env);
  pid_t pid = -1;
  // posix_spawn does not search PATH and returns its error code instead of setting errno, hence rc
  // below. argv must not be empty.
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  // The parent's write ends are closed next; while they stayed open, the reads would never see end
  // of file.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return Fail(platform::NewOSError("fork/exec", argv[0], rc));
  }
  const uint64_t watch = ctx.OnDone([pid] { ::kill(pid, SIGKILL); });

  ChildRun run;
  std::string buf;
  bool reading = true, killed = false;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  char chunk[65536];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the closed pipe drops out of the set.
        fds[i].fd = -1;
        --open;
        continue;
      }
      if (i == 1) {
        if (run.stderrText.size() < kStderrKeep) {
          run.stderrText.append(chunk, std::min<size_t>(static_cast<size_t>(n), kStderrKeep - run.stderrText.size()));
        }
        continue;
      }
      if (!reading) continue;  // the rest is read and thrown away
      buf.append(chunk, static_cast<size_t>(n));
      size_t pos = 0;
      for (size_t nl; reading && (nl = buf.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        if (!onLine(std::string_view(buf).substr(pos, nl - pos))) reading = false;
      }
      // Keeps only the unfinished tail: after "ab\ncd" the callback has had "ab" and "cd" waits
      // for more.
      buf.erase(0, pos);
      if (reading && buf.size() > kMaxChildLine) reading = false;
      if (!reading && !killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
    }
  }
  // Delivers a last line that has no newline, unless reading was stopped.
  if (reading && !buf.empty()) onLine(buf);
  // Must come before waitpid, which frees the pid: a later kill could hit another process given
  // the same number.
  ctx.RemoveOnDone(watch);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

}  // namespace qm::tool::builtin
