/*
 * Implements the task store's file handle on POSIX calls. Opening refuses a symbolic link at the
 * end of the path, and later calls work on the descriptor, so they keep to the same file even if
 * the path is renamed. Failures come back as OS errors carrying the operation and the path.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/oserror.h"
#include "taskmonitor/taskfile.h"

namespace qm::taskmonitor::taskfile {

Result<File> File::OpenNoFollow(const std::string& path) {
  // The 0600 mode applies only when the file is created, and O_CLOEXEC keeps the descriptor out of
  // programs started later.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(platform::NewOSError("open", path, errno));
  return File(fd, path);
}

Result<File> File::OpenReadNoFollow(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(platform::NewOSError("open", path, errno));
  return File(fd, path);
}

Result<int64_t> File::Size() {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) != 0) return Fail(platform::NewOSError("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// Returns fewer than n bytes only at end of file: 100 bytes asked at offset 950 of a 1000-byte
// file give 50.
Result<std::string> File::ReadAt(int64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_.Get(), out.data() + got, n - got, static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::NewOSError("read", path_, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  int64_t off = 0;
  // Reads until pread returns 0 instead of trusting a size taken beforehand, so the file may grow
  // meanwhile.
  for (;;) {
    ssize_t r = ::pread(fd_.Get(), buf, sizeof buf, static_cast<off_t>(off));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(platform::NewOSError("read", path_, errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<size_t>(r));
    off += r;
  }
  return out;
}

Result<> File::Append(std::string_view data) {
  if (::lseek(fd_.Get(), 0, SEEK_END) < 0) return Fail(platform::NewOSError("seek", path_, errno));
  ssize_t w = ::write(fd_.Get(), data.data(), data.size());
  if (w < 0) return Fail(platform::NewOSError("write", path_, errno));
  // A short write is reported as EIO; the bytes already written stay in the file.
  if (static_cast<size_t>(w) != data.size()) return Fail(platform::NewOSError("write", path_, EIO));
  return Ok();
}

Result<> File::Chmod(unsigned mode) {
  if (::fchmod(fd_.Get(), static_cast<mode_t>(mode)) != 0) return Fail(platform::NewOSError("chmod", path_, errno));
  return Ok();
}

namespace {

// fcntl on byte 0 with an open-file-description lock.
int lockByte0(int fd, short type, int cmd) {
  // Zeroing also sets l_pid to 0, which the open-file-description commands require.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  int r;
  do {
    r = ::fcntl(fd, cmd, &fl);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

// Waits until the lock is free. It belongs to the open file description, so two separate opens
// exclude each other even within one process.
Result<> File::Lock() {
  if (lockByte0(fd_.Get(), F_WRLCK, F_OFD_SETLKW) != 0) return Fail(platform::NewOSError("lock", path_, errno));
  return Ok();
}

Result<> File::Unlock() {
  if (lockByte0(fd_.Get(), F_UNLCK, F_OFD_SETLK) != 0) return Fail(platform::NewOSError("unlock", path_, errno));
  return Ok();
}

void File::Close() {
  fd_.Reset();
}

Result<Kind> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means a parent in the path is not a directory, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return Kind::Missing;
    return Fail(platform::NewOSError("lstat", path, errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::Symlink;
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISREG(st.st_mode)) return Kind::Regular;
  return Kind::Other;
}

}  // namespace qm::taskmonitor::taskfile
