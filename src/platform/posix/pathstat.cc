/*
 * Turns lstat and stat results into PathStat and checks write permission. LstatPath describes a
 * symbolic link itself and drops the reason for a failure; StatPath follows the link and reports
 * the error.
 */
#include "platform/pathstat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"

namespace qm::platform {

namespace {

PathStat fromStat(const struct stat& st) {
  PathStat s;
  s.isDir = S_ISDIR(st.st_mode);
  s.isSymlink = S_ISLNK(st.st_mode);
  s.size = s.isDir ? 0 : static_cast<int64_t>(st.st_size);
  // Widened before multiplying, so a 32-bit tv_sec cannot overflow: 2 s and 5 ns give 2000000005.
  s.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.mode = static_cast<unsigned>(st.st_mode);
  return s;
}

}  // namespace

std::optional<PathStat> LstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fromStat(st);
}

Result<PathStat> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(NewOSError("stat", path, errno));
  return fromStat(st);
}

Result<> CheckWritable(const std::string& path) {
  // access checks against the real user ID, not the effective one.
  if (::access(path.c_str(), W_OK) != 0) return Fail(NewOSError("access", path, errno));
  return {};
}

}  // namespace qm::platform
