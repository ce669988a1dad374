/*
 * Locks a file between processes with open file description locks on two separate bytes: byte 0 is
 * the lock, byte 1 the queue. Open makes the descriptor, and the other calls keep locked_ and
 * queued_ in step with what the kernel granted, so asking again for something already held returns
 * without a system call. The locks belong to the open file description, so two objects opened on
 * one path exclude each other even inside one process.
 */
#include "platform/filelock.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/oserror.h"

namespace qm::platform {
namespace {

struct flock ByteAt(short type, off_t at) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = at;
  fl.l_len = 1;
  fl.l_pid = 0;  // must be 0 for OFD locks
  return fl;
}

struct flock ByteZero(short type) { return ByteAt(type, 0); }

}  // namespace

LockFile::~LockFile() { Close(); }

// The source is left at kInvalid with both flags false, so its destructor neither closes the
// descriptor nor drops the locks.
LockFile::LockFile(LockFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kInvalid)),
      locked_(std::exchange(other.locked_, false)),
      queued_(std::exchange(other.queued_, false)),
      path_(std::move(other.path_)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // The target's own descriptor goes first; overwriting handle_ would leak it together with its
    // locks.
    Close();
    handle_ = std::exchange(other.handle_, kInvalid);
    locked_ = std::exchange(other.locked_, false);
    queued_ = std::exchange(other.queued_, false);
    path_ = std::move(other.path_);
  }
  return *this;
}

Result<LockFile> LockFile::Open(const std::filesystem::path& path) {
  int fd;
  do {
    // Close-on-exec: a child holding a copy of the descriptor would keep the lock alive.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(NewOSError("open", path.string(), errno));
  return LockFile(fd, path.string());
}

// Tells whether path_ still leads to the opened file. Once the file is deleted and made anew, a
// lock held here no longer excludes those who open the new one. The open descriptor keeps the old
// inode number from being reused, so the comparison cannot match by accident.
bool LockFile::StillNamed() const {
  if (!IsOpen()) return false;
  struct stat open_st {};
  struct stat path_st {};
  if (::fstat(static_cast<int>(handle_), &open_st) < 0 || ::stat(path_.c_str(), &path_st) < 0) return false;
  return open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
}

Result<LockAttempt> LockFile::TryLock() {
  if (!IsOpen()) return Failf("lock file: not open");
  if (locked_) return LockAttempt::Acquired;
  struct flock fl = ByteZero(F_WRLCK);
  if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    // A conflicting lock of another holder is a normal answer, not an error; POSIX allows either
    // code for it.
    if (err == EAGAIN || err == EACCES) return LockAttempt::Held;
    return Fail(NewOSError("lock", path_, err));
  }
  locked_ = true;
  return LockAttempt::Acquired;
}

Result<> LockFile::Lock() {
  if (!IsOpen()) return Failf("lock file: not open");
  if (locked_) return Ok();
  struct flock fl = ByteZero(F_WRLCK);
  // Waits in the kernel until the byte is free; a wait cut short by a signal starts again.
  while (::fcntl(static_cast<int>(handle_), F_OFD_SETLKW, &fl) != 0) {
    if (errno != EINTR) return Fail(NewOSError("lock", path_, errno));
  }
  locked_ = true;
  return Ok();
}

Result<> LockFile::Unlock() {
  if (!IsOpen() || !locked_) return Ok();
  struct flock fl = ByteZero(F_UNLCK);
  if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &fl) != 0) return Fail(NewOSError("unlock", path_, errno));
  locked_ = false;
  return Ok();
}

Result<LockAttempt> LockFile::TryQueue() {
  if (!IsOpen()) return Failf("lock file: not open");
  if (queued_) return LockAttempt::Acquired;
  // Byte 1 may lie past the end of an empty file; a range lock needs no data there.
  struct flock fl = ByteAt(F_WRLCK, 1);
  if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &fl) != 0) {
    int err = errno;
    if (err == EAGAIN || err == EACCES) return LockAttempt::Held;
    return Fail(NewOSError("lock", path_, err));
  }
  queued_ = true;
  return LockAttempt::Acquired;
}

Result<> LockFile::Unqueue() {
  if (!IsOpen() || !queued_) return Ok();
  struct flock fl = ByteAt(F_UNLCK, 1);
  if (::fcntl(static_cast<int>(handle_), F_OFD_SETLK, &fl) != 0) return Fail(NewOSError("unlock", path_, errno));
  queued_ = false;
  return Ok();
}

void LockFile::Close() {
  if (!IsOpen()) return;
  // Closing the last descriptor of the open file description drops its lock.
  ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
  locked_ = false;
  queued_ = false;
}

}  // namespace qm::platform
