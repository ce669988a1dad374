/*
 * Serialises configuration edits within the process by one gate and between processes by a lock
 * file per resolved path. A path is first resolved into a target, then its lock file is taken, and
 * last its resolved path is pinned under its logical key for lookups during the edit. The two
 * functions that take the gate do so before anything else and give it back last. The pins and the
 * recorded user-file failure are process-wide, each under its own mutex.
 */
#include "config/edit_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "base/context.h"
#include "config/config_paths.h"
#include "config/gate.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "filelock/filelock.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/account.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "text/strings.h"

namespace qm::config {

// Copies of a release share this object through a shared_ptr, so the flag is common to them and
// the function runs once whichever copy is called.
struct EditRelease::State {
  std::once_flag once;
  std::function<void()> fn;
};

EditRelease::EditRelease(std::function<void()> release) : state_(std::make_shared<State>()) {
  state_->fn = std::move(release);
}

// A default-made release has no state and does nothing, which lets callers invoke it without
// knowing whether a lock was taken.
void EditRelease::operator()() const {
  if (!state_) return;
  std::call_once(state_->once, [this] {
    if (state_->fn) state_->fn();
  });
}

namespace {

// Locked and unlocked by hand, not by a scope guard: every return path after Lock() must unlock it
// or hand that duty to a release.
Gate& ConfigEditGate() {
  static Gate g;
  return g;
}

std::mutex failure_mu;
std::shared_ptr<const Error>& RecordedFailure() {
  static std::shared_ptr<const Error> f;
  return f;
}

// Lookups take this shared and may run together; adding and erasing pins take it exclusively.
std::shared_mutex pins_mu;
std::map<std::string, std::string>& Pins() {
  static std::map<std::string, std::string> pins;
  return pins;
}

// Gives one spelling per path: C:\Cfg\A.toml becomes c:/cfg/a.toml where the host ignores case,
// and C:/Cfg/A.toml elsewhere.
std::string KeyForm(std::string p) {
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return platform::PathsCaseInsensitive() ? text::ToLower(p) : p;
}

}  // namespace

// All targets are pinned under one exclusive lock, so a lookup sees none or all of them. The
// release erases by key whatever the value, so activations of the same key must not overlap; both
// callers here hold the gate for as long as the pins last.
EditRelease activateConfigEditPins(const std::vector<configEditTarget>& targets) {
  std::vector<std::string> keys;
  {
    std::unique_lock lock(pins_mu);
    for (const configEditTarget& t : targets) {
      Pins()[t.logicalKey] = t.resolvedPath;
      keys.push_back(t.logicalKey);
    }
  }
  return EditRelease([keys = std::move(keys)] {
    std::unique_lock lock(pins_mu);
    for (const std::string& k : keys) Pins().erase(k);
  });
}

Result<EditRelease> acquireConfigEditLockPath(const Context& ctx, std::string_view lockPath) {
  const std::string dir = path::Dir(lockPath, platform::HostPathStyle());
  if (auto r = fileutil::osfile::MkdirAll(dir, 0700); !r) {
    return Fail(Wrap(r.error(), "lock config edits: create lock directory"));
  }
  // Lstat describes the entry itself, so a link that leads to a proper folder is still seen as a
  // link and refused.
  auto info = fileutil::osfile::Lstat(dir);
  if (!info) return Fail(Wrap(info.error(), "lock config edits: inspect lock directory"));
  if (info->is_symlink || !info->is_dir) return Failf("lock config edits: unsafe lock directory");
  // The folder may have existed before with wider permissions, so the mode is set even when
  // nothing was created.
  if (auto r = fileutil::osfile::Chmod(dir, 0700); !r) {
    return Fail(Wrap(r.error(), "lock config edits: secure lock directory"));
  }
  auto lock = filelock::Acquire(ctx, lockPath);
  if (!lock) return Fail(Wrap(lock.error(), "lock config edits"));
  // std::function needs a copyable callable; shared ownership lets the release be copied while
  // there is one lock object.
  auto held = std::make_shared<filelock::Lock>(std::move(*lock));
  return EditRelease([held] { held->Release(); });
}


bool isUserConfigPath(std::string_view raw) {
  const std::string_view p = text::TrimSpace(raw);
  if (p.empty()) return false;
  for (const std::string& candidate : userConfigCandidatePaths()) {
    if (candidate.empty()) continue;
    auto a = fileutil::Abs(p);
    auto b = fileutil::Abs(candidate);
    const path::PathStyle style = platform::HostPathStyle();
    // Both sides are made absolute or neither is, so an absolute path is not compared with a raw
    // one when resolving fails.
    std::string left = a && b ? *a : std::string(p);
    std::string right = a && b ? *b : candidate;
    if (path::Clean(left, style) == path::Clean(right, style)) return true;
  }
  return false;
}

Result<std::string> configEditPathKey(std::string_view raw) {
  const std::string_view p = text::TrimSpace(raw);
  if (p.empty()) return Failf("lock config edits: empty config path");
  auto abs = fileutil::Abs(path::Clean(p, platform::HostPathStyle()));
  if (!abs) return Fail(Wrap(abs.error(), "lock config edits: resolve path"));
  return KeyForm(*abs);
}

// The account is identified by its user ID, else its name, else its home folder. The home is
// required in any case, because the registry lies below it.
Result<std::string> configEditLockRegistryDir() {
  auto home = platform::AccountHomeDir();
  if (!home) return Fail(Wrap(home.error(), "lock config edits: resolve OS user"));
  const std::string homeDir(text::TrimSpace(*home));
  std::string identity(text::TrimSpace(platform::UserID()));
  if (identity.empty()) identity = text::TrimSpace(platform::AccountUserName());
  if (identity.empty()) identity = homeDir;
  if (identity.empty()) return Failf("lock config edits: OS user identity unavailable");
  if (homeDir.empty()) return Failf("lock config edits: OS user home unavailable");
  const hash::Sha256Digest digest = hash::Sha256(identity);
  // Eight digest bytes give the 16 hex digits of the folder name.
  const std::string tag = hash::HexEncode(std::span<const uint8_t>(digest.data(), 8));
  return path::Join({path::Clean(homeDir, platform::HostPathStyle()), ".quillmot", "locks", "config-edits-" + tag},
                    platform::HostPathStyle());
}

// The name is derived from the resolved path, so a link and the file it leads to contend for the
// same lock.
Result<std::string> configFileEditLockPathResolved(std::string_view resolvedPath) {
  QM_ASSIGN_OR_RETURN(std::string dir, configEditLockRegistryDir());
  const std::string key = KeyForm(path::Clean(resolvedPath, platform::HostPathStyle()));
  return path::Join({dir, hash::Sha256Hex(key) + ".lock"}, platform::HostPathStyle());
}

Result<configEditTarget> resolveConfigEditTarget(std::string_view p) {
  configEditTarget t;
  QM_ASSIGN_OR_RETURN(t.logicalKey, configEditPathKey(p));
  // The legacy configuration and the credentials file are resolved as user files too, although
  // they need not be among the candidates.
  const bool user = isUserConfigPath(p) || samePath(p, legacyConfigPath()) || samePath(p, UserCredentialsPath());
  auto resolved = resolveConfigAccessPathUnpinned(p, user);
  if (!resolved) return Fail(Wrap(resolved.error(), "lock config edits"));
  t.resolvedPath = std::move(*resolved);
  QM_ASSIGN_OR_RETURN(t.lockPath, configFileEditLockPathResolved(t.resolvedPath));
  return t;
}

Result<EditRelease> acquireConfigEditLockPathWithTimeout(std::string_view lockPath, Duration timeout) {
  auto [ctx, cancel] = WithTimeout(Background(), timeout);
  auto r = acquireConfigEditLockPath(ctx, lockPath);
  // The context bounds only the wait for the lock; a lock already taken stays held after the
  // cancel.
  cancel();
  return r;
}

// Leaves the gate alone, so code inside an edit that already holds the gate can call this without
// waiting on itself.
Result<EditRelease> acquireConfigFileEditLockWithTimeout(std::string_view p, Duration timeout) {
  QM_ASSIGN_OR_RETURN(configEditTarget t, resolveConfigEditTarget(p));
  return acquireConfigEditLockPathWithTimeout(t.lockPath, timeout);
}

// On failure the gate is still held and the caller still gets a release to call; the pin and
// file-lock parts are then empty and do nothing.
EditRelease LockUserConfigEdits() {
  ConfigEditGate().Lock();
  EditRelease pins;
  EditRelease fileLock;
  Error failure;
  auto target = resolveConfigEditTarget(userConfigPath());
  if (!target) {
    failure = target.error();
  } else if (auto lock = acquireConfigEditLockPathWithTimeout(target->lockPath, kConfigEditLockTimeout); !lock) {
    failure = lock.error();
  } else {
    fileLock = *lock;
    pins = activateConfigEditPins({*target});
  }
  if (failure) {
    std::lock_guard lock(failure_mu);
    RecordedFailure() = std::make_shared<const Error>(failure);
  }
  // The gate opens last. Were it opened before the failure is cleared, the next edit could record
  // its own failure and have it wiped here.
  return EditRelease([pins, fileLock] {
    pins();
    fileLock();
    {
      std::lock_guard lock(failure_mu);
      RecordedFailure().reset();
    }
    ConfigEditGate().Unlock();
  });
}

Error recordedUserConfigEditLockFailure() {
  std::lock_guard lock(failure_mu);
  return RecordedFailure() ? *RecordedFailure() : Error();
}

// A path without a key, such as a blank one, counts as not pinned.
std::optional<std::string> pinnedConfigEditPath(std::string_view p) {
  auto key = configEditPathKey(p);
  if (!key) return std::nullopt;
  std::shared_lock lock(pins_mu);
  auto it = Pins().find(*key);
  if (it == Pins().end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::config

namespace qm::config {

Result<EditRelease> lockConfigFilesEdits(const std::vector<std::string>& paths) {
  ConfigEditGate().Lock();
  std::vector<configEditTarget> targets;
  std::set<std::string> seen;
  for (const std::string& p : paths) {
    if (text::TrimSpace(p).empty()) continue;
    auto t = resolveConfigEditTarget(p);
    if (!t) {
      ConfigEditGate().Unlock();
      return Fail(t.error());
    }
    // Duplicates are dropped by logical key, so a link and its target both remain and both get
    // pinned; their common lock path is merged in the set below.
    if (!seen.insert(t->logicalKey).second) continue;
    targets.push_back(std::move(*t));
  }
  if (targets.empty()) {
    ConfigEditGate().Unlock();
    return Failf("lock config edits: no config paths");
  }
  // A fixed order prevents deadlock: with files a and b named in opposite orders, two processes
  // would otherwise each hold one and wait for the other.
  std::set<std::string> lockPaths;  // ascending byte order, shared locks once
  for (const configEditTarget& t : targets) lockPaths.insert(t.lockPath);
  // One deadline covers the whole set: if the first lock takes 3 s, 2 s are left for the others.
  auto [ctx, cancel] = WithTimeout(Background(), kConfigEditLockTimeout);
  std::vector<EditRelease> held;
  // Used on failures after this point; it frees the locks taken so far, newest first, and then the
  // gate.
  auto unwind = [&] {
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)();
    cancel();
    ConfigEditGate().Unlock();
  };
  for (const std::string& lp : lockPaths) {
    const std::string dir = path::Dir(lp, platform::HostPathStyle());
    if (auto r = fileutil::osfile::MkdirAll(dir, 0700); !r) {
      unwind();
      return Fail(Wrap(r.error(), "lock config edits: create lock directory"));
    }
    auto lock = acquireConfigEditLockPath(ctx, lp);
    if (!lock) {
      unwind();
      return Fail(Wrap(lock.error(), "lock config edits"));
    }
    held.push_back(*lock);
  }
  cancel();
  // Pins are set only once every lock is held, so a failed take never leaves one behind.
  EditRelease pins = activateConfigEditPins(targets);
  return EditRelease([pins, held = std::move(held)] {
    pins();
    for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)();
    ConfigEditGate().Unlock();
  });
}

}  // namespace qm::config
