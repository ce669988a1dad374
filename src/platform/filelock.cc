/*
 * Opens a lock file and tries its lock once; when the lock is held elsewhere, the local handle
 * closes the file on return.
 */
#include "platform/filelock.h"

namespace qm::platform {

Result<std::optional<LockFile>> TryLockFile(const std::filesystem::path& path) {
  QM_ASSIGN_OR_RETURN(LockFile file, LockFile::Open(path));
  QM_ASSIGN_OR_RETURN(LockAttempt attempt, file.TryLock());
  if (attempt == LockAttempt::Held) return std::optional<LockFile>();
  return std::optional<LockFile>(std::move(file));
}

}  // namespace qm::platform
