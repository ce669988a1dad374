/*
 * Hands out reference-counted scratch folders and sweeps up those that dead processes left behind.
 * Acquire makes a generation when none is current and lets later leases share it; Rotate, or the
 * Release of the last owner, detaches it. Whichever comes last, the detaching or the final lease,
 * deletes the folder. The manager's mutex guards the owner count, the seal, the current generation
 * and the lease count of each generation, detached ones included. A new manager has no owner, so
 * Retain must come before Acquire.
 */
#include "sessiontemp/sessiontemp.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <system_error>

#include "filelock/filelock.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "log/log.h"
#include "path/path.h"
#include "platform/host.h"
#include "sessiontemp/sessiontemp_internal.h"
#include "text/printf.h"

namespace qm::sessiontemp {

namespace fs = std::filesystem;

const Error ErrUnavailable = Error::Sentinel("session temporary directory unavailable");

namespace {

// Measured against the modification time, and just for entries without a regular owner lock file;
// a folder with one is judged by its lock alone.
constexpr auto kStaleAge = std::chrono::hours(24);

std::atomic<uint64_t> generationCounter{0};

// One folder with its lease count and the lock that marks it as live. A detached generation is
// still guarded by the mutex of the manager that made it.
struct Generation {
  uint64_t id = 0;
  std::string dir;
  std::string root;  // the temporary root the folder was made in
  int leases = 0;
  filelock::Lock owner;
};

std::string tempRoot(const std::string& root) { return root.empty() ? platform::TempDir() : root; }

bool hasSessionPrefix(std::string_view name) { return name.size() > 20 && name.starts_with(kDirPrefix); }

}  // namespace

struct Manager::State {
  std::mutex mu;
  int owners = 0;
  bool sealed = false;
  std::shared_ptr<Generation> gen;
  std::string root;
  std::function<Result<std::string>(const std::string& root)> mkDir;

  // Under mu.
  void deleteGeneration(Generation& g) {
    // From here a sweep may find the lock free and take the folder first; safeRemoveDir counts a
    // folder that is already missing as removed.
    g.owner.Release();
    if (g.dir.empty()) return;
    if (auto r = safeRemoveDir(g.dir, g.root); !r) {
      log::Warn("sessiontemp: remove generation", {{"dir", g.dir}, {"err", r.error()}});
    }
    // Cleared even when the removal failed, so a generation's folder is tried once and a further
    // call returns early.
    g.dir.clear();
  }

  // Detaches the generation before looking at its leases. With leases still out nothing is deleted
  // here: the last Lease::Release sees that the manager has moved on and does it. Needs mu held.
  void retireLocked() {
    auto g = std::move(gen);
    gen.reset();
    if (g && g->leases == 0) deleteGeneration(*g);
  }

  // Runs with mu held, so other users of the manager wait while a folder is made. A folder lost to
  // a sweep starts it over with attempt 1, then 2; the third loss is reported as an error.
  Result<std::shared_ptr<Generation>> createGeneration(int attempt = 0) {
    std::string root_dir = tempRoot(root);
    auto made = mkDir(root_dir);
    if (!made) return Fail(text::GoErrorf("%w: %w", ErrUnavailable, made.error()));
    std::string dir = *made;
    // create_directory leaves the permissions to the umask, and mkDir may be supplied by the
    // caller, so the restriction to the user is set here for both.
    if (auto r = fileutil::osfile::Chmod(dir, 0700); !r) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return Fail(text::GoErrorf("%w: chmod: %w", ErrUnavailable, r.error()));
    }
    auto lock = filelock::Acquire(Background(), (fs::path(dir) / kOwnerLockName).string());
    if (!lock) {
      std::error_code ec;
      fs::remove_all(dir, ec);
      return Fail(text::GoErrorf("%w: owner lock: %w", ErrUnavailable, lock.error()));
    }
    // Another start's sweep may have taken the lock file for a dead owner's
    // between its creation and our lock, and removed the folder: make another.
    std::error_code gone;
    if (!fs::is_regular_file(fs::path(dir) / kOwnerLockName, gone)) {
      lock->Release();
      if (++attempt < 3) return createGeneration(attempt);
      return Fail(text::GoErrorf("%w: owner lock: the folder was removed as it was made", ErrUnavailable));
    }
    auto g = std::make_shared<Generation>();
    g->id = ++generationCounter;
    g->dir = std::move(dir);
    g->root = std::move(root_dir);
    g->owner = std::move(*lock);
    return g;
  }
};

// Shared by the copies of a lease, so one released flag serves them all. Holding mgr keeps the
// mutex alive for Release even when the last Manager handle is gone.
struct Lease::State {
  std::shared_ptr<Manager::State> mgr;
  std::shared_ptr<Generation> gen;
  // A copy of the path, so Lease::Dir needs no lock and still names the folder after
  // deleteGeneration has cleared the generation's own.
  std::string dir;
  std::atomic<bool> released{false};
};

// Draws random 32-bit suffixes until create_directory makes a folder that was not there. An
// existing folder of that name returns false without an error, which leads to another draw; a real
// error ends the search.
Result<std::string> makeSessionDir(const std::string& root) {
  QM_TRY(fileutil::osfile::MkdirAll(root, 0700));
  // One engine serves every caller in the process, and a standard engine must not be drawn from by
  // several threads at once.
  static std::mutex rng_mu;
  static std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 10000; ++attempt) {
    uint32_t n;
    {
      std::lock_guard lock(rng_mu);
      n = static_cast<uint32_t>(rng());
    }
    fs::path dir = fs::path(root) / (std::string(kDirPrefix) + std::to_string(n));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) return dir.string();
    if (ec) return Fail(text::GoErrorf("mkdirtemp %s: %s", dir.string(), ec.message()));
  }
  return Fail(text::GoErrorf("mkdirtemp %s: too many attempts", root));
}

Manager newManager(ManagerOptions options) {
  auto s = std::make_shared<Manager::State>();
  s->root = std::move(options.root);
  s->mkDir = options.mkDir ? std::move(options.mkDir) : makeSessionDir;
  return Manager(std::move(s));
}

Manager New() {
  cleanupStaleOnce(platform::TempDir(), SystemClock().Now());
  return newManager({});
}

void Manager::Retain() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->sealed) ++state_->owners;
}

void Manager::Release() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Without an owner the count stays at 0 and the check below still seals, so one Release too
  // many, or one before the first Retain, closes the manager for good.
  if (state_->owners > 0) --state_->owners;
  if (state_->owners == 0) {
    state_->sealed = true;
    state_->retireLocked();
  }
}

void Manager::Rotate() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (!state_->sealed) state_->retireLocked();
}

Result<Lease> Manager::Acquire() const {
  if (!state_) return Fail(text::GoErrorf("%w: manager is nil", ErrUnavailable));
  std::lock_guard lock(state_->mu);
  if (state_->sealed || state_->owners == 0) return Fail(text::GoErrorf("%w: manager closed", ErrUnavailable));
  if (!state_->gen) {
    // A failure leaves gen null and counts no lease, so the next Acquire starts from scratch.
    QM_ASSIGN_OR_RETURN(state_->gen, state_->createGeneration());
  }
  ++state_->gen->leases;
  auto ls = std::make_shared<Lease::State>();
  ls->mgr = state_;
  ls->gen = state_->gen;
  ls->dir = state_->gen->dir;
  return Lease(std::move(ls));
}

std::string Manager::Dir() const {
  if (!state_) return "";
  std::lock_guard lock(state_->mu);
  return state_->gen ? state_->gen->dir : "";
}

bool Manager::Sealed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->sealed;
}

int Manager::Owners() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->owners;
}

std::string Lease::Dir() const { return state_ ? state_->dir : ""; }

void Lease::Release() const {
  if (!state_ || !state_->mgr || !state_->gen) return;
  // The atomic exchange lets one of several concurrent calls through, so each lease lowers the
  // count once.
  if (state_->released.exchange(true)) return;
  auto& m = *state_->mgr;
  std::lock_guard lock(m.mu);
  auto& g = *state_->gen;
  if (g.leases > 0) --g.leases;
  // A current generation with no leases stays for the next Acquire to reuse. A detached one goes
  // here: with two leases and a Rotate, the first release leaves 1 and the second deletes.
  if (g.leases == 0 && m.gen != state_->gen) m.deleteGeneration(g);
}

namespace {
const ContextKey<Manager> managerKey{"sessiontemp.manager"};
}  // namespace

Context WithManager(const Context& ctx, Manager manager) {
  if (!manager) return ctx;
  return WithValue(ctx, managerKey, std::move(manager));
}

Manager FromContext(const Context& ctx) {
  const Manager* m = ctx.Value(managerKey);
  return m ? *m : Manager();
}

// ---- stale cleanup and safe removal ----

namespace {

// Resolves links so that two routes to one folder compare equal. A path that cannot be resolved,
// such as a missing one, is cleaned as text.
std::string resolvedOrCleaned(const std::string& p) {
  auto r = fileutil::osfile::EvalSymlinks(p);
  return r ? path::Clean(r->string(), path::PathStyle::Posix) : path::Clean(p, path::PathStyle::Posix);
}

}  // namespace

void cleanupStaleOnce(const std::string& root, Time now) {
  if (root.empty()) return;
  std::string key = root;
  if (auto abs = fileutil::Abs(root))
    key = resolvedOrCleaned(*abs);
  else
    key = path::Clean(root, path::PathStyle::Posix);
  static std::mutex mu;
  static std::set<std::string> cleaned;
  {
    std::lock_guard lock(mu);
    // The root is recorded before the sweep and the lock dropped, so a concurrent caller returns
    // at once instead of waiting, and a failed sweep is not repeated.
    if (!cleaned.insert(key).second) return;
  }
  cleanupStale(root, now);
}

void cleanupStale(const std::string& root, Time now) {
  if (root.empty()) return;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    log::Warn("sessiontemp: list temp root for stale cleanup", {{"root", root}, {"err", ec.message()}});
    return;
  }
  const Time cutoff = now - kStaleAge;
  // Collected first, because removing entries while the iterator is open leaves it unspecified
  // what it still reports.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& p : entries) {
    std::string name = p.filename().string();
    if (!hasSessionPrefix(name)) continue;
    auto info = fileutil::osfile::Lstat(p);
    if (!info) continue;
    // A folder whose owner lock nobody holds lost its owner: it goes at
    // once. Only what never had an owner lock waits out the age.
    const fs::path ownerLock = p / kOwnerLockName;
    // Neither test follows links: a link to a folder, or a lock file that is itself a link, does
    // not count as owned and has to wait out the age.
    const bool owned = info->is_dir && !info->is_symlink && fs::is_regular_file(fs::symlink_status(ownerLock, ec));
    if (!owned && !(info->mod_time < cutoff)) continue;
    if (info->is_symlink) {
      if (auto r = fileutil::osfile::Remove(p); !r) {
        log::Warn("sessiontemp: remove stale symlink", {{"path", p.string()}, {"err", r.error()}});
      }
      continue;
    }
    // A plain file with a session name stays, however old it is.
    if (!info->is_dir) continue;
    // This also succeeds for an old folder that never had a lock file, which is how such a folder
    // reaches the removal below.
    auto lock = filelock::TryAcquire(ownerLock.string());
    if (!lock) continue;  // held by a running program, or unreadable
    // Held while the folder goes: a start that made the lock file and waits
    // to lock it finds the folder gone once it may, and makes another.
    if (auto r = safeRemoveDir(p.string(), root); !r) {
      log::Warn("sessiontemp: remove stale dir", {{"path", p.string()}, {"err", r.error()}});
    }
    lock->Release();
  }
}

// Judges the cleaned path by name, then parent, then kind, and deletes only after all three.
// Cleaning first means that "root/sub/../name" is judged as "root/name".
Result<> safeRemoveDir(const std::string& dir, const std::string& root) {
  const auto style = path::PathStyle::Posix;
  std::string clean_dir = path::Clean(dir, style);
  std::string clean_root = resolvedOrCleaned(path::Clean(root, style));
  std::string base = path::Base(clean_dir, style);
  if (!hasSessionPrefix(base)) {
    return Fail(text::GoErrorf("refusing to remove non-session-temp path %q", clean_dir));
  }
  std::string parent = path::Dir(clean_dir, style);
  // The parent is resolved only when the texts differ: for a root "/t/alias" linked to "/t/tmp",
  // clean_root is "/t/tmp" and the parent matches once resolved. The last component is not
  // resolved, so a link stays recognisable as one below.
  if (parent != clean_root && resolvedOrCleaned(parent) != clean_root) {
    return Fail(text::GoErrorf("refusing to remove path outside temp root: %q", clean_dir));
  }
  auto info = fileutil::osfile::Lstat(clean_dir);
  if (!info) {
    if (fileutil::osfile::IsNotExist(info.error())) return Ok();
    return Fail(info.error());
  }
  if (info->is_symlink) return fileutil::osfile::Remove(clean_dir);
  if (!info->is_dir) return Fail(text::GoErrorf("refusing to remove non-directory %q", clean_dir));
  std::error_code ec;
  fs::remove_all(clean_dir, ec);
  if (ec) return Fail(text::GoErrorf("remove %s: %s", clean_dir, ec.message()));
  return Ok();
}

}  // namespace qm::sessiontemp
