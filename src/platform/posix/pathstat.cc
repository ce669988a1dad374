#include "platform/pathstat.h"

#include <sys/stat.h>

namespace qm::platform {

std::optional<PathStat> LstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  PathStat s;
  s.isDir = S_ISDIR(st.st_mode);
  s.isSymlink = S_ISLNK(st.st_mode);
  s.size = s.isDir ? 0 : static_cast<int64_t>(st.st_size);
  s.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.mode = static_cast<unsigned>(st.st_mode);
  return s;
}

}  // namespace qm::platform
