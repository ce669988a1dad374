/*
 * Turns each report of a wait for the workspace write lease into a notice event, with its text,
 * detail and code chosen by the outcome, and sends it to a sink.
 */
#include "boot/lease_notice.h"

#include "text/duration.h"
#include "text/printf.h"

namespace qm::boot {

namespace {

// Halves away from zero, as Go's Duration.Round does.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // The remainder takes the sign of d. With m = 100 ms, 1050 ms leaves 50, and 50 + 50 is not
  // below 100, so the result is 1050 + 100 - 50 = 1100 ms; -1050 ms gives -1100 ms.
  auto r = d % m;
  if (d < d.zero()) {
    r = -r;
    if (r + r < m) return d + r;
    return d - m + r;
  }
  if (r + r < m) return d - r;
  return d + m - r;
}

}  // namespace

event::Event workspaceLeaseNotice(const workspacelease::Wait& wait) {
  const std::string waited = text::FormatDuration(roundTo(wait.Elapsed, std::chrono::milliseconds(100)));
  event::Event e;
  e.Kind = event::Kind::kNotice;
  switch (wait.Outcome) {
    case workspacelease::WaitOutcome::WaitResumed:
      e.Text = "The workspace is free again; this session has continued.";
      e.Detail = text::Sprintf("waited %s for the workspace write lease", waited);
      e.Code = "workspace_lease_resumed";
      break;
    case workspacelease::WaitOutcome::WaitAbandoned:
      e.Text = "The wait for the workspace ended before this session's turn to write came.";
      e.Detail = text::Sprintf("waited %s; the turn was cancelled or timed out first", waited);
      e.Code = "workspace_lease_abandoned";
      break;
    // WaitBusy lands here, as would any outcome without a case of its own; the elapsed time is not
    // shown.
    default:
      e.Text =
          "Another session is writing to this workspace; this session will continue automatically when it is safe.";
      e.Detail = "workspace write lease is busy; read-only work remains concurrent";
      e.Code = "workspace_lease";
      break;
  }
  return e;
}

workspacelease::WaitNotice LeaseWaitNotice(event::SinkPtr sink) {
  // The returned function calls the sink without a check, so a null one is replaced here.
  if (!sink) sink = event::NopSink();
  return [sink](const workspacelease::Wait& w) { sink->Emit(workspaceLeaseNotice(w)); };
}

}  // namespace qm::boot
