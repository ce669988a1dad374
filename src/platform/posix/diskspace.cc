/*
 * Gives the available and total bytes of the file system that holds a path.
 */
#include "platform/diskspace.h"

#include <sys/statvfs.h>

namespace qm::platform {

DiskSpace DiskSpaceOf(const std::string& path) {
  struct statvfs st {};
  if (path.empty() || ::statvfs(path.c_str(), &st) != 0) return {};
  // Block counts are in f_frsize units, with f_bsize standing in for 0: 1000 blocks of 4096 give
  // 4096000.
  const auto unit = static_cast<int64_t>(st.f_frsize ? st.f_frsize : st.f_bsize);
  return {static_cast<int64_t>(st.f_bavail) * unit, static_cast<int64_t>(st.f_blocks) * unit};
}

}  // namespace qm::platform
