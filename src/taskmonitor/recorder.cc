/*
 * Mirrors background jobs into the task store, so that each start and end is saved as a snapshot
 * and followed by an audit event. RecordStart saves a running task with a lease and starts a
 * heartbeat that renews it; RecordDone stops the heartbeat and saves the final state. The owner ID
 * made at construction ties a task to this recorder, and RecordDone leaves snapshots with another
 * owner alone. The mutex guards the job-to-task map, the heartbeat cancels and the count of
 * running loops, and is not held during store calls.
 */
#include "taskmonitor/recorder.h"

#include <array>
#include <atomic>
#include <thread>

#include "hash/hash.h"
#include "platform/random.h"
#include "text/printf.h"

namespace qm::taskmonitor {

namespace {

std::atomic<int64_t> g_ownerCounter{0};

int64_t unixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(DefaultClock().Now().time_since_epoch()).count();
}

TaskTime plus(const TaskTime& t, Duration d) { return LocalTime(t.instant + d); }

// An unknown status gives an empty state, on which RecordDone returns before it touches the
// heartbeat or the store.
TaskState stateForStatus(std::string_view status) {
  if (status == jobs::kStatusDone) return std::string(StateSucceeded);
  if (status == jobs::kStatusFailed) return std::string(StateFailed);
  if (status == jobs::kStatusKilled || status == jobs::kStatusInterrupted) return std::string(StateCancelled);
  return "";
}

// Store calls of the recorder are never cancelled.
const Context& never() {
  static const Context c;
  return c;
}

}  // namespace

// Both branches give 32 hex digits. In the fallback the counter keeps two IDs apart when they are
// made within the same nanosecond.
std::string newRuntimeOwnerID() {
  std::array<uint8_t, 16> buf{};
  if (platform::CryptoRandom(buf)) return hash::HexEncode(buf);
  std::string seed = text::Sprintf("%d:%d", unixNanos(), g_ownerCounter.fetch_add(1) + 1);
  return hash::Sha256Hex(seed).substr(0, 32);
}

// The same session and job give the same ID each time. Past 256 bytes the session is replaced by
// 16 digits of its hash: 250 bytes of session, the separator and a 10-byte job make 262, which
// shrinks to 28. The job ID is not shortened.
std::string monitorTaskID(std::string_view session_id, std::string_view job_id) {
  if (session_id.empty()) return std::string(job_id);
  std::string id = text::Sprintf("%s--%s", session_id, job_id);
  if (id.size() <= 256) return id;
  return hash::Sha256Hex(session_id).substr(0, 16) + "--" + std::string(job_id);
}

// The prefix changes from call to call, so the ID cannot be worked out again from the job;
// RecordDone has to look it up in monitorIDs_.
std::string sessionlessMonitorTaskID(std::string_view job_id) {
  std::array<uint8_t, 8> buf{};
  std::string prefix;
  if (platform::CryptoRandom(buf)) {
    prefix = hash::HexEncode(buf);
  } else {
    prefix = hash::Sha256Hex(text::Sprintf("%s:%d", job_id, unixNanos())).substr(0, 16);
  }
  return prefix + "--" + std::string(job_id);
}

std::shared_ptr<TaskRecorder> TaskRecorder::New(std::shared_ptr<WriteStore> store, std::string project_dir,
                                                std::function<std::string()> session_id, Clock* clock) {
  auto r = std::make_shared<TaskRecorder>();
  r->store_ = std::move(store);
  r->projectDir_ = std::move(project_dir);
  r->sessionIDFn_ = std::move(session_id);
  // A given clock is borrowed and must outlive the recorder; null selects the default clock.
  r->clock_ = clock ? clock : &DefaultClock();
  r->runtimeOwnerID_ = newRuntimeOwnerID();
  return r;
}

void TaskRecorder::RecordStart(std::string_view job_id, std::string_view, std::string_view) {
  TaskTime now = Now();
  std::string session = sessionIDFn_ ? sessionIDFn_() : std::string();
  std::string taskID = session.empty() ? sessionlessMonitorTaskID(job_id) : monitorTaskID(session, job_id);
  {
    std::lock_guard lock(mu_);
    monitorIDs_[std::string(job_id)] = taskID;
  }
  TaskSnapshot s;
  s.SchemaVersion = 1;
  s.TaskID = taskID;
  s.JobID = std::string(job_id);
  s.SessionID = session;
  s.State = std::string(StateRunning);
  s.RuntimeState = std::string(RuntimeAlive);
  s.RuntimeLeaseUntil = plus(now, kTaskLease);
  s.RuntimeOwnerID = runtimeOwnerID_;
  s.Version = 1;
  s.CreatedAt = now;
  s.UpdatedAt = now;
  // Without a saved snapshot there is no lease to renew, so neither the event nor the heartbeat
  // follows.
  if (!store_->SaveTask(never(), projectDir_, s)) return;
  TaskEvent e;
  e.Timestamp = now;
  e.EventType = "state_change";
  e.TaskID = taskID;
  e.SessionID = session;
  e.State = std::string(StateRunning);
  e.RuntimeState = std::string(RuntimeAlive);
  (void)store_->AppendAuditEvent(never(), projectDir_, e);
  startHeartbeat(taskID);
}

void TaskRecorder::startHeartbeat(const std::string& task_id) {
  auto [ctx, cancel] = WithCancel(Background());
  {
    std::lock_guard lock(mu_);
    // A second start for the same task cancels the earlier loop. The count covers loops still
    // winding down, not map entries, and rises before Go so that Close cannot miss a loop about to
    // run.
    if (auto it = heartbeats_.find(task_id); it != heartbeats_.end()) it->second();
    heartbeats_[task_id] = cancel;
    ++runningHeartbeats_;
  }
  auto finished = [this] {
    std::lock_guard lock(mu_);
    if (--runningHeartbeats_ == 0) heartbeatsIdle_.notify_all();
  };
  if (!heartbeatTasks_.Go(ctx, [this, task_id, finished](const Context& beat) {
        for (;;) {
          // The child context wakes the wait for either reason: the timer fires it, or the
          // heartbeat itself is cancelled. The check of beat below tells the two apart.
          auto [tick, fire] = WithCancel(beat);
          auto t = clock_->AfterFunc(kHeartbeatInterval, [fire = fire] { fire(); });
          tick.Wait();
          t->Stop();
          if (beat.Done() || !renewHeartbeat(beat, task_id)) break;
        }
        finished();
      }))
    finished();
}

// The loops use this object, so Close must finish before it is destroyed. The wait releases the
// mutex, which each loop needs to count itself out.
void TaskRecorder::Close() {
  std::unique_lock lock(mu_);
  for (auto& [id, cancel] : heartbeats_) cancel();
  heartbeats_.clear();
  heartbeatsIdle_.wait(lock, [this] { return runningHeartbeats_ == 0; });
}

bool TaskRecorder::renewHeartbeat(const Context& ctx, const std::string& task_id) {
  auto r = store_->RenewRuntimeLease(ctx, projectDir_, task_id, runtimeOwnerID_, plus(Now(), kTaskLease));
  // A store error and a refused renewal both end the heartbeat.
  return r && *r;
}

void TaskRecorder::stopHeartbeat(const std::string& task_id) {
  std::lock_guard lock(mu_);
  if (auto it = heartbeats_.find(task_id); it != heartbeats_.end()) {
    it->second();
    heartbeats_.erase(it);
  }
}

void TaskRecorder::RecordDone(std::string_view job_id, std::string_view status, const Error& err) {
  TaskState state = stateForStatus(status);
  if (state.empty()) return;
  std::string taskID;
  {
    std::lock_guard lock(mu_);
    auto it = monitorIDs_.find(std::string(job_id));
    if (it == monitorIDs_.end()) return;
    taskID = it->second;
  }
  // Cancels further renewals but does not wait for one already under way.
  stopHeartbeat(taskID);
  // Each attempt reads the snapshot afresh and writes it back one version higher, for example 1 as
  // 2. Only a version conflict leads to another try, four attempts at most; any other error gives
  // up.
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto got = store_->GetTask(never(), projectDir_, taskID);
    if (!got || !*got) return;
    TaskSnapshot s = **got;
    // Only this runtime's own task: an ownerless snapshot may be another
    // job's that an earlier run finished under the same id.
    if (s.RuntimeOwnerID != runtimeOwnerID_) return;
    TaskTime now = Now();
    s.State = state;
    s.RuntimeState = std::string(RuntimeExited);
    // An exited task holds no lease and no owner, so a repeated RecordDone stops at the owner
    // check above.
    s.RuntimeLeaseUntil = TaskTime{};
    s.RuntimeOwnerID.clear();
    s.Version += 1;
    s.UpdatedAt = now;
    s.ErrorSummary.clear();
    if (err) s.ErrorCode = "job_failed";
    auto saved = store_->SaveTask(never(), projectDir_, s);
    if (saved) {
      TaskEvent e;
      e.Timestamp = now;
      e.EventType = "state_change";
      e.TaskID = taskID;
      e.SessionID = s.SessionID;
      e.State = state;
      e.RuntimeState = std::string(RuntimeExited);
      e.ErrorCode = s.ErrorCode;
      e.ErrorSummary = s.ErrorSummary;
      (void)store_->AppendAuditEvent(never(), projectDir_, e);
      return;
    }
    if (!Is(saved.error(), ErrTaskStoreVersionConflict)) return;
  }
}

}  // namespace qm::taskmonitor
