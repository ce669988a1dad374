// How a hook's command, mode, shell and arguments become one process: the
// direct form, the raw cmd.exe line, a POSIX shell or PowerShell, and how
// Git Bash and the default hook shell are found. The builders are pure over
// the platform and the shell resolvers, so the Windows forms are tested here.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/hook.h"
#include "hook/protocol.h"
#include "sandbox/shell.h"

namespace qm::hook {

struct ProcessForm {
  std::string Program;
  std::vector<std::string> Args;
  // A raw cmd.exe line handed to process creation exactly as built.
  std::optional<std::string> CmdLine;
  bool operator==(const ProcessForm&) const = default;
};

// The shell lookups the builders need; the host's use the shell resolver.
struct ShellResolvers {
  // resolveWindowsHookBash: the bash to use for a configured path (may be empty).
  std::function<Result<std::string>(std::string_view bashPath)> bash;
  // cachedWindowsDefaultHookShell: kind and executable path.
  std::function<Result<sandbox::Shell>()> defaultShell;
  // The PowerShell for a preference ("pwsh" or "powershell"), or none.
  std::function<std::optional<std::string>(std::string_view prefer)> powerShell;
};
const ShellResolvers& HostShellResolvers();

SpawnInput normalizeWindowsHookSpawnInputForPlatform(std::string_view platform, SpawnInput in);

// The process for a spawn input; the error is the hook's spawn error.
Result<ProcessForm> buildProcessForm(std::string_view platform, const SpawnInput& in, std::string_view bashPath,
                                     const ShellResolvers& shells);

// The PowerShell argument list for a command (UTF-8 output, encoded script).
std::vector<std::string> powerShellArgs(std::string_view command);

Result<std::string> resolveWindowsHookBash(std::string_view bashPath);
Error missingWindowsHookBashError();

// The bash resolver's error when the platform is Windows and the hook needs Git Bash.
Error checkRuntimeForPlatform(std::string_view bashPath, std::string_view platform,
                              const std::function<Result<std::string>(std::string_view)>& resolveBash,
                              const HookConfig& config);

std::string decodeHookOutput(std::string_view bytes, bool truncated);

}  // namespace qm::hook
