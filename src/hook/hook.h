// User hooks: the thirteen lifecycle events, one configured hook, the hooks
// of every source resolved into one ordered list, the tool matcher and the
// save of one scope's settings file.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::hook {

using Event = std::string;
using Scope = std::string;

inline constexpr std::string_view kPreToolUse = "PreToolUse";
inline constexpr std::string_view kPostToolUse = "PostToolUse";
inline constexpr std::string_view kPostToolUseFailure = "PostToolUseFailure";
inline constexpr std::string_view kPermissionRequest = "PermissionRequest";
inline constexpr std::string_view kUserPromptSubmit = "UserPromptSubmit";
inline constexpr std::string_view kStop = "Stop";
inline constexpr std::string_view kStopFailure = "StopFailure";
inline constexpr std::string_view kPostLLMCall = "PostLLMCall";
inline constexpr std::string_view kSessionStart = "SessionStart";
inline constexpr std::string_view kSessionEnd = "SessionEnd";
inline constexpr std::string_view kSubagentStop = "SubagentStop";
inline constexpr std::string_view kNotification = "Notification";
inline constexpr std::string_view kPreCompact = "PreCompact";

inline constexpr std::string_view kScopeProject = "project";
inline constexpr std::string_view kScopePlugin = "plugin";
inline constexpr std::string_view kScopeGlobal = "global";

// The thirteen events in their fixed order (the load order within one file).
const std::vector<std::string_view>& KnownEvents();
bool IsKnownEvent(std::string_view event);
inline bool validEvent(std::string_view event) { return IsKnownEvent(event); }
bool UsesToolMatcher(std::string_view event);
bool IsBlocking(std::string_view event);
std::chrono::milliseconds defaultTimeout(std::string_view event);

struct HookConfig {
  // Read from and written to settings files.
  std::string Match;
  std::string Command;
  std::string ContextFile;
  std::string Description;
  int64_t Timeout = 0;  // milliseconds; 0 or less: the event's default
  std::string Cwd;
  std::map<std::string, std::string> Env;
  // Filled only for plugin hooks.
  std::optional<std::vector<std::string>> Argv;
  std::string ExecutionMode;  // "", "exec" or "shell"
  std::string Shell;
  bool Async = false;
  std::string PayloadFormat;  // "" or "claude"
  bool operator==(const HookConfig&) const = default;
};

struct Settings {
  std::map<Event, std::vector<HookConfig>> Hooks;
};

struct ResolvedHook : HookConfig {
  std::string Event;
  std::string Scope;
  std::string Source;  // the settings file or the plugin manifest
  std::chrono::milliseconds timeout() const;
};

struct LoadOptions {
  std::string ProjectRoot{};
  std::string UserHome{};
  std::string HomeRoot{};
  // Where the trust record of project hooks lives; empty: the state root.
  std::string StateRoot{};
};

// What loading found besides the hooks that may run: project hooks that the
// user has not trusted for this workspace (they do not run).
struct LoadResult {
  std::vector<ResolvedHook> Hooks;
  std::vector<ResolvedHook> Untrusted;
  std::string UntrustedSource;  // the file they came from
};

// Project, then plugin, then global hooks; never fails. Project hooks (and a
// legacy global file inside the workspace) only when trusted.
LoadResult LoadAll(const LoadOptions& opts);
std::vector<ResolvedHook> Load(const LoadOptions& opts);

// The project file parses and some known event has a non-blank command.
bool ProjectDefinesHooks(std::string_view workspaceRoot);
std::string ProjectSettingsPath(std::string_view workspaceRoot);
std::string GlobalSettingsPath(std::string_view userHome = {});
std::string SettingsPath(std::string_view scope, std::string_view workspaceRoot);

// Rewrites the "hooks" key of the scope's settings file.
Result<> Save(std::string_view scope, std::string_view workspaceRoot,
              const std::map<Event, std::vector<HookConfig>>& hooks);

bool MatchesTool(std::string_view toolName, const ResolvedHook& hook);

// Internals shared with the inspection.
std::string quillmotHomeForOptions(const LoadOptions& opts);
std::string legacyGlobalSettingsPath(const LoadOptions& opts);
// The settings file's hooks, each event's entries in file order, every event
// name as written; an error when the file does not have the settings shape.
Result<std::vector<std::pair<Event, std::vector<HookConfig>>>> decodeSettings(std::string_view data);
// Hooks of the packages installed under home, completed as loading does.
std::vector<ResolvedHook> pluginHooks(std::string_view home, std::string_view workspaceRoot, bool knownOnly);

}  // namespace qm::hook
