// The task file store: snapshots and event logs of background tasks as plain
// files under the workspace's .quillmot/tasks, one folder per task with a
// cross-process task lock. Every operation takes the workspace folder, so one
// store serves any workspace.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "path/style.h"
#include "taskmonitor/idempotency.h"
#include "taskmonitor/task.h"

namespace qm::taskmonitor {

// "task store version conflict".
extern const Error ErrTaskStoreVersionConflict;

// Told after each successful save or append.
class ProjectionSink {
 public:
  virtual ~ProjectionSink() = default;
  virtual void EventsChanged(std::string_view workspace, std::string_view task_id) = 0;
  virtual void SnapshotChanged(std::string_view workspace, std::string_view task_id) = 0;
};

struct EventTail {
  std::vector<TaskEvent> Items;
  int64_t NextOffset = 0;  // just past the last complete line read
  bool Reset = false;      // the offset given was invalid; reading restarted at 0
};

// What the task recorder writes through.
class WriteStore {
 public:
  virtual ~WriteStore() = default;
  virtual Result<> AppendAuditEvent(const Context& ctx, std::string_view workspace, TaskEvent event) = 0;
  // None for a missing or unreadable record.
  virtual Result<std::optional<IdempotencyRecord>> CheckIdempotency(const Context& ctx, std::string_view workspace,
                                                                    std::string_view key) = 0;
  // None without error for an unknown task.
  virtual Result<std::optional<TaskSnapshot>> GetTask(const Context& ctx, std::string_view workspace,
                                                      std::string_view task_id) = 0;
  virtual Result<std::vector<TaskEvent>> ListEvents(const Context& ctx, std::string_view workspace,
                                                    std::string_view task_id, int64_t after) = 0;
  virtual Result<std::vector<TaskSnapshot>> ListTasks(const Context& ctx, std::string_view workspace) = 0;
  virtual Result<bool> RenewRuntimeLease(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                         std::string_view owner_id, const TaskTime& lease_end) = 0;
  // Writes the record once; a repeat with the same op, task and version succeeds.
  virtual Result<> RecordIdempotency(const Context& ctx, std::string_view workspace,
                                     const IdempotencyRecord& record) = 0;
  virtual Result<> SaveTask(const Context& ctx, std::string_view workspace, const TaskSnapshot& snapshot) = 0;
};

class FileStore : public WriteStore {
 public:
  // The base folder is .quillmot/tasks; the style gives the identifier rules.
  explicit FileStore(std::shared_ptr<ProjectionSink> sink = nullptr, path::PathStyle style = path::PathStyle::Posix)
      : sink_(std::move(sink)), style_(style) {}

  Result<> AppendAuditEvent(const Context& ctx, std::string_view workspace, TaskEvent event) override;
  Result<std::optional<TaskSnapshot>> GetTask(const Context& ctx, std::string_view workspace,
                                              std::string_view task_id) override;
  Result<std::vector<TaskEvent>> ListEvents(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                            int64_t after) override;
  Result<std::vector<TaskSnapshot>> ListTasks(const Context& ctx, std::string_view workspace) override;
  Result<bool> RenewRuntimeLease(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                 std::string_view owner_id, const TaskTime& lease_end) override;
  Result<> SaveTask(const Context& ctx, std::string_view workspace, const TaskSnapshot& snapshot) override;
  Result<EventTail> ReadEventTail(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                  int64_t offset);

  Result<std::optional<IdempotencyRecord>> CheckIdempotency(const Context& ctx, std::string_view workspace,
                                                            std::string_view key) override;
  Result<> RecordIdempotency(const Context& ctx, std::string_view workspace, const IdempotencyRecord& record) override;
  // None: the caller now holds the claim. A record: the key is taken (finished,
  // or pending under another claimer for at most five minutes).
  Result<std::optional<IdempotencyRecord>> ClaimIdempotency(const Context& ctx, std::string_view workspace,
                                                            IdempotencyRecord record);
  Result<> FinalizeIdempotency(const Context& ctx, std::string_view workspace, const IdempotencyRecord& record);
  Result<> ReleaseIdempotency(const Context& ctx, std::string_view workspace, std::string_view key);

 private:
  Result<std::optional<TaskSnapshot>> getTaskRaw(const Context& ctx, std::string_view workspace,
                                                 std::string_view task_id);
  std::shared_ptr<ProjectionSink> sink_;
  path::PathStyle style_;
};

// The name on disk of a task id or idempotency key, or the refusal.
Result<std::string> safeID(std::string_view id, path::PathStyle style);

}  // namespace qm::taskmonitor
