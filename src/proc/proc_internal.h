// Test seams of the process operations: the steps that touch the system,
// replaceable for the scope of a test.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "platform/process.h"

namespace qm::proc {

struct Seams {
  // Lets a suspended command run.
  std::function<Error(platform::Command&)> resumeProcess;
  // Makes the job of a started command (0 when none).
  std::function<platform::JobHandle(platform::Command&)> assignJob;
  // The tree kill by process id (taskkill /F /T /PID); created is the start
  // time the process must still have.
  std::function<void(uint32_t pid, uint64_t created)> taskkill;
  // The process list the tree tracker reads.
  std::function<platform::ProcessSystem*()> processes;
};

// The seams in force.
Seams& CurrentSeams();

// Replaces the non-empty members for its lifetime.
class ScopedSeams {
 public:
  explicit ScopedSeams(Seams replacement);
  ~ScopedSeams();
  ScopedSeams(const ScopedSeams&) = delete;
  ScopedSeams& operator=(const ScopedSeams&) = delete;

 private:
  Seams saved_;
};

}  // namespace qm::proc
