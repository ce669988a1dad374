// Private to qm_store: the folder walks of the maintenance passes (trash,
// reclaim, start-up reconciliation, import).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::store {

struct folderEntry {
  std::string name;
  bool is_dir = false;      // not following a link
  bool is_regular = false;  // not following a link
};
// The entries of dir in byte order of their names; a missing folder fails
// with an error for which osfile::IsNotExist holds.
Result<std::vector<folderEntry>> readFolderSorted(const std::string& dir);

std::string joinFolder(std::string_view dir, std::string_view name);
int64_t unixMillis(Time t);
// The entry at path, not following a final link: "absent" when missing.
enum class pathKind { absent, regular, folder, other };
Result<pathKind> lstatKind(const std::string& path);

// Sets the modification time (the access time follows where the system allows).
Result<> setModTime(const std::string& path, Time t);

// Clock seam of the maintenance passes (ages of sessions, branches, folders),
// pinned for the calling thread only.
Time maintenanceNow();
class ScopedMaintenanceClock {
 public:
  explicit ScopedMaintenanceClock(Time now);
  ~ScopedMaintenanceClock();
  ScopedMaintenanceClock(const ScopedMaintenanceClock&) = delete;
  ScopedMaintenanceClock& operator=(const ScopedMaintenanceClock&) = delete;

 private:
  bool prev_set_;
  Time prev_;
};

}  // namespace qm::store
