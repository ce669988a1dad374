/*
 * Wraps the POSIX calls the inbox needs so that a symbolic link is reported or refused, not
 * silently followed, at the last part of a path. Failed system calls come back as OS errors with
 * the operation and path, while refusals by rule carry a plain message. Reading ties the opened
 * descriptor to the file examined before it, and folder creation works from the outermost missing
 * parent inward. No state is kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "fileutil/osfile.h"
#include "platform/oserror.h"
#include "platform/unique_fd.h"
#include "sessioninbox/osdir.h"

namespace qm::sessioninbox::osdir {
namespace {

// Symlink can only come out if the mode was taken without following links, as every caller here
// does.
Kind KindOf(mode_t m) {
  if (S_ISREG(m)) return Kind::Regular;
  if (S_ISDIR(m)) return Kind::Dir;
  if (S_ISLNK(m)) return Kind::Symlink;
  return Kind::Other;
}

// Works on the text alone: "a/b" gives "a", "/a" gives "/", and "a" gives ".".
std::string ParentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<Kind> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return Fail(platform::NewOSError("lstat", path, errno));
  return KindOf(st.st_mode);
}

Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) return Fail(platform::NewOSError("lstat", path, errno));
  if (!S_ISREG(before.st_mode)) return Failf("refusing non-regular file");
  // An early refusal by the reported size; the read loop checks again, since the file may grow
  // meanwhile.
  if (max_bytes > 0 && before.st_size > max_bytes) return Failf("file exceeds {} bytes", max_bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // A link put in place after the examination is a changed file, not a missing one.
    if (errno == ELOOP) return Failf("file changed while opening");
    return Fail(platform::NewOSError("open", path, errno));
  }
  platform::UniqueFd closer(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return Fail(platform::NewOSError("stat", path, errno));
  // Device and inode together identify a file, so a different file renamed into place between
  // lstat and open is caught here.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return Failf("file changed while opening");
  std::string out;
  char buf[64 * 1024];
  while (true) {
    size_t want = sizeof buf;
    // Asks for at most one byte beyond the cap, enough to tell a full file from an oversized one.
    // With a cap of 10, a file grown to 15 yields 11 bytes, then want is 0 and the size check
    // below fails.
    if (max_bytes > 0) want = std::min<int64_t>(want, max_bytes + 1 - static_cast<int64_t>(out.size()));
    if (want == 0) break;
    const ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::NewOSError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (max_bytes > 0 && static_cast<int64_t>(out.size()) > max_bytes) return Failf("file exceeds {} bytes", max_bytes);
  return out;
}

Result<std::vector<Entry>> ReadDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(platform::NewOSError("open", dir, errno));
  std::vector<Entry> out;
  while (true) {
    // readdir returns null both at the end and on error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry entry{name, Kind::Other};
    struct stat st {};
    // An entry that cannot be examined, for instance because it has just been removed, stays
    // listed as Other.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) entry.kind = KindOf(st.st_mode);
    out.push_back(std::move(entry));
  }
  // Saved first because closedir may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(platform::NewOSError("readdirent", dir, err));
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

Result<> MkdirAllDurable(const std::string& path) {
  std::vector<std::string> missing;
  std::string p = path;
  while (!p.empty() && p != "/" && p != ".") {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return Fail(platform::NewOSError("mkdir", p, errno));
    missing.push_back(p);
    p = ParentOf(p);
  }
  // The list was gathered from the deepest folder up, so it is walked backwards to make parents
  // first. EEXIST is accepted because another process may have made the folder in between.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return Fail(platform::NewOSError("mkdir", *it, errno));
    (void)fileutil::osfile::SyncDir(ParentOf(*it));
  }
  return Ok();
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(platform::NewOSError("rename", from + " " + to, errno));
  return Ok();
}

}  // namespace qm::sessioninbox::osdir
