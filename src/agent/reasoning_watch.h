// The watch on reasoning models that drop their reasoning from tool rounds,
// and the small state file through which every agent of every process of
// the user shares the first detection of such an incident.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "filelock/filelock.h"

namespace qm::agent {

// What the agent knows of the current provider's incident.
struct missingReasoningWatch {
  bool active = false;         // an incident is open, as far as this agent knows
  bool stateRecorded = false;  // the state file already agrees with active
  int healthyStreak = 0;       // healthy responses since the last missing one (no state folder)
};

// One incident of tool-call-reasoning-warning.json; times are Unix ms or ns.
struct missingReasoningIncident {
  std::string fingerprint;
  int64_t warnedAtUnixMs = 0;
  int64_t lastMissingAtUnixMs = 0;
  int64_t lastMissingAtUnixNano = 0;
  int64_t lastResolvedAtUnixNano = 0;
  int64_t resolveStreak = 0;
  int64_t lastHealthyAtUnixNano = 0;

  bool open() const { return lastResolvedAtUnixNano < lastMissingAtUnixNano; }
  int64_t latestActivity() const;
  bool operator==(const missingReasoningIncident&) const = default;
};

// Valid incidents come back with the missing nanoseconds filled in.
std::pair<missingReasoningIncident, bool> normalizeMissingReasoningIncident(missingReasoningIncident incident,
                                                                            Time now);
// at when it lies after the current time, else the current time.
Time missingReasoningTransactionNow(Time at);

inline constexpr std::string_view kMissingReasoningStateFile = "tool-call-reasoning-warning.json";
inline constexpr std::string_view kMissingReasoningLockFile = "tool-call-reasoning-warning.lock";
inline constexpr size_t kMaxMissingReasoningIncidents = 256;

class missingReasoningWarnState {
 public:
  explicit missingReasoningWarnState(std::string dir) : dir_(std::move(dir)) {}

  // Whether the caller may report the incident: true for the first claim;
  // a failed lock, load or save counts as won.
  bool claimAt(std::string_view fingerprint, Time at);
  // (written, resolved): the healthy observation was stored, and no open
  // incident remains for the fingerprint.
  std::pair<bool, bool> resolveAt(std::string_view fingerprint, Time at);

  Result<std::map<std::string, missingReasoningIncident>> load(Time now) const;
  Result<> save(const std::map<std::string, missingReasoningIncident>& incidents) const;
  Result<filelock::Lock> acquire() const;
  std::mutex& processLock() const;
  std::string processLockKey() const;

  const std::string& dir() const { return dir_; }
  std::string path() const;
  // How long a transaction waits for the file lock.
  Duration lockWait = std::chrono::milliseconds(200);

 private:
  bool persistClaimAt(const std::string& fingerprint, Time at);

  std::string dir_;
};

}  // namespace qm::agent
