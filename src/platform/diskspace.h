// Free and total bytes of the file system that holds a path.
#pragma once

#include <cstdint>
#include <string>

namespace qm::platform {

struct DiskSpace {
  int64_t free = 0;   // available to the current user
  int64_t total = 0;
};

// Both 0 when the query fails (a missing folder, for one).
DiskSpace DiskSpaceOf(const std::string& path);

}  // namespace qm::platform
