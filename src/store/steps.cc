// The completed steps of a running turn appended to the event log as they
// complete, one synced record each, between the saves that write the rest.
#include <mutex>
#include <optional>

#include "store/eventlog.h"
#include "store/folder_memo.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/session.h"
#include "text/strings.h"

namespace qm::store {

namespace {

// Past this size the log is compacted by the next save instead.
constexpr int64_t kStepCompactFloorBytes = 262144;

}  // namespace

std::optional<Result<>> Session::AppendSteps(std::string_view session_path) {
  const std::string T(text::TrimSpace(session_path));
  if (T.empty()) return std::nullopt;
  SessionFolderMemo folders;
  // Nothing new costs no file work.
  auto pending = [this](const saveFootprint& fp) -> std::optional<bool> {
    std::shared_lock lock(mu_);
    const int64_t F = fp.message_count;
    const int64_t logged = fp.steps ? fp.steps->message_count : F;
    if (F <= 0 || append_only_from_ != F || normalized_dirty_ || event_log_damaged_ ||
        static_cast<int64_t>(messages_->size()) < logged) {
      return std::nullopt;
    }
    return static_cast<int64_t>(messages_->size()) > logged;
  };
  std::shared_ptr<const saveFootprint> fp = footprint();
  if (!fp || fp->loaded || !fp->hasher || !fp->log.exists || fp->key != CanonicalSessionPath(T)) return std::nullopt;
  std::optional<bool> more = pending(*fp);
  if (!more) return std::nullopt;
  if (!*more) return Result<>(Ok());

  auto unlock = lockSessionSavePath(T);
  auto file_lock = lockSessionFile(T);
  if (!file_lock) return Result<>(Fail(Wrap(file_lock.error(), "lock session file")));
  struct unlockFile {
    sessionLockFile& lock;
    ~unlockFile() { lock.Unlock(); }
  } unlock_file{*file_lock};
  auto finish = requireWriteAuthorityForSave(this, T);
  if (!finish) return Result<>(Fail(finish.error()));
  struct finishSave {
    std::function<void()>& f;
    ~finishSave() {
      if (f) f();
    }
  } finish_save{*finish};

  // Another save of this session may have run meanwhile.
  fp = footprint();
  if (!fp || fp->loaded || !fp->hasher || !fp->log.exists || fp->key != CanonicalSessionPath(T)) return std::nullopt;
  const int64_t F = fp->message_count;
  const int64_t logged = fp->steps ? fp->steps->message_count : F;
  std::vector<provider::Message> added;
  {
    std::shared_lock lock(mu_);
    if (F <= 0 || append_only_from_ != F || normalized_dirty_ || event_log_damaged_ ||
        static_cast<int64_t>(messages_->size()) < logged) {
      return std::nullopt;
    }
    added.assign(messages_->begin() + logged, messages_->end());
  }
  if (added.empty()) return Result<>(Ok());
  // Only onto the files as this session's own last write left them.
  const sessionPersistState B = persistState(T);
  if (!B.ok || !B.saveVerified || !B.revisionKnown || B.path != fp->key || B.revision != fp->revision ||
      hash::HexEncode(B.digest) != fp->digest_hex) {
    return std::nullopt;
  }
  if (!sessionEventSidecarsFit(T) || identityOf(SessionEventLog(T)) != fp->lastLog()) return std::nullopt;

  const hash::Sha256Hasher& from = fp->steps ? *fp->steps->hasher : *fp->hasher;
  auto hasher = std::make_shared<hash::Sha256Hasher>(from.Clone());
  int64_t size = fp->steps ? fp->steps->content_size : fp->content_size;
  for (const provider::Message& m : added) {
    auto line = encodeForStorage(m);
    if (!line) return Result<>(Fail(line.error()));
    line->push_back('\n');
    hasher->Update(*line);
    size += static_cast<int64_t>(line->size());
  }
  if (fp->lastLog().size > std::max<int64_t>(4 * size, kStepCompactFloorBytes)) return std::nullopt;
  const int64_t revision = fp->steps ? fp->steps->revision : fp->revision;
  if (auto r = appendSessionAppendEvent(T, logged, added, revision, hash::HexEncode(hasher->Sum())); !r) {
    return Result<>(Fail(r.error()));
  }
  auto steps = std::make_shared<loggedSteps>();
  steps->log = identityOf(SessionEventLog(T));
  steps->message_count = logged + static_cast<int64_t>(added.size());
  steps->content_size = size;
  steps->hasher = std::move(hasher);
  steps->revision = revision + 1;
  auto next = std::make_shared<saveFootprint>(*fp);
  next->steps = std::move(steps);
  setFootprint(std::move(next));
  return Result<>(Ok());
}

}  // namespace qm::store
