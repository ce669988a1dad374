// Test seams of the session temporary folders.
#pragma once

#include <functional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "sessiontemp/sessiontemp.h"

namespace qm::sessiontemp {

struct ManagerOptions {
  // The temporary root; "" means the system's temporary folder at each use.
  std::string root;
  // Given the root, makes a new uniquely named folder in it.
  std::function<Result<std::string>(const std::string& root)> mkDir;
};

Manager newManager(ManagerOptions options);

// The default folder maker.
Result<std::string> makeSessionDir(const std::string& root);

// Removes leftovers under root older than a day before now whose owner lock is free.
void cleanupStale(const std::string& root, Time now);
// cleanupStale, once per process for each canonical root.
void cleanupStaleOnce(const std::string& root, Time now);

// Removes dir only when it is a session folder (or a link named like one)
// directly inside root; a missing dir counts as removed.
Result<> safeRemoveDir(const std::string& dir, const std::string& root);

}  // namespace qm::sessiontemp
