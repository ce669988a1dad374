// Exclusive one-byte file locks. On POSIX they are open-file-description locks
// (fcntl F_OFD_SETLK) on byte 0: unlike classic POSIX record locks they conflict
// between two descriptors of one process, as Windows LockFileEx locks do, so
// one process can play two holders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace qm::platform {

enum class LockAttempt {
  Acquired,
  Held,  // another open handle, in this or another process, holds the lock
};

// An open lock file; closing it (or destroying the handle) releases the lock.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Opens path for reading and writing, creating it with mode 0600 when missing.
  // The file is never deleted by this class.
  static Result<LockFile> Open(const std::filesystem::path& path);

  // Takes the exclusive lock on byte 0 without waiting. Held is not an error;
  // any other failure is. Already holding it gives Acquired.
  Result<LockAttempt> TryLock();
  // Takes the lock, waiting for as long as another handle holds it.
  Result<> Lock();
  // Releases the lock and keeps the file open; a handle without the lock does nothing.
  Result<> Unlock();
  // The place first in line for the lock (byte 1), held while waiting for it,
  // so that a holder letting go cannot take it straight back past a waiter.
  Result<LockAttempt> TryQueue();
  Result<> Unqueue();
  // Releases the lock (if held) and closes the file.
  void Close();

  // Whether the path still names the open file: a holder that deletes its lock
  // file as it lets go leaves a late opener locking a file nobody else sees.
  bool StillNamed() const;

  bool IsOpen() const { return handle_ != kInvalid; }
  bool Locked() const { return locked_; }
  const std::string& Path() const { return path_; }

 private:
  static constexpr std::intptr_t kInvalid = -1;
  LockFile(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  std::intptr_t handle_ = kInvalid;  // a descriptor on POSIX
  bool locked_ = false;
  bool queued_ = false;
  std::string path_;
};

// Opens path and tries the lock once: the locked file, nullopt when another
// handle holds it (the file is closed again), or the open/lock error.
Result<std::optional<LockFile>> TryLockFile(const std::filesystem::path& path);

}  // namespace qm::platform
