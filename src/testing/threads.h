// The threads of this process as the kernel counts them, for tests that
// check an owner leaves none of its threads behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <thread>

#include "base/clock.h"

namespace qm::testing {

inline size_t LiveThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The count an owner's threads must come back to, taken once the threads
// that live as long as the process (the system clock's timer) are there.
inline size_t ThreadsBefore() {
  (void)SystemClock();
  return LiveThreads();
}

// Waits until at most n threads are left; whether they were within limit. A
// joined thread leaves at once, a finished one of the shared executor as
// soon as it has returned.
inline bool WaitThreadsAtMost(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (LiveThreads() > n) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qm::testing
