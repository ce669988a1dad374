/*
 * Runs a writer in a child process, ends it at a chosen moment and collects what it reported and
 * how it died. RunCrashRound either kills the child itself after a delay or passes a step number
 * in the environment, which KillAtStep reads in the child. KillWindow links rounds together: Draw
 * picks a delay, and Saw narrows the range once a writer has finished before its kill.
 * MemoryTempDir holds the files of such rounds for as long as the object lives.
 */
#include "testing/crash_harness.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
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
  // Passed on even when it is 0, which KillAtStep takes as never.
  env.emplace_back("QM_CRASH_KILL_AT", std::to_string(kill_at_step));
  ChildProcess child = ChildProcess::SpawnSelf(test_filter, role, env);
  CrashOutcome out;
  if (kill_at_step <= 0) {
    if (auto first = child.ReadLine(std::chrono::seconds(30))) out.reports.push_back(std::move(*first));
    // Sleep out the delay, but see when the child ends on its own before it:
    // that is how long its remaining run took.
    const auto first_at = std::chrono::steady_clock::now();
    const auto deadline = first_at + delay;
    bool ended = false;
    for (;;) {
      siginfo_t info{};
      // WNOWAIT leaves the child unreaped, so Wait below still gets its real status. With WNOHANG
      // the call also succeeds when nothing has ended; info starts zeroed, and only a matching
      // si_pid means that the child is done.
      if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == child.pid()) {
        ended = true;
        out.ran_for =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first_at);
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      // Short naps keep ran_for close to the true end, late by about 500 microseconds plus
      // scheduling.
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                                                std::chrono::microseconds(500)));
    }
    if (!ended) child.Kill(SIGKILL);
  }
  const int status = child.Wait();
  // Read after the child has ended, so that the end of the pipe stops the reading and not a
  // timeout.
  for (std::string& l : child.ReadRest()) out.reports.push_back(std::move(l));
  // The child may still finish between the last check and the kill. The status then says finished
  // while ran_for stays zero, and Saw ignores such a round.
  out.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  out.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return out;
}

std::chrono::microseconds KillWindow::Draw(std::mt19937& rng) const {
  return std::chrono::microseconds(std::uniform_int_distribution<int64_t>(0, bound_.load())(rng));
}

void KillWindow::Saw(const CrashOutcome& out) {
  if (!out.finished || out.ran_for.count() <= 0) return;
  int64_t run = out.ran_for.count();
  int64_t seen = longest_.load();
  // A failed exchange reloads seen, so the loop ends once this run is stored or another thread has
  // stored one at least as long.
  while (run > seen && !longest_.compare_exchange_weak(seen, run)) {
  }
  // After a successful exchange seen holds the older, smaller value, hence the max. With a cap of
  // 50000, a first run of 8000 sets the bound to 8000, and a later run of 3000 leaves it there.
  bound_.store(std::min(cap_, std::max(run, seen)));
}

KillAtStep::KillAtStep() {
  const std::string s = platform::Getenv("QM_CRASH_KILL_AT");
  if (!s.empty()) kill_at_ = std::atoi(s.c_str());
}

// fetch_add returns the count before this step, so 1 is added to number steps from 1: with
// kill_at_ at 3 the third call does not return.
void KillAtStep::Step() {
  // Writers on two threads of the child may step at once: each step counts once.
  if (kill_at_ > 0 && steps_.fetch_add(1) + 1 == kill_at_) KillSelf();
}

MemoryTempDir::MemoryTempDir() {
  const std::string root = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
  std::string pattern = root + "/qm-crash-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  path_ = pattern;
}

MemoryTempDir::~MemoryTempDir() { RemoveTree(path_); }

void KillSelf() {
  ::raise(SIGKILL);
  // SIGKILL cannot be caught, so this is not reached after a successful raise; it keeps the
  // noreturn promise.
  std::abort();
}

}  // namespace qm::testing
