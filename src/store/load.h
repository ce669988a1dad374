// Loading a session: the event log is trusted whenever it is usable and not
// empty; the transcript is read when there is no such log, when the log gave
// no record, or when replay stopped at damage and the transcript holds all
// that was replayed and more. Also the two locks every writer of a session's
// files takes: the per-path save mutex in this process and the session file
// lock "X.jsonl.lock" across processes.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"
#include "store/eventlog.h"
#include "store/lease.h"
#include "store/session.h"

namespace qm::store {

// A new session from the files at the transcript path, under the path's save mutex.
Result<SessionPtr> LoadSession(std::string_view session_path);
// The same without any lock, for writers that hold the save locks already.
// `for_saving` also keeps what the next save needs to go on from these files
// without reading them again (the display index's layout); a load only to
// compare leaves it.
Result<SessionPtr> loadSessionUnlocked(std::string_view session_path, bool for_saving = false);

struct loadedSessionMessages {
  std::vector<provider::Message> messages;
  bool replayed = false;  // from the event log
  bool damaged = false;   // the event log had a damaged or unreadable part
  std::optional<DigestAndSize> digest;  // of messages, when the replay could tell it
  int64_t highestRevision = 0;           // of the replayed records
};
Result<loadedSessionMessages> loadSessionMessagesWithLimits(std::string_view session_path,
                                                            const sessionReplayLimits& limits = kDefaultReplayLimits);
// The transcript's messages, one JSON value after another.
Result<std::vector<provider::Message>> loadSessionMessagesFromJSONL(std::string_view session_path);

// "session event log for <T> uses schema <n>; this build supports up to 1"
Error newerSessionSchemaError(std::string_view session_path, int64_t schema);

// The process-wide save mutex of the path's canonical key, locked.
std::unique_lock<std::mutex> lockSessionSavePath(std::string_view session_path);
// The same for a key already made canonical.
std::unique_lock<std::mutex> lockSessionSaveKey(const std::string& key);
// The session file lock, tried every 25 ms for at most 5 s.
Result<sessionLockFile> lockSessionFile(std::string_view session_path);
// The same for the transcript's canonical location (canonicalSessionLocation).
Result<sessionLockFile> lockSessionFileAt(const std::string& location);
// The session file lock's path: X.jsonl.lock beside the transcript's real-case location.
std::string sessionFileLockPath(std::string_view session_path);

// Tests shorten the session file lock's wait.
class ScopedSessionFileLockWait {
 public:
  ScopedSessionFileLockWait(std::chrono::milliseconds deadline, std::chrono::milliseconds step);
  ~ScopedSessionFileLockWait();
  ScopedSessionFileLockWait(const ScopedSessionFileLockWait&) = delete;
  ScopedSessionFileLockWait& operator=(const ScopedSessionFileLockWait&) = delete;

 private:
  std::chrono::milliseconds prev_deadline_;
  std::chrono::milliseconds prev_step_;
};

}  // namespace qm::store
