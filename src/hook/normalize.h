// Text work on hook commands before any process exists: the simple field
// splitter, repairs of commands quoted once too often (node eval scripts,
// PowerShell -File calls), the POSIX questions, plugin-root tokens and the
// completion of a plugin manifest entry into execution settings.
//
// Functions that take a platform follow the Windows rules for "windows"
// (backslash paths, drive letters) and the host's path rules otherwise.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hook/hook.h"
#include "pluginpkg/package.h"

namespace qm::hook {

inline constexpr std::string_view kPlatformWindows = "windows";
// "linux" on this build.
std::string_view HostPlatform();

struct SimpleFields {
  bool ok = false;
  std::vector<std::string> fields;
  std::vector<bool> escaped;                         // per field: held an escaped quote
  std::vector<std::pair<size_t, size_t>> quoteRuns;  // position and length in the trimmed text
};
SimpleFields parseSimpleHookCommandFields(std::string_view command);

struct NodeEval {
  std::string program;
  std::string flag;
  std::string script;
};
std::optional<NodeEval> escapedNodeEvalArgs(std::string_view command);
std::optional<NodeEval> repairableNodeEvalArgs(std::string_view command);
std::optional<NodeEval> directNodeEvalArgs(std::string_view command);
std::string renderNodeEvalCommand(const NodeEval& e);
// The program and its arguments of a repairable PowerShell -File call.
std::optional<std::vector<std::string>> repairablePowerShellFileArgs(std::string_view command);

std::string NormalizeCommand(std::string_view command);

bool isBarePOSIXShellWord(std::string_view word);
bool hasCommandStringFlag(const std::vector<std::string>& args);
bool requiresPOSIXShell(std::string_view command);
bool isPOSIXShellScriptFile(std::string_view path);
std::optional<std::string> windowsPOSIXScriptPath(std::string_view command, std::string_view base,
                                                  std::string_view platform = kPlatformWindows);
std::string bashSingleQuote(std::string_view text);
std::string expandPluginRoot(std::string_view text, std::string_view root);

struct ExecutionConfig {
  std::string Command;
  std::optional<std::vector<std::string>> Argv;
  std::string ExecutionMode;
  std::string Shell;
};
ExecutionConfig completePluginHookExecutionConfig(std::string_view pluginRoot, std::string_view platform,
                                                  std::string_view mode, const pluginpkg::Hook& entry);
ExecutionConfig pluginHookExecutionConfigForPlatform(std::string_view pluginRoot, std::string_view platform,
                                                     const pluginpkg::Hook& entry);

bool requiresWindowsBashForHook(const HookConfig& config, std::string_view platform = kPlatformWindows);

// "/" as "\" on Windows; unchanged elsewhere.
std::string nativeSeparators(std::string_view path, std::string_view platform);

}  // namespace qm::hook
