// Where the current session lives, and the small helpers its lifecycle's
// parts share.
#include "control/session/session_place.h"

#include <filesystem>

#include "jobs/jobs.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::control {

namespace fs = std::filesystem;

// Holds a session's path, the guardian path derived from it, the started flag and two callbacks,
// all read and written under the core's lock. Getters return copies, so callers use a path or run
// a handler after the lock is released. Both paths are replaced together in assignPath, but
// separate calls to path and GuardianPath may straddle such a change. Assigning a path calls no
// handler; that is left to the caller.
std::string guardianPathFor(std::string_view session_path) {
  if (session_path.empty()) return "";
  std::string p(session_path);
  // Six is the length of ".jsonl": "a.jsonl" becomes "a.guardian.jsonl", while "a.txt" keeps its
  // ending and becomes "a.txt.guardian.jsonl".
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".guardian.jsonl";
}

bool shouldRotateSessionTempOnResume(std::string_view old_path, std::string_view new_path) {
  auto a = text::TrimSpace(old_path);
  auto b = text::TrimSpace(new_path);
  if (a.empty() || b.empty()) return false;
  // The comparison is on text alone: "s/./a.jsonl" equals "s/a.jsonl", but a symlink and its
  // target count as different.
  return fs::path(std::string(a)).lexically_normal() != fs::path(std::string(b)).lexically_normal();
}

provider::Message systemMessage(std::string prompt) {
  provider::Message m;
  m.Role = "system";
  m.Content = std::move(prompt);
  return m;
}

void setActiveJobSession(const std::shared_ptr<jobs::Manager>& jobs, std::string_view path) {
  if (jobs) jobs->SetActiveSessionPath(store::BranchID(path), path);
}

// path_ copies o.Path instead of moving it, because guardianPath_ is computed from the same string
// afterwards.
SessionPlace::SessionPlace(SessionCore& core, sessionPlaceOptions o)
    : core_(core),
      dir_(std::move(o.Dir)),
      label_(std::move(o.Label)),
      path_(o.Path),
      guardianPath_(guardianPathFor(o.Path)),
      onSessionRecovered_(std::move(o.OnRecovered)) {}

std::string SessionPlace::path() const {
  auto lock = core_.lock();
  return path_;
}

void SessionPlace::assignPath(std::string_view path) {
  auto lock = core_.lock();
  path_ = std::string(path);
  guardianPath_ = guardianPathFor(path);
}

std::string SessionPlace::GuardianPath() const {
  auto lock = core_.lock();
  return guardianPath_;
}

std::string SessionPlace::parentSessionID() const { return store::BranchID(path()); }

std::function<std::string()> SessionPlace::sessionIDSourceWhileAlive() const {
  // The id is worked out when the function is called, so it follows later path changes.
  return core_.whileAlive<std::string>([this] { return parentSessionID(); });
}

bool SessionPlace::StartedOnce() const {
  auto lock = core_.lock();
  return startedOnce_;
}

bool SessionPlace::markStarted() {
  auto lock = core_.lock();
  // Reading and setting under one lock means that, of two racing callers on an unstarted place,
  // just one gets false.
  return std::exchange(startedOnce_, true);
}

void SessionPlace::InheritFrom(const SessionPlace& previous) {
  if (&previous == this) return;
  bool started = false;
  int64_t turn = 0;
  {
    // The first lock is released before the second is taken, so two places inheriting from each
    // other cannot deadlock, nor can two that share a core.
    auto lock = previous.core_.lock();
    started = previous.startedOnce_;
    turn = previous.core_.turnCountLocked();
  }
  auto lock = core_.lock();
  startedOnce_ = started;
  // The flag is overwritten, but the count can only rise: 5 here against 3 there stays 5, against
  // 8 becomes 8.
  if (turn > core_.turnCountLocked()) core_.turnCountLocked() = turn;
}

void SessionPlace::SetOnSessionPathChanged(std::function<void(std::string_view)> fn) {
  auto lock = core_.lock();
  onSessionPathChanged_ = std::move(fn);
}

std::function<void(std::string_view)> SessionPlace::sessionPathChangedHandler() const {
  auto lock = core_.lock();
  return onSessionPathChanged_;
}

void SessionPlace::SetOnSessionRecovered(SessionRecoveredFunc fn) {
  auto lock = core_.lock();
  onSessionRecovered_ = std::move(fn);
}

SessionRecoveredFunc SessionPlace::sessionRecoveredHandler() const {
  auto lock = core_.lock();
  return onSessionRecovered_;
}

}  // namespace qm::control
