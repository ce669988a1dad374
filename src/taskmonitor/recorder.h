// The task recorder: the job manager's hook that writes every background
// job's life into the workspace's task store (a running snapshot and event at
// its start, a heartbeat that keeps its runtime lease fresh, a terminal
// snapshot and event at its end).
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/task_group.h"
#include "jobs/jobs.h"
#include "taskmonitor/store.h"

namespace qm::taskmonitor {

inline constexpr Duration kTaskLease = std::chrono::seconds(30);
inline constexpr Duration kHeartbeatInterval = std::chrono::seconds(5);

class TaskRecorder : public jobs::TaskRecorder, public std::enable_shared_from_this<TaskRecorder> {
 public:
  // clock drives the heartbeat ticks (DefaultClock() when null).
  static std::shared_ptr<TaskRecorder> New(std::shared_ptr<WriteStore> store, std::string project_dir,
                                           std::function<std::string()> session_id, Clock* clock = nullptr);

  void RecordStart(std::string_view job_id, std::string_view kind, std::string_view label) override;
  void RecordDone(std::string_view job_id, std::string_view status, const Error& err) override;

  const std::string& RuntimeOwnerID() const { return runtimeOwnerID_; }

  // Stops every heartbeat and waits until no heartbeat task runs, so the
  // clock and the store may go away after it. Safe to call more than once.
  void Close();

  TaskRecorder() = default;

 private:
  void startHeartbeat(const std::string& task_id);
  void stopHeartbeat(const std::string& task_id);
  bool renewHeartbeat(const Context& ctx, const std::string& task_id);

  std::shared_ptr<WriteStore> store_;
  std::string projectDir_;
  std::function<std::string()> sessionIDFn_;
  Clock* clock_ = nullptr;
  std::string runtimeOwnerID_;
  std::mutex mu_;
  std::map<std::string, std::string> monitorIDs_;
  std::map<std::string, CancelFunc> heartbeats_;
  std::condition_variable heartbeatsIdle_;
  int runningHeartbeats_ = 0;
  TaskGroup heartbeatTasks_;  // last: the heartbeats stop before what they renew goes
};

// 32 lower-case hexadecimal digits.
std::string newRuntimeOwnerID();
// "<session>--<job>", the session replaced by 16 hex digits of its SHA-256
// when the whole would pass 256 bytes; the job id alone without a session.
std::string monitorTaskID(std::string_view session_id, std::string_view job_id);
// 16 random hex digits, "--" and the job id.
std::string sessionlessMonitorTaskID(std::string_view job_id);

}  // namespace qm::taskmonitor
