#include "testing/crash_harness.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::testing {

uint32_t CrashSeed() {
  const std::string s = platform::Getenv("QM_CRASH_SEED");
  if (!s.empty()) return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
  return 20261216;
}

CrashOutcome RunCrashRound(std::string_view test_filter, std::string_view role,
                           std::vector<std::pair<std::string, std::string>> env, int kill_at_step,
                           std::chrono::microseconds delay) {
  env.emplace_back("QM_CRASH_KILL_AT", std::to_string(kill_at_step));
  ChildProcess child = ChildProcess::SpawnSelf(test_filter, role, env);
  CrashOutcome out;
  if (kill_at_step <= 0) {
    if (auto first = child.ReadLine(std::chrono::seconds(30))) out.reports.push_back(std::move(*first));
    std::this_thread::sleep_for(delay);
    child.Kill(SIGKILL);
  }
  const int status = child.Wait();
  for (std::string& l : child.ReadRest()) out.reports.push_back(std::move(l));
  out.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return out;
}

KillAtStep::KillAtStep() {
  const std::string s = platform::Getenv("QM_CRASH_KILL_AT");
  if (!s.empty()) kill_at_ = std::atoi(s.c_str());
}

void KillAtStep::Step() {
  // Writers on two threads of the child may step at once: each step counts once.
  if (kill_at_ > 0 && steps_.fetch_add(1) + 1 == kill_at_) KillSelf();
}

MemoryTempDir::MemoryTempDir() {
  const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = root + "/qm-crash-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

MemoryTempDir::~MemoryTempDir() { RemoveTree(path_); }

void KillSelf() {
  ::raise(SIGKILL);
  std::abort();
}

}  // namespace qm::testing
