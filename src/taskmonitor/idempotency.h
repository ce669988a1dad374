// Idempotency records of the task store: a caller-chosen key bound to one
// request (operation, task id, version), kept beside the task folders.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "taskmonitor/task.h"

namespace qm::taskmonitor {

inline constexpr Duration kIdempotencyClaimTimeout = std::chrono::minutes(5);

struct IdempotencyRecord {
  std::string Key;       // "key"
  std::string Op;        // "op"
  std::string TaskID;    // "task_id"
  uint64_t Version = 0;  // "version"
  bool Pending = false;  // "pending", only when true
  TaskTime ClaimedAt;    // "claimed_at", the zero time too
};

// Compact JSON in field order.
Result<std::string> EncodeIdempotencyRecord(const IdempotencyRecord& r);
Result<IdempotencyRecord> DecodeIdempotencyRecord(std::string_view text);

}  // namespace qm::taskmonitor
