// The session lease: one writer per transcript at a time, across the
// runtimes (panes) of one process and across processes. A lease is an
// exclusive lock on "X.jsonl.lease.lock" (the arbiter, dropped when its holder
// dies), the information file "X.jsonl.lease.json" naming the holder, and
// entries in two process-wide tables. Also the one-attempt primitives on the
// session's lock files.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "platform/filelock.h"
#include "text/rfc3339.h"

namespace qm::store {

// "session file lock held"
extern const Error ErrSessionFileLockHeld;
// "session lease held by another runtime"
extern const Error ErrSessionLeaseHeld;

struct SessionLeaseInfo {
  std::string SessionPath;
  std::string WriterID;
  int64_t PID = 0;
  std::string Hostname;
  Time AcquiredAt = text::kZeroTime;

  bool operator==(const SessionLeaseInfo&) const = default;
};

struct SessionLeaseError {
  std::string Path;
  std::optional<SessionLeaseInfo> Info;
};
Error newSessionLeaseError(std::string path, std::optional<SessionLeaseInfo> info);

// One held lock on a session lock file.
class sessionLockFile {
 public:
  sessionLockFile() = default;
  explicit sessionLockFile(platform::LockFile f) : file_(std::move(f)) {}
  void Unlock();
  // Deletes the file as it lets go.
  Result<> RemoveAndUnlock();
  bool Held() const { return file_.Locked(); }

 private:
  platform::LockFile file_;
};

// One attempt, never waiting; ErrSessionFileLockHeld when held.
Result<sessionLockFile> tryTakeSessionLockFile(const std::string& lock_path);
// The same on X.jsonl.lease.lock, "held" being ErrSessionLeaseHeld.
Result<sessionLockFile> tryTakeSessionLeaseLock(std::string_view session_path);

// "session write authority missing", "session write authority stale"
extern const Error ErrSessionWriteAuthorityMissing;
extern const Error ErrSessionWriteAuthorityStale;

class SessionLease;
using SessionLeasePtr = std::shared_ptr<SessionLease>;
class SessionRemovalGuard;
Result<SessionRemovalGuard> TryConvertToRemovalGuard(const SessionLeasePtr& lease);

// A token issued by a lease that the saves of an in-memory session present:
// it works while its lease is live and has issued no newer token.
class SessionWriteAuthority {
 public:
  SessionWriteAuthority(std::string path, uint64_t owner, uint64_t generation, SessionLeasePtr lease)
      : path_(std::move(path)), owner_id_(owner), generation_(generation), lease_(std::move(lease)) {}
  const std::string& Path() const { return path_; }
  uint64_t Generation() const { return generation_; }
  bool Valid() const;
  bool Covers(std::string_view session_path) const;
  // Counts a save on the lease; the finish function acts once.
  Result<std::function<void()>> BeginSave(std::string_view session_path) const;
  // The same for the path's canonical key.
  Result<std::function<void()>> beginSaveOfKey(const std::string& key) const;

 private:
  std::string path_;
  uint64_t owner_id_ = 0;
  uint64_t generation_ = 0;
  SessionLeasePtr lease_;
};
using SessionWriteAuthorityPtr = std::shared_ptr<const SessionWriteAuthority>;

class SessionLease : public std::enable_shared_from_this<SessionLease> {
 public:
  // The token of a new generation; every earlier token of this lease stops working.
  Result<SessionWriteAuthorityPtr> IssueWriteAuthority(uint64_t generation);

  // Gives the lease back after the saves under it ended; later calls do nothing.
  void Release();
  const std::string& Path() const { return path_; }
  uint64_t ownerID() const { return owner_id_; }
  bool Released() const;

  // A save under this lease: false once it is released. endSave lets a
  // waiting Release go on when the last save ends.
  bool beginSave();
  void endSave();

  SessionLease(std::string path, std::string location, uint64_t owner, sessionLockFile lock);

 private:
  std::string path_;      // canonical key
  std::string location_;  // the same path in its real case, naming the files
  uint64_t owner_id_ = 0;
  mutable std::mutex mu_;
  std::condition_variable release_wait_;
  std::optional<sessionLockFile> lease_lock_;
  bool released_ = false;
  uint64_t write_generation_ = 0;
  int active_saves_ = 0;

  friend class SessionWriteAuthority;
  friend Result<SessionRemovalGuard> TryConvertToRemovalGuard(const SessionLeasePtr& lease);
};

// Both locks of a session (lease and save) held while its files are deleted
// or moved away: no runtime holds or can take the lease, no save runs.
class SessionRemovalGuard {
 public:
  SessionRemovalGuard() = default;
  SessionRemovalGuard(std::string path, std::string location, std::string save_lock_path, sessionLockFile save_lock,
                      sessionLockFile lease_lock, uint64_t restore_owner);
  // A moved-from guard holds nothing and settles nothing.
  SessionRemovalGuard(SessionRemovalGuard&& other) noexcept { *this = std::move(other); }
  SessionRemovalGuard& operator=(SessionRemovalGuard&& other) noexcept;
  SessionRemovalGuard(const SessionRemovalGuard&) = delete;
  SessionRemovalGuard& operator=(const SessionRemovalGuard&) = delete;
  ~SessionRemovalGuard() { Release(); }

  // Back to a live lease (a converted guard only), under the old owner id.
  Result<SessionLeasePtr> RestoreSessionLease();
  // Lets both locks go; the files stay (but a converted lease's information).
  void Release();
  // Deletes the lease and lock files of a session whose transcript is gone.
  Result<> RemoveSidecarsAndRelease();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string location_;
  std::string save_lock_path_;
  std::optional<sessionLockFile> save_lock_;
  std::optional<sessionLockFile> lease_lock_;
  uint64_t restore_owner_ = 0;
};

Result<SessionRemovalGuard> TryAcquireSessionRemovalGuard(std::string_view session_path);
Result<SessionRemovalGuard> TryConvertToRemovalGuard(const SessionLeasePtr& lease);

Result<SessionLeasePtr> TryAcquireSessionLease(std::string_view session_path);
Result<SessionLeasePtr> TryReclaimCurrentProcessSessionLease(std::string_view session_path);
bool SessionLeaseHeldByOtherRuntime(std::string_view session_path);
bool SessionLeaseHeldByCurrentRuntime(std::string_view session_path);
// The path is claimed by a lease of this process (held or being taken).
bool sessionLeaseHeldLocally(std::string_view session_path);

SessionLeaseInfo newSessionLeaseInfo(std::string canonical_path);
Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view session_path);
Result<> SaveSessionLeaseInfo(std::string_view session_path, const SessionLeaseInfo& info);

// Reports, once per session and process, a save made without a lease.
// origin names the caller outside the store ("function (file:line)").
void observeUnleasedSessionWrite(std::string_view session_path, int save_kind, std::string_view origin = "unknown");

// Stale files left by dead holders, removed only when nobody can hold them.
Result<> removeStaleSessionLockSidecar(std::string_view session_path, const std::string& file);
Result<> removeStaleSessionLeaseLockSidecar(std::string_view session_path, const std::string& file);
Result<> removeStaleSessionLeaseInfoSidecar(std::string_view session_path, const std::string& file);

}  // namespace qm::store
