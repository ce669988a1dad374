/*
 * Grants one writer at a time per workspace by stacking two exclusions, an in-process token and
 * then a file lock, both found through the digest of the canonical workspace path. New derives
 * that digest and binds an Owner to the shared token. AcquireWrite elects one caller per Owner to
 * run acquire() while the others wait on its doneSignal and then re-read the state under mu_. A
 * successful acquire() hands back a Release closure, which runs with mu_ dropped once no run is
 * counted. BeginRun must therefore come before AcquireWrite, and each begin needs its EndRun.
 */
#include "workspacelease/workspacelease.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/filelock.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::workspacelease {

const Error errNoActiveRun = Error::Sentinel("acquire workspace write lease: no active run");

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Wakes a condition variable when a context ends, for the scope of a wait.
class doneWaker {
 public:
  doneWaker(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(ctx) {
    // Taking and dropping mu before the notification closes a gap: a waiter that has tested the
    // context but is not yet asleep still holds mu, so the wakeup cannot slip in between.
    id_ = ctx_.OnDone([&mu, &cv] {
      { std::lock_guard lock(mu); }
      cv.notify_all();
    });
  }
  ~doneWaker() { ctx_.RemoveOnDone(id_); }
  doneWaker(const doneWaker&) = delete;
  doneWaker& operator=(const doneWaker&) = delete;

 private:
  const Context& ctx_;
  uint64_t id_ = 0;
};

std::mutex& localLocksMu() {
  static std::mutex mu;
  return mu;
}

// Callers hold localLocksMu(). The map is never destroyed, so it stays usable during static
// destruction, and its entries stay for the life of the process.
std::map<std::string, std::shared_ptr<localLock>, std::less<>>& localLocks() {
  static auto* table = new std::map<std::string, std::shared_ptr<localLock>, std::less<>>();
  return *table;
}

}  // namespace

// The single in-process token of one workspace: a queue of capacity one.
struct localLock {
  std::mutex mu;
  std::condition_variable cv;
  // A flag instead of a held mutex, because the thread that ends the last run may not be the one
  // that acquired.
  bool token = true;

  bool tryTake() {
    std::lock_guard lock(mu);
    if (!token) return false;
    token = false;
    return true;
  }
  void put() {
    {
      std::lock_guard lock(mu);
      token = true;
    }
    cv.notify_one();
  }
};

struct Owner::doneSignal {
  std::mutex mu;
  std::condition_variable cv;
  // Never reset: each attempt gets a new doneSignal, so a waiter arriving late on an old one
  // returns at once.
  bool closed = false;

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    cv.notify_all();
  }
  // True when closed, false when ctx ended first.
  bool waitOrDone(const Context& ctx) {
    std::unique_lock lock(mu);
    doneWaker waker(ctx, mu, cv);
    cv.wait(lock, [&] { return closed || ctx.Done(); });
    return closed;
  }
};

struct Owner::waitClock {
  Owner& owner;
  // Empty until the first contention. It then runs on through both stages, so 0.4 s spent on the
  // token and 0.6 s on the file together reach a grace of 1 s.
  std::optional<SteadyTime> started;
  bool reported = false;

  Duration elapsed() const {
    return started ? std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *started) : Duration{};
  }
  // Takes mu_ through markWaiting, so it must be called without mu_ held.
  void contend() {
    if (started) return;
    started = std::chrono::steady_clock::now();
    owner.markWaiting();
  }
  void report() {
    if (reported || !started || elapsed() < owner.timing_.grace) return;
    reported = true;
    owner.notify(Wait{WaitOutcome::WaitBusy, elapsed()});
  }
  void close(WaitOutcome outcome) {
    // An end is announced only if the busy notice went out, which keeps the notices paired.
    if (reported) owner.notify(Wait{outcome, elapsed()});
  }
};

// ---- Canonical key ----

std::string canonicalKeyText(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return text::ToLower(out);
}

std::string nearestGitWorktreeRoot(std::string_view p) {
  namespace fs = std::filesystem;
  const auto style = platform::HostPathStyle();
  std::string dir(p);
  std::error_code ec;
  auto st = fs::status(dir, ec);
  // Only an existing non-directory steps up to its parent; a missing path starts the climb from
  // itself.
  if (!ec && fs::exists(st) && !fs::is_directory(st)) dir = path::Dir(dir, style);
  for (;;) {
    std::error_code lec;
    // The link itself is examined and its type is not, so a ".git" file, as linked worktrees have,
    // counts like a folder.
    auto gst = fs::symlink_status(fs::path(path::Join({dir, ".git"}, style)), lec);
    if (!lec && fs::exists(gst)) return dir;
    std::string parent = path::Dir(dir, style);
    // The parent of the file system root is the root itself, which ends the climb.
    if (parent == dir) return std::string(p);
    dir = std::move(parent);
  }
}

Result<std::string> CanonicalWorkspace(std::string_view root) {
  const std::string trimmed = text::Trimmed(root);
  if (trimmed.empty()) return Fail(Error::New("workspace root is empty"));
  auto abs = fileutil::Abs(trimmed);
  if (!abs) return Fail(text::GoErrorf("resolve workspace root: %w", abs.error()));
  const auto style = platform::HostPathStyle();
  std::string cleaned = path::Clean(*abs, style);
  auto resolved = fileutil::EvalSymlinks(cleaned);
  if (resolved) {
    cleaned = path::Clean(*resolved, style);
  } else if (!fileutil::osfile::IsNotExist(resolved.error())) {
    return Fail(text::GoErrorf("canonicalize workspace root: %w", resolved.error()));
  }
  // Folding comes last because the lookups before it need the real spelling on a case-sensitive
  // file system.
  return canonicalKeyText(nearestGitWorktreeRoot(cleaned));
}

// ---- Owner ----

Result<OwnerPtr> New(std::string_view workspace_root, std::string_view lease_dir, WaitNotice notice, Timing timing) {
  QM_ASSIGN_OR_RETURN(std::string key, CanonicalWorkspace(workspace_root));
  const std::string dir = text::Trimmed(lease_dir);
  if (dir.empty()) return Fail(Error::New("workspace lease directory is unavailable"));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    return Fail(text::GoErrorf("create workspace lease directory: %s", ec.message()));
  }
  ::chmod(dir.c_str(), 0700);
  // The digest makes a file name of fixed length without separators, whatever the path holds.
  const std::string digest = hash::Sha256Hex(key);
  std::shared_ptr<localLock> local;
  {
    std::lock_guard lock(localLocksMu());
    auto& slot = localLocks()[digest];
    if (!slot) slot = std::make_shared<localLock>();
    local = slot;
  }
  std::string lock_path = path::Join({dir, digest + ".lock"}, platform::HostPathStyle());
  return std::make_shared<Owner>(std::move(lock_path), std::move(notice), std::move(local), timing);
}

Owner::Owner(std::string lock_path, WaitNotice notice, std::shared_ptr<localLock> local, Timing timing)
    : lockPath_(std::move(lock_path)), onWait_(std::move(notice)), local_(std::move(local)), timing_(timing) {}

void Owner::BeginRun() {
  std::lock_guard lock(mu_);
  ++activeRuns_;
}

void Owner::EndRun() {
  Release release;
  {
    std::lock_guard lock(mu_);
    // A surplus end is ignored; a negative count would swallow later begins.
    if (activeRuns_ > 0) --activeRuns_;
    release = releaseIfIdleLocked();
  }
  if (release) release();
}

// The caller holds mu_ and runs the result after dropping it. During an acquisition this returns
// nothing, and the acquiring thread repeats the check when it finishes.
Owner::Release Owner::releaseIfIdleLocked() {
  if (!acquired_ || acquiring_ || activeRuns_ != 0) return nullptr;
  acquired_ = false;
  return std::exchange(releaseSystem_, nullptr);
}

State Owner::State() {
  std::lock_guard lock(mu_);
  return {acquired_, waiting_};
}

void Owner::markWaiting() {
  std::lock_guard lock(mu_);
  waiting_ = true;
}

void Owner::notify(const Wait& w) {
  if (onWait_) onWait_(w);
}

Error Owner::AcquireWrite(const Context& ctx) {
  for (;;) {
    std::unique_lock lock(mu_);
    if (acquired_) return Error();
    // Outside any run a lease would be given back at once: holding nothing
    // is no success.
    if (activeRuns_ <= 0) return errNoActiveRun;
    if (!acquiring_) {
      acquiring_ = true;
      auto done = std::make_shared<doneSignal>();
      acquireDone_ = done;
      // The wait runs without mu_, so runs can begin and end, and State can be read, meanwhile.
      lock.unlock();
      auto got = acquire(ctx);
      lock.lock();
      acquiring_ = false;
      waiting_ = false;
      if (got) {
        acquired_ = true;
        releaseSystem_ = std::move(*got);
      }
      done->close();
      // The last run may have ended during the wait; the new lease is then given straight back.
      Release release = releaseIfIdleLocked();
      lock.unlock();
      if (release) {
        release();
        return errNoActiveRun;
      }
      return got ? Error() : got.error();
    }
    // Copied under mu_ because the next attempt replaces it. After the signal the loop decides
    // again: a held lease is success, while a failed attempt lets this caller try with its own
    // context.
    auto done = acquireDone_;
    lock.unlock();
    if (!done->waitOrDone(ctx)) return ctx.Err();
  }
}

Result<Owner::Release> Owner::acquire(const Context& ctx) {
  waitClock clock{*this, std::nullopt, false};
  if (!local_->tryTake()) {
    if (ctx.Done()) return Fail(ctx.Err());
    // Wait for the token, reporting once when the grace period has passed.
    clock.contend();
    const SteadyTime grace_at = *clock.started + timing_.grace;
    bool have = false;
    {
      std::unique_lock lock(local_->mu);
      doneWaker waker(ctx, local_->mu, local_->cv);
      for (;;) {
        // The token is tested before the context, so a cancelled waiter woken by put() still takes
        // it and the single notification is not lost.
        if (local_->token) {
          local_->token = false;
          have = true;
          break;
        }
        if (ctx.Done()) break;
        if (!clock.reported && std::chrono::steady_clock::now() >= grace_at) {
          // The notice runs unlocked, and the token may come free meanwhile, hence the fresh test
          // instead of a wait.
          lock.unlock();
          clock.report();
          lock.lock();
          continue;
        }
        if (clock.reported) {
          local_->cv.wait(lock);
        } else {
          local_->cv.wait_until(lock, grace_at);
        }
      }
    }
    if (!have) {
      clock.close(WaitOutcome::WaitAbandoned);
      return Fail(ctx.Err());
    }
  } else if (ctx.Done()) {
    local_->put();
    return Fail(ctx.Err());
  }
  for (;;) {
    // From here the token is held, so each failing exit must put it back.
    auto locked = platform::TryLockFile(lockPath_);
    if (!locked) {
      local_->put();
      clock.close(WaitOutcome::WaitAbandoned);
      return Fail(text::GoErrorf("acquire workspace write lease: %w", locked.error()));
    }
    if (locked->has_value()) {
      clock.close(WaitOutcome::WaitResumed);
      auto file = std::make_shared<platform::LockFile>(std::move(**locked));
      auto local = local_;
      return Release([file, local] {
        // The file is closed before the token returns, so the next owner in this process does not
        // meet this lock still held.
        file->Close();
        local->put();
      });
    }
    clock.contend();
    // Checked once per retry: with 1 s of grace and 75 ms between tries, the notice comes at about
    // 1.05 s.
    clock.report();
    if (!Sleep(ctx, timing_.retry)) {
      local_->put();
      clock.close(WaitOutcome::WaitAbandoned);
      return Fail(ctx.Err());
    }
  }
}

// ---- Absent-safe forms ----

void BeginRun(Owner* o) {
  if (o) o->BeginRun();
}
void EndRun(Owner* o) {
  if (o) o->EndRun();
}
Error AcquireWrite(Owner* o, const Context& ctx) { return o ? o->AcquireWrite(ctx) : Error(); }
State StateOf(Owner* o) { return o ? o->State() : State{}; }

namespace {
const ContextKey<OwnerPtr> kOwnerKey{"workspacelease.owner"};
}  // namespace

Context WithOwner(const Context& ctx, OwnerPtr owner) { return WithValue(ctx, kOwnerKey, std::move(owner)); }

OwnerPtr OwnerFromContext(const Context& ctx) {
  const auto* o = ctx.Value(kOwnerKey);
  return o ? *o : nullptr;
}

std::function<void()> HoldRun(const Context& ctx) {
  OwnerPtr owner = OwnerFromContext(ctx);
  if (!owner) return [] {};
  owner->BeginRun();
  // Copies of the returned function share this flag, so the run is ended once however many copies
  // are called. Call HoldRun while the original run is still counted, or the lease may already be
  // gone.
  auto once = std::make_shared<std::once_flag>();
  return [owner, once] { std::call_once(*once, [&] { owner->EndRun(); }); };
}

}  // namespace qm::workspacelease
