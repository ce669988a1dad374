// Edit locks of configuration files: each file has a lock file in a registry
// folder of the operating-system account, taken with the cross-process file
// lock; while held, the file's real path is pinned so the save writes exactly
// the file that was locked. Also the test that tells the user configuration
// from project files.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::config {

// A release operation: only its first call acts; copies share that.
class EditRelease {
 public:
  EditRelease() = default;
  explicit EditRelease(std::function<void()> release);
  void operator()() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

inline constexpr Duration kConfigEditLockTimeout = std::chrono::seconds(5);

// Whether path is one of the user configuration candidates (absolute, cleaned,
// exact comparison); false for a blank path.
bool isUserConfigPath(std::string_view path);

// The file's identity for pins: trimmed, cleaned, absolute, slashes forward,
// lower-cased where the host compares paths without case.
Result<std::string> configEditPathKey(std::string_view path);

// <account home>/.quillmot/locks/config-edits-<16 hex of the account's digest>.
Result<std::string> configEditLockRegistryDir();
Result<std::string> configFileEditLockPathResolved(std::string_view resolvedPath);

struct configEditTarget {
  std::string logicalKey;
  std::string resolvedPath;
  std::string lockPath;
};
Result<configEditTarget> resolveConfigEditTarget(std::string_view path);

// Takes one lock file under a deadline; the lock stays held until released.
Result<EditRelease> acquireConfigEditLockPathWithTimeout(std::string_view lockPath, Duration timeout);
// Resolves the file's target and takes its lock with the timeout; pins nothing.
Result<EditRelease> acquireConfigFileEditLockWithTimeout(std::string_view path, Duration timeout);

// Takes one lock file: its folder made (0700) and refused when it is a link
// or not a folder, then the file lock under the context's deadline.
Result<EditRelease> acquireConfigEditLockPath(const Context& ctx, std::string_view lockPath);

// The process-wide edit mutex, then the lock files of every distinct file in
// ascending order under one deadline (5 s), each file's real path pinned
// until the release. Blank paths are skipped; the same file named twice is
// locked once. A failure leaves nothing held.
Result<EditRelease> lockConfigFilesEdits(const std::vector<std::string>& paths);

// Pins each target's real path under its logical key until the release.
EditRelease activateConfigEditPins(const std::vector<configEditTarget>& targets);

// The process-wide user-file edit mutex, then the cross-process lock of the
// user file (5 s). Never fails: a lock that cannot be taken is recorded (see
// recordedUserConfigEditLockFailure) until the release.
EditRelease LockUserConfigEdits();

// The failure of the user-file lock attempt in force, or an empty Error.
Error recordedUserConfigEditLockFailure();

// The real path pinned for the path's edit key by an edit in progress.
std::optional<std::string> pinnedConfigEditPath(std::string_view path);

}  // namespace qm::config
