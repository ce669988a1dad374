// The record of one shell run: the shell tool fills it, the transcript keeps
// it and tool events carry it (without its pipeline statuses).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace qm::tool {

// Facts of one shell run.
struct ShellExecution {
  std::string Kind = "shell";   // "kind"
  std::string Shell;            // "shell"
  std::string ShellVersion;     // "shellVersion"
  std::string Platform;         // "platform": the system a local shell runs on
  bool SupportsAndAnd = false;  // "supportsAndAnd", always written
  // "running", "background_started", "completed", "cancelled", "timed_out", "failed", "not_run".
  std::string State;  // "state"
  // "preflight", "authorization", "launch", "dependency", "cancellation", "timeout", "execution".
  std::string FailurePhase;         // "failurePhase"
  std::optional<int64_t> ExitCode;  // "exitCode", omitted when absent
  std::string OutputTail;           // "outputTail"
  // "none", "not_started", "unknown", "may_be_partial", "may_have_completed".
  std::string MutationRisk;  // "mutationRisk"
  // "not_verification", "not_run", "passed", "failed", "inconclusive".
  std::string Verification;         // "verification"
  std::vector<int64_t> PipeStatus;  // "pipeStatus": exit status of each stage
  int64_t DurationMs = 0;           // "durationMs", omitted when zero

  bool operator==(const ShellExecution&) const = default;
};

// The tool's form writes "kind" always and the pipeline statuses; the event
// form leaves an empty kind out and the statuses too.
enum class ShellExecutionForm { kTool, kEvent };

void WriteJSON(json::Writer& w, const ShellExecution& x, ShellExecutionForm form = ShellExecutionForm::kTool);
std::string ToJSON(const ShellExecution& x, ShellExecutionForm form = ShellExecutionForm::kTool);

}  // namespace qm::tool
