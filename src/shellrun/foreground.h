// Runs one child from a ready argument list under an optional deadline,
// collects what it prints into a bounded text, streams the beginning of it
// live, and says how the run ended. Choosing the shell and building the
// command line is the callers' job.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "proc/run.h"
#include "sandbox/shell.h"
#include "tool/tool.h"

namespace qm::shellrun {

using RunFunc = std::function<std::pair<std::shared_ptr<proc::TrackedCommand>, Error>(
    const Context&, std::shared_ptr<platform::Command>, proc::RunOptions)>;

struct ForegroundRequest {
  std::vector<std::string> Argv;
  std::string Dir;
  std::vector<std::string> Env;  // the child's whole environment; empty: this process's
  Duration Timeout{0};           // <= 0: none
  Duration WaitDelay{0};         // <= 0: 5 s
  std::string CommandPreview;
  std::string ShellKind;
  std::string ShellPath;
  std::string Source;  // "": "shellrun"
  std::string Owner;   // whom the run belongs to (a session), see proc::RunOptions
  bool Track = false;
  // Processes the command leaves behind may hold the output open.
  bool PreserveBackground = false;
  std::function<void(std::string_view)> OnProgress;
  // Output lines that contain it never reach OnProgress.
  std::string SuppressProgress;
  RunFunc Run;  // default proc::RunCommand
};

struct ForegroundResult {
  std::string Output;
  std::string OutputTail;  // the last 16 KiB; empty when completed
  std::optional<int> ExitCode;
  bool Started = false;
  std::string State;         // "completed", "timed_out", "cancelled", "failed"
  std::string FailurePhase;  // "", "timeout", "cancellation", "execution", "launch"
  Error Err;
  std::shared_ptr<proc::TrackedCommand> Tracker;
  std::shared_ptr<platform::Command> Cmd;
};

ForegroundResult RunForeground(const Context& ctx, ForegroundRequest req);

// The shell record for the user interface and the evidence layer.
tool::ShellExecution DescriptorFromShell(sandbox::ShellKind kind, std::string_view path);

// "text of the time-out cause".
extern const Error ErrForegroundTimeout;

}  // namespace qm::shellrun
