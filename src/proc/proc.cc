/*
 * Starts commands suspended, puts them in a job, and ends them by job, by process tree or singly.
 * The handle from StartTracked goes to FinishTracked or KillTracked, which close it; handle 0
 * means there is no job and sends KillTracked to the tree kill. Resuming, job creation and the
 * tree kill go through one shared table of functions that ScopedSeams swaps for a scope.
 */
#include "proc/proc.h"

#include <mutex>

#include "proc/proc_internal.h"
#include "text/printf.h"

namespace qm::proc {

namespace {

Seams defaultSeams() {
  Seams s;
  s.resumeProcess = [](platform::Command& cmd) { return platform::ResumeSuspended(cmd); };
  s.assignJob = [](platform::Command& cmd) { return platform::CreateJob(cmd); };
  s.taskkill = [](uint32_t pid, uint64_t created) { platform::KillProcessTree(pid, created); };
  s.processes = [] { return &platform::HostProcesses(); };
  return s;
}

// Collects errors instead of returning at the first, so a job that fails to terminate is still
// closed and the process is still killed and reaped.
Error terminateAndReapStartedProcess(Command& cmd, JobHandle job) {
  std::vector<Error> errs;
  if (job != 0) {
    if (Error e = platform::TerminateJob(job)) errs.push_back(text::GoErrorf("terminate job object: %w", e));
    if (Error e = platform::CloseJob(job)) errs.push_back(text::GoErrorf("close job object: %w", e));
  }
  if (!cmd.Started()) {
    errs.push_back(Error::New("started process is unavailable for termination"));
    return Error::Join(std::move(errs));
  }
  // Ending the job may already have ended the process, so finding it done is no error.
  if (Error e = cmd.Kill(); e && !Is(e, platform::ErrProcessDone)) {
    errs.push_back(text::GoErrorf("terminate suspended process: %w", e));
  }
  // A killed process makes Wait report an ExitError, which is the expected result here; other
  // failures mean it may not have been reaped.
  if (Error e = cmd.Wait(); e && !As<platform::ExitError>(e) && !Is(e, platform::ErrProcessDone)) {
    errs.push_back(text::GoErrorf("reap suspended process: %w", e));
  }
  if (!cmd.ExitState()) errs.push_back(Error::New("suspended process was not reaped"));
  return Error::Join(std::move(errs));
}

}  // namespace

Seams& CurrentSeams() {
  static Seams seams = defaultSeams();
  return seams;
}

// The whole table is saved before a member changes, and the destructor puts all of it back, so
// scopes must end in the reverse order of their creation.
ScopedSeams::ScopedSeams(Seams replacement) : saved_(CurrentSeams()) {
  Seams& cur = CurrentSeams();
  if (replacement.resumeProcess) cur.resumeProcess = std::move(replacement.resumeProcess);
  if (replacement.assignJob) cur.assignJob = std::move(replacement.assignJob);
  if (replacement.taskkill) cur.taskkill = std::move(replacement.taskkill);
  if (replacement.processes) cur.processes = std::move(replacement.processes);
}

ScopedSeams::~ScopedSeams() { CurrentSeams() = std::move(saved_); }

void HideWindow(Command& cmd) {
  cmd.AttrsCreated = true;
  cmd.HideWindowFlag = true;
  cmd.CreationFlags |= platform::kCreateNoWindow;
}

void LowPriority(Command& cmd) {
  cmd.AttrsCreated = true;
  cmd.CreationFlags |= platform::kBelowNormalPriorityClass;
}

// The job is assigned while the program is still suspended, so whatever it starts later is born
// inside the job. On success the caller owns the returned handle; on a failed resume the cleanup
// here has closed it.
Result<JobHandle> StartTracked(Command& cmd, const std::function<void(JobHandle)>& before_run) {
  cmd.AttrsCreated = true;
  cmd.CreationFlags |= platform::kCreateSuspended;
  QM_TRY(cmd.Start());
  const Seams& seams = CurrentSeams();
  JobHandle job = seams.assignJob(cmd);
  if (before_run) before_run(job);
  if (Error resume = seams.resumeProcess(cmd)) {
    Error err = text::GoErrorf("resume suspended process %d: %w", cmd.Pid(), resume);
    Error cleanup = terminateAndReapStartedProcess(cmd, job);
    return Fail(cleanup ? Error::Join({err, cleanup}) : err);
  }
  return job;
}

void KillTree(Command* cmd) {
  if (!cmd || !cmd->Started()) return;
  // The start time goes along with the id so that a later process reusing the id is spared.
  CurrentSeams().taskkill(static_cast<uint32_t>(cmd->Pid()), cmd->StartTime());
  (void)cmd->Kill();
}

void FinishTracked(JobHandle job) {
  if (job == 0) return;
  (void)platform::TerminateJob(job);
  (void)platform::CloseJob(job);
}

void KillTracked(Command* cmd, JobHandle job) {
  if (job == 0) {
    KillTree(cmd);
    return;
  }
  // This closes the handle, so the caller must not use it again.
  FinishTracked(job);
  if (cmd && cmd->Started()) (void)cmd->Kill();
}

void SetCancelKillsTree(const std::shared_ptr<Command>& cmd) {
  // The command stores this action itself; a shared pointer in it would be a cycle that keeps the
  // command alive for ever.
  std::weak_ptr<Command> weak = cmd;
  cmd->Cancel = [weak]() -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    KillTree(c.get());
    return c->Ctx().Err();
  };
}

}  // namespace qm::proc
