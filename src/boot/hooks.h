// The user's hooks of a runtime: loaded once (project hooks only when the
// user trusted them for this workspace), one runner behind the agent's tool
// hooks, the controller's session and permission hooks and the turn's
// prompt-submit and stop hooks.
#pragma once

#include <memory>
#include <string>

#include "agent/agent.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/sink.h"
#include "hook/hook.h"
#include "hook/runner.h"
#include "sandbox/shell.h"

namespace qm::boot {

struct runtimeHooks {
  std::shared_ptr<hook::Runner> runner;
  std::shared_ptr<agent::ToolHooks> tool;
  std::shared_ptr<control::HookRunner> controller;
};

// "hook_blocked", "hook_failed" or "hook_warned" for a notice's decision.
std::string hookNoticeCode(std::string_view decision);
event::Event hookNoticeEvent(const hook::Notice& n);

// The bash path goes to the spawner only when the resolved shell is bash.
// reused: the hooks a rebuild takes over instead of loading them again.
runtimeHooks newRuntimeHooks(const hook::LoadOptions& load, const sandbox::Shell& shell, event::SinkPtr notices,
                             const std::vector<hook::ResolvedHook>* reused = nullptr);

}  // namespace qm::boot
