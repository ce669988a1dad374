// The records of the task monitor: a snapshot of each background task's
// state and its audit events, the task states and their transitions, and the
// runtime lease by which a task whose runner vanished reads as stale.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "text/rfc3339.h"

namespace qm::taskmonitor {

// An instant with the zone offset it was written in: times of the task files
// carry the writing machine's local offset and keep a read one as it was.
struct TaskTime {
  Time instant = text::kZeroTime;
  int64_t offset = 0;  // seconds east of UTC
  std::string zone;    // abbreviation, "" for a bare offset
  bool IsZero() const { return text::IsZeroTime(instant); }
  friend bool operator==(const TaskTime& a, const TaskTime& b) { return a.instant == b.instant; }
  friend auto operator<=>(const TaskTime& a, const TaskTime& b) { return a.instant <=> b.instant; }
};

// t in the local zone at that instant.
TaskTime LocalTime(Time t);
// "2026-01-02T03:04:05.5+01:00"; the zero time as "0001-01-01T00:00:00Z".
std::string FormatTime(const TaskTime& t);
// Go's %v of a time: "2026-01-02 03:04:05.5 +0100 CET".
std::string TimeString(const TaskTime& t);

// The package clock: local time unless a test replaced it.
TaskTime Now();
using NowFunc = std::function<TaskTime()>;
class ScopedNowFunc {
 public:
  explicit ScopedNowFunc(NowFunc f);
  ~ScopedNowFunc();
  ScopedNowFunc(const ScopedNowFunc&) = delete;
  ScopedNowFunc& operator=(const ScopedNowFunc&) = delete;

 private:
  NowFunc prev_;
};

using TaskState = std::string;
inline constexpr std::string_view StateQueued = "queued";
inline constexpr std::string_view StateRunning = "running";
inline constexpr std::string_view StateWaiting = "waiting";
inline constexpr std::string_view StateSucceeded = "succeeded";
inline constexpr std::string_view StateFailed = "failed";
inline constexpr std::string_view StateCancelled = "cancelled";
inline constexpr std::string_view StateStale = "stale";

bool IsKnown(std::string_view state);
bool Terminal(std::string_view state);
bool ValidTransition(std::string_view from, std::string_view to);

using RuntimeState = std::string;
inline constexpr std::string_view RuntimeAlive = "alive";
inline constexpr std::string_view RuntimeExited = "exited";
inline constexpr std::string_view RuntimeUnknown = "unknown";

std::string_view EffectiveRuntime(std::string_view runtime);
bool RuntimeIsKnown(std::string_view runtime);

struct TaskSnapshot {
  int SchemaVersion = 0;
  std::string TaskID;
  std::string JobID;
  std::string SessionID;
  TaskState State;
  taskmonitor::RuntimeState RuntimeState;
  TaskTime RuntimeLeaseUntil;
  std::string RuntimeOwnerID;
  uint64_t Version = 0;
  TaskTime CreatedAt;
  TaskTime UpdatedAt;
  std::string ErrorCode;
  std::string ErrorSummary;

  // An alive runtime whose lease has ended reads as exited, and an
  // unfinished task then as stale. In memory only.
  void ReconcileRuntime(const TaskTime& now);
  Error Validate() const;
};

struct TaskEvent {
  int64_t Sequence = 0;
  TaskTime Timestamp;
  std::string EventType;
  std::string TaskID;
  std::string SessionID;
  TaskState State;
  taskmonitor::RuntimeState RuntimeState;
  std::string ErrorCode;
  std::string ErrorSummary;

  Error Validate() const;
};

// Compact JSON in field order.
Result<std::string> EncodeSnapshot(const TaskSnapshot& s);
Result<TaskSnapshot> DecodeSnapshot(std::string_view text);
Result<std::string> EncodeEvent(const TaskEvent& e);
Result<TaskEvent> DecodeEvent(std::string_view text);

}  // namespace qm::taskmonitor
