// Crash and multi-process tests: the test binary runs itself again as a
// child that executes one test in a role named by the environment, reports
// progress over a pipe of its own (so that gtest's output never mixes in),
// and can be killed at any point. A re-executed child is a new run of the
// program, with its own process-wide state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

class ChildProcess {
 public:
  // Runs /proc/self/exe with --gtest_filter=test_filter and the role in
  // QM_TEST_CHILD_ROLE, plus the given variables. The child's standard
  // output and error go to /dev/null. Throws std::runtime_error on failure.
  static ChildProcess SpawnSelf(std::string_view test_filter, std::string_view role,
                                const std::vector<std::pair<std::string, std::string>>& env = {});

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child still running.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The next report line; nullopt at the end of the reports or after timeout.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout);
  // Every report line not read yet, up to the end (call after the child ended).
  std::vector<std::string> ReadRest();
  void Kill(int signal);
  // Waits for the child; the waitpid status.
  int Wait();

 private:
  ChildProcess(pid_t pid, int fd) : pid_(pid), fd_(fd) {}
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string buf_;
};

// The role this process was started in, "" in a normal test run.
std::string ChildRole();
// Writes one report line to the parent (a single write, so a line survives
// a kill right after it). Does nothing outside a child.
void ChildReport(std::string_view line);

// The id of a process of this machine whose arguments are exactly argv, 0
// when none: how a test finds a process started inside a process namespace,
// whose own view of its id means nothing outside it.
int ProcessWithArgs(const std::vector<std::string>& argv);

}  // namespace qm::testing
