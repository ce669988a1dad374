// Crash rounds for the tests of durable writers: the writer runs in a child
// (this test binary again, in a role), acknowledges each durable step over
// its report pipe, and is SIGKILLed either after a seeded random delay or by
// itself at its n-th named write step. The caller checks that reopening the
// files loses nothing the child acknowledged; print CrashSeed() on failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::testing {

// QM_CRASH_SEED when set, else a fixed seed, so a failing run can be repeated.
uint32_t CrashSeed();

struct CrashOutcome {
  std::vector<std::string> reports;  // every line the child reported, in order
  bool finished = false;             // the child exited on its own with status 0
  bool killed = false;               // the child died of SIGKILL
  // A round to be killed after a delay that ended on its own first: the
  // time from its first report to its end. Zero otherwise.
  std::chrono::microseconds ran_for{0};
};

// The span random kills are drawn from: the cap at first, then no longer
// than the longest remaining run a writer finished in, so that on a fast
// machine the kills still land inside the writer's work.
class KillWindow {
 public:
  explicit KillWindow(std::chrono::microseconds cap) : cap_(cap.count()), bound_(cap.count()) {}
  std::chrono::microseconds Draw(std::mt19937& rng) const;
  void Saw(const CrashOutcome& out);

 private:
  const int64_t cap_;
  std::atomic<int64_t> bound_;
  std::atomic<int64_t> longest_{0};
};

// Runs one round. kill_at_step > 0: the child kills itself at that write step
// (it reads QM_CRASH_KILL_AT through KillAtStep); otherwise the parent waits
// for the child's first report and kills it delay later.
CrashOutcome RunCrashRound(std::string_view test_filter, std::string_view role,
                           std::vector<std::pair<std::string, std::string>> env, int kill_at_step,
                           std::chrono::microseconds delay);

// In the child: counts write steps and SIGKILLs this process at the step
// QM_CRASH_KILL_AT names (never when it is unset or 0).
class KillAtStep {
 public:
  KillAtStep();
  void Step();
  int steps() const { return steps_.load(); }

 private:
  int kill_at_ = 0;
  std::atomic<int> steps_{0};
};

// A temporary folder in memory (/dev/shm when there is one): crash rounds
// write many small synced files, and a kill loses nothing there either.
class MemoryTempDir {
 public:
  MemoryTempDir();
  ~MemoryTempDir();
  MemoryTempDir(const MemoryTempDir&) = delete;
  MemoryTempDir& operator=(const MemoryTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// In the child: dies at once, as a power cut or a kill would stop it.
[[noreturn]] void KillSelf();

}  // namespace qm::testing
