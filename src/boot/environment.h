// The environment section of a runtime's system prompt: the developer tools
// the version probes found, the shell and the workspace's version control.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "environment/probes.h"
#include "sandbox/shell.h"

namespace qm::control {
class Controller;
}

namespace qm::boot {

// The host as "<os>/<arch>" ("linux/amd64"), from the platform layer.
std::string hostPlatform();

// The shell as the section names it: the configured path when one is set,
// else "powershell" or "bash".
std::string environmentShellLabel(const config::Config& cfg, const sandbox::Shell& shell);

// Empty when `[environment] enabled = false`. Probes run with the configured
// tool paths, never a program inside the workspace, cached under the cache root.
std::string environmentSection(const Context& ctx, const config::Config& cfg, std::string_view root,
                               const sandbox::Shell& shell, std::string_view platform);

// The section a runtime starts with, composed from what is known without
// starting a program; pending when probes are still to run.
struct environmentAssembly {
  std::string section;
  bool pending = false;
  environment::ProbeOptions options;
  std::map<std::string, std::string> overrides;
  std::string platform, shell, vcs;
};
environmentAssembly knownEnvironment(const config::Config& cfg, std::string_view root, const sandbox::Shell& shell,
                                     std::string_view platform);

// When a runtime's probes may start: once its first model request has been
// written (the controller's notice calls requestWritten), so that a first
// turn never races their program starts, and never later than a short delay
// (a user still typing finds the section complete).
struct probeStart {
  Context ctx;      // the probes' own: stop ends it
  CancelFunc stop;  //
  Context written;  // ends once a request was written, or the probes stopped
  CancelFunc requestWritten;
};
probeStart newProbeStart();

// Runs a pending assembly's probes on a task of their own and hands the
// complete section to the controller; no build or request waits for them.
// The function returned cancels the probes and waits for their task.
std::function<void()> completeEnvironmentLater(const environmentAssembly& env,
                                               const std::shared_ptr<control::Controller>& controller,
                                               probeStart start);

}  // namespace qm::boot
