#include "proc/run.h"

#include <optional>

#include <condition_variable>
#include <thread>

#include "base/executor.h"
#include "log/log.h"
#include "proc/proc.h"

namespace qm::proc {

std::string CanceledWaitError::Text() const {
  if (Cause) return Cause.Message();
  if (WaitErr) return WaitErr.Message();
  return "command wait canceled";
}

Error CanceledWaitError::ToError() const {
  std::vector<Error> causes;
  if (Cause) causes.push_back(Cause);
  if (WaitErr) causes.push_back(WaitErr);
  return Error::Typed(*this, Text(), Error::Join(std::move(causes)));
}

void TrackedCommand::Kill() {
  platform::JobHandle job;
  std::shared_ptr<TreeTracker> tree;
  {
    std::lock_guard lock(mu_);
    killed_ = true;
    ++diag_.KillCalls;
    job = std::exchange(job_, 0);
    tree = tree_;
  }
  KillTracked(cmd_.get(), job);
  if (tree) {
    int n = tree->Kill();
    tree->Stop();
    std::lock_guard lock(mu_);
    diag_.TreeKillAttempts += n;
  }
}

void TrackedCommand::StopTracking() {
  std::shared_ptr<TreeTracker> tree;
  {
    std::lock_guard lock(mu_);
    tree = std::move(tree_);
    tree_.reset();
  }
  if (tree) tree->Stop();
}

RunDiagnostics TrackedCommand::Diagnostics() {
  std::lock_guard lock(mu_);
  return diag_;
}

void TrackedCommand::setStarted(platform::JobHandle job) {
  bool killFirst;
  {
    std::lock_guard lock(mu_);
    killFirst = killed_;
    if (!killed_) job_ = job;
    diag_.RootPID = cmd_->Started() ? cmd_->Pid() : 0;
    diag_.Tracked = true;
    diag_.JobObjectCreated = job != 0;
  }
  if (killFirst && job != 0) KillTracked(cmd_.get(), job);
}

void TrackedCommand::setTree(std::shared_ptr<TreeTracker> tree) {
  if (!tree) return;
  bool killFirst;
  {
    std::lock_guard lock(mu_);
    killFirst = killed_;
    if (!killed_) {
      tree_ = tree;
      diag_.TreeTrackerStarted = true;
    }
  }
  if (killFirst) {
    tree->Kill();
    tree->Stop();
  }
}

namespace {

// The wait result, delivered once; nobody has to listen.
struct WaitSlot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool cancelled = false;
  Error err;
};

void warnStillBlocked(const RunDiagnostics& d) {
  log::Warn("proc: command wait still blocked after cancellation", {{"source", d.Source},
                                                                    {"shell_kind", d.ShellKind},
                                                                    {"shell_path", d.ShellPath},
                                                                    {"command_preview", d.CommandPreview},
                                                                    {"root_pid", d.RootPID},
                                                                    {"tracked", d.Tracked},
                                                                    {"job_object_created", d.JobObjectCreated},
                                                                    {"tree_tracker_started", d.TreeTrackerStarted},
                                                                    {"retry_window_ms", d.CancelRetryWindowMillis}});
}

}  // namespace

struct RunInternals {
  static void retryKillUntilWait(const std::shared_ptr<TrackedCommand>& tracked, const std::shared_ptr<WaitSlot>& slot,
                                 Duration interval, Duration window, const Context& stop) {
    const auto end = std::chrono::steady_clock::now() + window;
    bool waited = false;
    while (true) {
      {
        std::unique_lock lock(slot->mu);
        auto next = std::min(std::chrono::steady_clock::now() + interval, end);
        if (slot->cv.wait_until(lock, next, [&] { return slot->done; })) {
          waited = true;
          break;
        }
      }
      // At exit the process ends its children's chances anyway.
      if (std::chrono::steady_clock::now() >= end || stop.Done()) break;
      {
        std::lock_guard lock(tracked->mu_);
        ++tracked->diag_.RetryKillCalls;
      }
      tracked->Kill();
    }
    if (!waited && !stop.Done()) {
      RunDiagnostics d = tracked->Diagnostics();
      log::Warn("proc: command cleanup retry window ended", {{"source", d.Source},
                                                             {"shell_kind", d.ShellKind},
                                                             {"shell_path", d.ShellPath},
                                                             {"command_preview", d.CommandPreview},
                                                             {"root_pid", d.RootPID},
                                                             {"kill_calls", d.KillCalls},
                                                             {"retry_kill_calls", d.RetryKillCalls}});
    }
    tracked->StopTracking();
  }

  static Error waitForTrackedCommand(const Context& ctx, const std::shared_ptr<TrackedCommand>& tracked, Duration grace,
                                     Duration interval, Duration window) {
    auto slot = std::make_shared<WaitSlot>();
    std::shared_ptr<platform::Command> cmd = tracked->cmd_;
    // The wait ends with the process, which a caller that gives up leaves
    // to the kill retries below: the shared executor owns both.
    Executor::Shared().Go([cmd, slot](const Context&) {
      Error err = cmd->Wait();
      std::lock_guard lock(slot->mu);
      slot->err = std::move(err);
      slot->done = true;
      slot->cv.notify_all();
    });
    uint64_t id = ctx.OnDone([slot] {
      std::lock_guard lock(slot->mu);
      slot->cancelled = true;
      slot->cv.notify_all();
    });
    {
      std::unique_lock lock(slot->mu);
      slot->cv.wait(lock, [&] { return slot->done || slot->cancelled; });
      if (slot->done) {
        Error err = slot->err;
        lock.unlock();
        ctx.RemoveOnDone(id);
        // The command's own watch of ctx may kill it before this wait hears
        // of the cancellation: its tree is still killed and the end is still
        // the cancellation's.
        if (ctx.Done()) {
          tracked->Kill();
          tracked->StopTracking();
          return CanceledWaitError{ctx.Cause(), err}.ToError();
        }
        tracked->StopTracking();
        return err;
      }
    }
    ctx.RemoveOnDone(id);
    tracked->Kill();
    {
      std::unique_lock lock(slot->mu);
      if (slot->cv.wait_for(lock, grace, [&] { return slot->done; })) {
        Error waitErr = slot->err;
        lock.unlock();
        tracked->StopTracking();
        return CanceledWaitError{ctx.Cause(), waitErr}.ToError();
      }
    }
    RunDiagnostics d;
    {
      std::lock_guard lock(tracked->mu_);
      tracked->diag_.CancelWaitGraceExpired = true;
      tracked->diag_.CancelRetryWindowMillis = std::chrono::duration_cast<std::chrono::milliseconds>(window).count();
      d = tracked->diag_;
    }
    warnStillBlocked(d);
    Executor::Shared().Go([tracked, slot, interval, window](const Context& stop) {
      retryKillUntilWait(tracked, slot, interval, window, stop);
    });
    return ctx.Cause();
  }
};

std::pair<std::shared_ptr<TrackedCommand>, Error> RunCommand(const Context& ctx, std::shared_ptr<platform::Command> cmd,
                                                             RunOptions options) {
  Duration grace = options.CancelGrace > Duration::zero() ? options.CancelGrace : Duration(1s);
  Duration interval = options.RetryInterval > Duration::zero() ? options.RetryInterval : Duration(500ms);
  Duration window = options.RetryWindow > Duration::zero() ? options.RetryWindow : Duration(5s);
  // A command run to completion ends with this program, however it ends,
  // and so does everything it starts.
  cmd->DieWithParent = true;
  cmd->Supervised = true;
  if (!options.Track) {
    HideWindow(*cmd);
    SetCancelKillsTree(cmd);
    // A confined run ends as a whole with its parent, except when the
    // parent dies while the sandbox is still being set up: its inner half
    // then waits for its outer half for ever. In a group of its own,
    // recorded before it runs, the next start ends what is left of it.
    std::optional<GroupRecord> record;
    auto group = StartTracked(*cmd, [&](JobHandle job) {
      if (!options.Owner.empty()) record.emplace(job, cmd->StartTime(), options.Owner, options.CommandPreview);
    });
    if (!group) return {nullptr, group.error()};
    Error err = cmd->Wait();
    record.reset();
    // Closed, not ended: what the command left running on purpose stays.
    if (*group != 0) (void)platform::CloseJob(*group);
    return {nullptr, err};
  }
  auto tracked = std::make_shared<TrackedCommand>(cmd);
  tracked->diag_.Source = options.Source;
  tracked->diag_.ShellKind = options.ShellKind;
  tracked->diag_.ShellPath = options.ShellPath;
  tracked->diag_.CommandPreview = options.CommandPreview;
  HideWindow(*cmd);
  std::weak_ptr<TrackedCommand> weak = tracked;
  cmd->Cancel = [weak]() -> Error {
    if (auto t = weak.lock()) t->Kill();
    return kCanceled;
  };
  // Recorded before it runs: a kill of this program at any moment after
  // leaves nothing of it unrecorded.
  auto job = StartTracked(*cmd, [&](JobHandle started) {
    if (!options.Owner.empty()) {
      tracked->record_ =
          std::make_unique<GroupRecord>(started, cmd->StartTime(), options.Owner, options.CommandPreview);
    }
  });
  if (!job) return {tracked, job.error()};
  tracked->setStarted(*job);
  tracked->setTree(TrackTree(*cmd));
  return {tracked, RunInternals::waitForTrackedCommand(ctx, tracked, grace, interval, window)};
}

}  // namespace qm::proc
