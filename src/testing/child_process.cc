/*
 * Runs the current test binary again as a child limited to one test and a role, and carries its
 * report lines back over a pipe. SpawnSelf prepares the descriptors and the environment, then
 * hands the pid and the read end to a ChildProcess, which owns both from then on. ReadLine cuts
 * lines out of buf_, so lines that arrived together wait there for later calls. Wait marks the
 * child as reaped, after which neither Kill nor the destructor signals its pid. On the child's
 * side ChildReport writes to the descriptor that SpawnSelf put in place.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/env.h"

namespace qm::testing {
namespace {

constexpr int kReportFd = 3;
constexpr const char* kRoleVar = "QM_TEST_CHILD_ROLE";

}  // namespace

ChildProcess ChildProcess::SpawnSelf(std::string_view test_filter, std::string_view role,
                                     const std::vector<std::pair<std::string, std::string>>& env) {
  // Both ends are close-on-exec, while the copy made at kReportFd is not. The child therefore
  // keeps just that one writing end, and the parent sees the end of the stream once the child is
  // gone.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(fmt::format("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], kReportFd);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> envs;
  for (std::string& kv : platform::Environ()) {
    // An inherited role is dropped, since a child that spawns a child of its own would otherwise
    // pass on two.
    if (!kv.starts_with(std::string(kRoleVar) + "=")) envs.push_back(std::move(kv));
  }
  envs.push_back(fmt::format("{}={}", kRoleVar, role));
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  // The pointers are taken only after envs is complete, because growing it could move the strings
  // they point into.
  for (std::string& kv : envs) envp.push_back(kv.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = fmt::format("--gtest_filter={}", test_filter);
  char* argv[] = {exe.data(), filter.data(), nullptr};

  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so the message below is made
  // from rc.
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  // Cleanup comes before the result is looked at, so it covers both outcomes. If the parent kept
  // its writing end open, ReadLine would never see the end of the stream.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error(fmt::format("spawn test child: {}", std::strerror(rc)));
  }
  return ChildProcess(pid, fds[0]);
}

// The source is left with -1 for pid and descriptor, so its destructor neither kills nor closes
// what moved here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)), fd_(std::exchange(o.fd_, -1)), reaped_(o.reaped_), buf_(std::move(o.buf_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    this->~ChildProcess();
    pid_ = std::exchange(o.pid_, -1);
    fd_ = std::exchange(o.fd_, -1);
    reaped_ = o.reaped_;
    buf_ = std::move(o.buf_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // A child not yet waited for keeps its pid, so the signal cannot hit an unrelated process that
  // was given the same number.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Buffered lines come first, even after the pipe has closed. If one read brings "a\nb\n", this
    // call returns "a" and the next returns "b" without polling. Text after the last newline is
    // not returned as a line.
    if (const size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (fd_ < 0) return std::nullopt;
    // The time left is worked out anew from a fixed deadline, so interrupted polls and partial
    // lines do not extend the timeout. Less than a full millisecond left rounds down to 0 and
    // counts as expired.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // End of stream and a read error are treated alike: the descriptor is given up, and later
    // calls return what is buffered and then nullopt at once.
    if (got <= 0) {
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(got));
  }
}

// The 30 seconds apply to each line, not to the whole call. A process started by the child that
// inherited the report descriptor keeps the pipe open, and the last ReadLine then waits out its
// time.
std::vector<std::string> ChildProcess::ReadRest() {
  std::vector<std::string> out;
  while (auto line = ReadLine(std::chrono::seconds(30))) out.push_back(std::move(*line));
  return out;
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

int ChildProcess::Wait() {
  // A second call returns 0 and not the earlier status, so the caller has to keep the first
  // result.
  if (pid_ <= 0 || reaped_) return 0;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

std::string ChildRole() { return platform::Getenv(kRoleVar); }

void ChildReport(std::string_view line) {
  // Outside a child, descriptor 3 may belong to something else in the process, so nothing may be
  // written to it.
  if (ChildRole().empty()) return;
  std::string l(line);
  l += '\n';
  (void)!::write(kReportFd, l.data(), l.size());
}

int ProcessWithArgs(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel lists arguments in cmdline with a zero byte after each, the last included: {"a",
  // "b"} is compared as the four bytes a, 0, b, 0.
  for (const std::string& a : argv) want += a + '\0';
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "cmdline", std::ios::binary);
    // A process may end between the listing and this read. The text is then empty and does not
    // match a non-empty argv.
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (got == want) return std::stoi(name);
  }
  return 0;
}

}  // namespace qm::testing
