#include "filelock/filelock.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/channel.h"
#include "fileutil/paths.h"
#include "platform/filelock.h"
#include "text/strings.h"

namespace qm::filelock {

const Error ErrLockHeld = Error::Sentinel("file lock held");

namespace {

constexpr Duration kRetryInterval = std::chrono::milliseconds(20);

// One entry of the in-process table: the token is in the channel while no
// task of this process holds the lock.
struct localLock {
  Channel<bool> token{1};
  int refs = 0;
};

std::mutex table_mu;
std::unordered_map<std::string, std::shared_ptr<localLock>>& Table() {
  static std::unordered_map<std::string, std::shared_ptr<localLock>> table;
  return table;
}

std::shared_ptr<localLock> FindOrCreateLocked(const std::string& key) {
  auto& slot = Table()[key];
  if (!slot) {
    slot = std::make_shared<localLock>();
    slot->token.TrySend(true);
  }
  return slot;
}

void DropRefLocked(const std::string& key, const std::shared_ptr<localLock>& entry) {
  if (--entry->refs <= 0) {
    entry->refs = 0;
    auto it = Table().find(key);
    if (it != Table().end() && it->second == entry) Table().erase(it);
  }
}

void GiveBack(const std::string& key, const std::shared_ptr<localLock>& entry) {
  std::lock_guard lock(table_mu);
  entry->token.TrySend(true);
  DropRefLocked(key, entry);
}

struct Canonical {
  std::string key;   // the in-process table key: lower-cased, "/" separators
  std::string path;  // the file opened: the same path with its own letter case
};

Result<Canonical> CanonicalLockPath(std::string_view raw) {
  const std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return Failf("file lock path is empty");
  auto abs = fileutil::Abs(trimmed);
  if (!abs) return Fail(Wrap(abs.error(), "resolve file lock path"));
  Canonical c;
  c.path = std::move(*abs);  // already cleaned
  // Windows paths are case-insensitive, so the key folds case. On a
  // case-sensitive system two such paths are two files; sharing one
  // in-process entry then only serialises them, which is harmless.
  c.key = c.path;
  for (char& ch : c.key) {
    if (ch == '\\') ch = '/';
  }
  c.key = text::ToLower(c.key);
  return c;
}

enum class Attempt { Acquired, Held };

Result<Attempt> TryOS(const std::string& path, platform::LockFile& out) {
  QM_ASSIGN_OR_RETURN(std::optional<platform::LockFile> file, platform::TryLockFile(path));
  if (!file) return Attempt::Held;
  out = std::move(*file);
  return Attempt::Acquired;
}

}  // namespace

struct Lock::State {
  std::atomic<bool> released{false};
  platform::LockFile file;
  std::string key;
  std::shared_ptr<localLock> entry;
};

void Lock::Release() {
  if (!state_ || state_->released.exchange(true)) return;
  state_->file.Close();  // the system lock first, then the in-process token
  GiveBack(state_->key, state_->entry);
}

bool Lock::Held() const { return state_ && !state_->released.load(); }

Result<Lock> Acquire(const Context& ctx, std::string_view raw) {
  QM_ASSIGN_OR_RETURN(Canonical c, CanonicalLockPath(raw));
  std::shared_ptr<localLock> entry;
  {
    std::lock_guard lock(table_mu);
    entry = FindOrCreateLocked(c.key);
    ++entry->refs;
  }
  if (!entry->token.Receive(ctx)) {
    {
      std::lock_guard lock(table_mu);
      DropRefLocked(c.key, entry);
    }
    return Fail(Wrap(ctx.Err(), "acquire file lock"));
  }
  auto state = std::make_shared<Lock::State>();
  state->key = c.key;
  state->entry = entry;
  // A taker first holds the place in line and only then tries the lock, so a
  // process that lets go and asks again at once queues behind a waiter.
  auto opened = platform::LockFile::Open(c.path);
  if (!opened) {
    GiveBack(c.key, entry);
    return Fail(Wrap(opened.error(), "acquire file lock"));
  }
  platform::LockFile file = std::move(*opened);
  while (true) {
    Result<platform::LockAttempt> attempt = file.TryQueue();
    if (attempt && *attempt == platform::LockAttempt::Acquired) attempt = file.TryLock();
    if (!attempt) {
      GiveBack(c.key, entry);
      return Fail(Wrap(attempt.error(), "acquire file lock"));
    }
    if (*attempt == platform::LockAttempt::Acquired) {
      (void)file.Unqueue();
      state->file = std::move(file);
      return Lock(std::move(state));
    }
    if (!Sleep(ctx, kRetryInterval)) {
      GiveBack(c.key, entry);
      return Fail(Wrap(ctx.Err(), "acquire file lock"));
    }
  }
}

Result<Lock> TryAcquire(std::string_view raw) {
  QM_ASSIGN_OR_RETURN(Canonical c, CanonicalLockPath(raw));
  std::shared_ptr<localLock> entry;
  {
    std::lock_guard lock(table_mu);
    entry = FindOrCreateLocked(c.key);
    if (!entry->token.TryReceive()) return Fail(ErrLockHeld);
    ++entry->refs;
  }
  auto state = std::make_shared<Lock::State>();
  state->key = c.key;
  state->entry = entry;
  auto attempt = TryOS(c.path, state->file);
  if (!attempt) {
    GiveBack(c.key, entry);
    return Fail(Wrap(attempt.error(), "try acquire file lock"));
  }
  if (*attempt == Attempt::Held) {
    GiveBack(c.key, entry);
    return Fail(ErrLockHeld);
  }
  return Lock(std::move(state));
}

}  // namespace qm::filelock
