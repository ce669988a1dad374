/*
 * Turns the configuration into the resources a session runs on. The write lease comes first, and
 * its failure ends the start before a job manager exists. The sink serves both: the lease's wait
 * notice is made from it before it is moved into the manager.
 */
#include "boot/session_runtime.h"

#include "boot/lease_notice.h"
#include "config/well_known.h"
#include "store/lease.h"
#include "text/printf.h"

namespace qm::boot {

Duration stalledWarningThreshold(const config::Config& cfg) {
  return std::chrono::seconds(cfg.BackgroundJobStalledWarningSeconds());
}

Result<sessionRuntime> startSessionRuntime(const config::Config& cfg, std::string_view root, event::SinkPtr sink,
                                           std::string_view sessionDir) {
  auto lease = workspacelease::New(root, config::WorkspaceLeaseDir(), LeaseWaitNotice(sink));
  if (!lease) return Fail(text::GoErrorf("initialize workspace write lease: %w", lease.error()));
  std::vector<jobs::Option> options;
  // A threshold of zero adds no option at all, so the manager is not given a zero limit.
  if (Duration stall = stalledWarningThreshold(cfg); stall > Duration::zero()) {
    options.push_back(jobs::WithStalledWarningAfter(stall));
  }
  options.push_back(jobs::WithSessionOwnershipProbe(
      [](std::string_view transcript) { return store::SessionLeaseHeldByCurrentRuntime(transcript); }));
  sessionRuntime rt;
  rt.lease = std::move(*lease);
  rt.jobs = jobs::NewManager(std::move(sink), std::move(options));
  rt.dir = sessionDir.empty() ? config::SessionDir() : std::string(sessionDir);
  return rt;
}

agent::SessionPtr newObservedSession(std::string_view system_prompt) {
  auto s = std::make_shared<agent::Session>();
  // With an empty prompt the history starts with no message instead of a blank system one.
  if (!system_prompt.empty()) {
    provider::Message m;
    m.Role = "system";
    m.Content = std::string(system_prompt);
    s->Add(std::move(m));
  }
  return s;
}

}  // namespace qm::boot
