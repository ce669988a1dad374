// Running one prepared command to completion with cancellation that sticks:
// when the context ends, the whole tree is killed and the call returns within
// a grace even if the wait stays blocked (a descendant holding the output).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "proc/leftovers.h"
#include "proc/tree.h"

namespace qm::proc {

struct RunOptions {
  bool Track = false;
  Duration CancelGrace{0};    // <= 0: 1 s
  Duration RetryInterval{0};  // <= 0: 500 ms
  Duration RetryWindow{0};    // <= 0: 5 s
  std::string Source;
  std::string ShellKind;
  std::string ShellPath;
  std::string CommandPreview;
  // Whom the run belongs to (a session): a tracked run's group is recorded
  // under it while it runs, for a later start to end what it leaves behind.
  std::string Owner;
};

struct RunDiagnostics {
  std::string Source;
  std::string ShellKind;
  std::string ShellPath;
  std::string CommandPreview;
  int RootPID = 0;
  bool Tracked = false;
  bool JobObjectCreated = false;
  bool TreeTrackerStarted = false;
  int KillCalls = 0;
  int TreeKillAttempts = 0;
  int RetryKillCalls = 0;
  bool CancelWaitGraceExpired = false;
  int64_t CancelRetryWindowMillis = 0;
};

// The error of a cancelled run whose process ended within the grace. Its text
// is the cause's, else the wait error's, else "command wait canceled"; Is and
// As see both.
struct CanceledWaitError {
  Error Cause;
  Error WaitErr;
  std::string Text() const;
  Error ToError() const;
};

class TrackedCommand {
 public:
  explicit TrackedCommand(std::shared_ptr<platform::Command> cmd) : cmd_(std::move(cmd)) {}

  // Kills the process tree now; safe to repeat.
  void Kill();
  // Stops and detaches the tree tracker; the job stays open.
  void StopTracking();
  RunDiagnostics Diagnostics();

  const std::shared_ptr<platform::Command>& Cmd() const { return cmd_; }

 private:
  friend std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context&,
                                                                      std::shared_ptr<platform::Command>, RunOptions);
  friend struct RunInternals;
  void setStarted(platform::JobHandle job);
  void setTree(std::shared_ptr<TreeTracker> tree);

  std::shared_ptr<platform::Command> cmd_;
  std::mutex mu_;
  platform::JobHandle job_ = 0;
  std::shared_ptr<TreeTracker> tree_;
  std::unique_ptr<GroupRecord> record_;
  bool killed_ = false;
  RunDiagnostics diag_;
};

// Runs cmd (prepared, not started, made with ctx). Untracked: none and the
// run's error. Tracked: the handle (even when the start failed) and the result.
std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context& ctx, std::shared_ptr<platform::Command> cmd,
                                                             RunOptions options);

}  // namespace qm::proc
