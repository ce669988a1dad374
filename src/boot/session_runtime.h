// The long-lived resources of a runtime besides its agent and controller:
// the workspace write lease, the background-job manager and the session
// folder, and the executor's first session.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "event/sink.h"
#include "jobs/jobs.h"
#include "workspacelease/workspacelease.h"

namespace qm::boot {

struct sessionRuntime {
  workspacelease::OwnerPtr lease;
  jobs::ManagerPtr jobs;
  std::string dir;
};

// The stall threshold of background jobs: 900 s for a missing or negative
// setting, at most 86400 s, 0 for none.
Duration stalledWarningThreshold(const config::Config& cfg);

// sessionDir empty: the configuration's session folder.
Result<sessionRuntime> startSessionRuntime(const config::Config& cfg, std::string_view root, event::SinkPtr sink,
                                           std::string_view sessionDir);

// An empty session, or one holding only the system prompt.
agent::SessionPtr newObservedSession(std::string_view system_prompt);

}  // namespace qm::boot
