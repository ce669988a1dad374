// The environment section of a runtime's system prompt: the developer tools
// the version probes found, the shell and the workspace's version control.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "sandbox/shell.h"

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

}  // namespace qm::boot
