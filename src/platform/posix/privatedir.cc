/*
 * Makes sure a folder exists, belongs to the effective user and has mode 0700. It creates what is
 * missing first and then checks what is really there, so a folder that already existed passes the
 * same checks as a new one.
 */
#include "platform/privatedir.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>

#include "platform/oserror.h"

namespace qm::platform {

Result<> EnsurePrivateDir(const std::string& path) {
  if (path.empty()) return Fail(Error::New("private folder path is empty"));
  std::error_code ec;
  std::filesystem::path p(path);
  // Parents that are missing are made private too.
  std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && !std::filesystem::exists(parent, ec)) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return Fail(NewOSError("mkdir", parent.string(), ec.value()));
    ::chmod(parent.c_str(), 0700);
  }
  // EEXIST is let through because the entry may be a file, a link or another user's folder; the
  // checks below decide.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(NewOSError("mkdir", path, errno));
  struct stat st {};
  // lstat rather than stat, so that a link shows as itself and not as its target.
  if (::lstat(path.c_str(), &st) != 0) return Fail(NewOSError("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return Fail(Errorf("{}: is a symbolic link, not a private folder", path));
  if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{}: is not a folder", path));
  if (st.st_uid != ::geteuid()) return Fail(Errorf("{}: belongs to another user", path));
  // The mask includes the setuid, setgid and sticky bits: 02700 differs from 0700 and is reset
  // too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(path.c_str(), 0700) != 0) return Fail(NewOSError("chmod", path, errno));
  return Ok();
}

}  // namespace qm::platform
