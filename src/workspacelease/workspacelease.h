// The workspace write lease: sessions of this process and of other processes
// read one workspace concurrently, but only one of them writes it at a time.
// Within a process one token per workspace orders the owners; between
// processes an exclusive lock on byte 0 of a lock file in a shared folder
// does. A session runtime owns one Owner; its runs count in and out, the
// first mutating call takes the lease and the last run to end gives it back.
//
//   auto owner = workspacelease::New(root, leaseDir, notice);
//   owner->BeginRun();
//   if (Error err = owner->AcquireWrite(ctx)) ...;  // now the only writer
//   owner->EndRun();                                  // released when idle
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace qm::workspacelease {

enum class WaitOutcome : int {
  WaitBusy = 0,       // the wait has lasted the grace period and goes on
  WaitResumed = 1,    // the lease was obtained after a reported wait
  WaitAbandoned = 2,  // the acquisition ended without the lease after a reported wait
};

struct Wait {
  WaitOutcome Outcome = WaitOutcome::WaitBusy;
  Duration Elapsed{};
};

// Called on the acquiring run's task, with no lock held.
using WaitNotice = std::function<void(const Wait&)>;

struct State {
  bool Acquired = false;
  bool Waiting = false;

  bool operator==(const State&) const = default;
};

// How long a wait stays silent and how often a busy file lock is retried.
struct Timing {
  Duration grace = std::chrono::seconds(1);
  Duration retry = std::chrono::milliseconds(75);
};

// "acquire workspace write lease: no active run": AcquireWrite outside any
// run (or after the last run ended during the wait) holds nothing.
extern const Error errNoActiveRun;

// The key the lock file is named by: absolute, links resolved, moved up to
// the nearest git worktree root, slashes forward, lower case.
Result<std::string> CanonicalWorkspace(std::string_view root);
// The last step alone: backslashes become slashes and the text is lower-cased.
std::string canonicalKeyText(std::string_view path);
// The folder at or above path (its parent when path is an existing file)
// that holds a ".git" entry; path itself when none does.
std::string nearestGitWorktreeRoot(std::string_view path);

struct localLock;

class Owner {
 public:
  // Use New.
  Owner(std::string lock_path, WaitNotice notice, std::shared_ptr<localLock> local, Timing timing);

  void BeginRun();
  void EndRun();
  // Returns once the lease is held, or with the context's error, or with
  // "acquire workspace write lease: ..." when the lock file fails.
  Error AcquireWrite(const Context& ctx);
  ::qm::workspacelease::State State();

  const std::string& LockPath() const { return lockPath_; }

 private:
  struct doneSignal;
  struct waitClock;
  using Release = std::function<void()>;

  // The two-stage acquisition: the in-process token, then the file lock.
  Result<Release> acquire(const Context& ctx);
  Release releaseIfIdleLocked();
  void markWaiting();
  void notify(const Wait& w);

  const std::string lockPath_;
  const WaitNotice onWait_;
  const std::shared_ptr<localLock> local_;
  const Timing timing_;

  std::mutex mu_;
  int64_t activeRuns_ = 0;
  bool acquired_ = false;
  bool acquiring_ = false;
  bool waiting_ = false;
  std::shared_ptr<doneSignal> acquireDone_;
  Release releaseSystem_;
};

using OwnerPtr = std::shared_ptr<Owner>;

// Every operation below accepts a missing owner: BeginRun and EndRun do
// nothing, AcquireWrite succeeds at once and State is all false.
void BeginRun(Owner* o);
void EndRun(Owner* o);
Error AcquireWrite(Owner* o, const Context& ctx);
State StateOf(Owner* o);

// The owner of the run a tool call belongs to, carried in the call's context.
Context WithOwner(const Context& ctx, OwnerPtr owner);
OwnerPtr OwnerFromContext(const Context& ctx);
// Counts one more run on the context's owner until the returned function is
// called (once): work that outlives its call, such as a background job, keeps
// the write lease its run took. Nothing to hold without an owner.
std::function<void()> HoldRun(const Context& ctx);

// Creates the lease folder (mode 0700) and the owner; all owners of one
// workspace in this process share one token.
Result<OwnerPtr> New(std::string_view workspace_root, std::string_view lease_dir, WaitNotice notice,
                     Timing timing = {});

}  // namespace qm::workspacelease
