// Cleanup-pending markers "<stem>.cleanup-pending.json": written before a
// destructive operation on a session starts and removed by its last step;
// while one exists the session is hidden from listings and lookups, and a
// marker that outlived its process is finished at the next start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::store {

struct CleanupPendingMeta {
  std::string Operation;
  int64_t CreatedAt = 0;  // ms since the epoch

  bool operator==(const CleanupPendingMeta&) const = default;
};

struct CleanupPendingInfo {
  std::string SessionPath;
  std::string MarkerPath;
  CleanupPendingMeta Meta;
};

Result<> MarkCleanupPending(std::string_view session_path, std::string_view operation);
Result<> ClearCleanupPending(std::string_view session_path);
bool IsCleanupPending(std::string_view session_path);
bool IsVisibleSession(std::string_view session_path);
// The marker of one session; none when the session is not pending.
Result<std::optional<CleanupPendingMeta>> ReadCleanupPending(std::string_view session_path);

// The markers of one session folder, sorted by session path. Markers that
// cannot be read or decoded do not hide the others: the readable ones are
// returned together with the joined errors of the rest.
struct CleanupPendingList {
  std::vector<CleanupPendingInfo> markers;
  Error err;
};
CleanupPendingList ListCleanupPending(std::string_view dir);

}  // namespace qm::store
