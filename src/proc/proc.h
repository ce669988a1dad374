// Starting and stopping child processes as whole trees: hidden windows, low
// priority, suspended starts inside a kill-on-close job, and tree kills.
// Every operation is stateless and safe to repeat on ended processes.
#pragma once

#include <functional>

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "platform/process.h"

namespace qm::proc {

using platform::Command;
using platform::JobHandle;

// Marks the command to start without a console window.
void HideWindow(Command& cmd);
// ORs the below-normal priority class into the creation flags.
void LowPriority(Command& cmd);

// Starts cmd suspended inside a new kill-on-close job and resumes it. A job
// that cannot be made gives handle 0 and a running process, not an error. A
// failed resume terminates and reaps the process and returns its error.
// before_run sees the job while the program still waits to run (to record
// it where a later start finds it, before the program can leave anything).
Result<JobHandle> StartTracked(Command& cmd, const std::function<void(JobHandle)>& before_run = {});

// Kills the command's process and all its descendants, then the process
// itself. Nothing for a command that is absent or never started.
void KillTree(Command* cmd);
// With a job: FinishTracked(job) and then kills the process; with 0: KillTree.
void KillTracked(Command* cmd, JobHandle job);
// Kills every process of the job and closes the handle; nothing for 0.
void FinishTracked(JobHandle job);
// The command's cancel action becomes KillTree followed by the context's error.
void SetCancelKillsTree(const std::shared_ptr<Command>& cmd);

}  // namespace qm::proc
