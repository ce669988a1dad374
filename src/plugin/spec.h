// The launch record of one MCP server: what starting or reaching it takes,
// how long its start and calls may run, whether its launch is authorised and
// where its private state lives. A plain value, copied freely.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mcplaunch/mcplaunch.h"
#include "sandbox/sandbox.h"
#include "tool/tool.h"

namespace qm::plugin {

// How a stdio server runs: "host" (an ordinary child) or "confined"; any
// other value counts as "host".
using MCPProcessMode = std::string;
inline constexpr std::string_view kProcessModeHost = "host";
inline constexpr std::string_view kProcessModeConfined = "confined";

struct Spec {
  std::string Name;
  std::string Package;  // the plugin package that contributed the server
  std::string Type;     // empty: stdio
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  Duration DefaultStartupTimeout{0};
  Duration StartupTimeout{0};  // 0: not set
  Duration DefaultCallTimeout{0};
  Duration CallTimeout{0};
  std::optional<std::map<std::string, Duration>> ToolTimeouts;  // by the server's own tool name
  std::string Dir;
  std::string WorkspaceRoot;
  std::ostream* Stderr = nullptr;
  mcplaunch::ManagerPtr LaunchManager;
  std::string ConfigSource;
  // Set by launcher pinning: the arguments to launch with (pinned and
  // offline), the pinned ones without the offline flag, and the lock's
  // locator key, package and digest.
  std::vector<std::string> LaunchArgs;
  std::vector<std::string> LauncherIdentityArgs;
  std::string LauncherLocator;
  std::string LauncherResolvedVersion;
  std::string LauncherDigest;
  bool Authorized = false;
  // A server the workspace itself declares: it starts only after the user
  // approved exactly this launch for this workspace.
  bool RequireLaunchApproval = false;
  MCPProcessMode ProcessMode;
  // What a confined server may write, read and reach.
  sandbox::Spec Sandbox;
  std::string StateDir;
  std::string StripRawPrefix;
  bool LowPriority = false;

  std::string ResolvedProcessMode() const {
    return ProcessMode == kProcessModeConfined ? std::string(kProcessModeConfined) : std::string(kProcessModeHost);
  }
  // Its own time-out, else the runtime's default, else 30 s.
  Duration ResolvedStartupTimeout() const;
  bool ServerAuthorized() const { return Authorized; }
};

// The digest of what a launch runs: transport, program, arguments, folder,
// environment, URL and headers. An approval holds for this digest only, so
// a changed command needs approval again.
std::string LaunchIdentityDigest(const Spec& spec);

// The record with a stored approval applied: one that needs an approval and has it
// comes back Authorized. Reads the launch store; never fails.
Spec ResolveStoredAuthorization(const Context& ctx, Spec spec);

// "MCP server launch needs the user's approval": in the chain of a refused start.
extern const Error ErrLaunchApprovalRequired;

// Whether the server may start now: one that needs approval starts only
// with a stored grant of the user for exactly this launch.
Error authorizeSpecLaunch(const Context& ctx, bool interactive, const Spec& spec);

// The server name inside MCP tool names: runs of characters other than
// letters, digits, "_" and "-" become "_", "_" trimmed at both ends, an
// empty result "unnamed"; a changed name gets "_" and 6 hex digits of the
// FNV-1a hash of the original.
std::string normalizeName(std::string_view name);
// "mcp__" + normalised server + "__" + normalised tool.
std::string toolName(std::string_view server, std::string_view tool);
// The first six hex digits of the 32-bit FNV-1a hash of the bytes.
std::string shortNameHash(std::string_view name);
// A new list, stable-sorted by tool name in byte order.
std::vector<tool::ToolPtr> sortToolsByName(std::vector<tool::ToolPtr> tools);

// A package runner's launch (npx, uvx, bunx) and where its package argument is.
struct launcherLocator {
  std::string launcher;
  std::string locator;  // as written; may be empty
  size_t index = 0;
  std::string prefix;  // "--from=" when written inside that argument (uvx)
};
// Recognised when the command is one of the three runners.
std::optional<launcherLocator> launcherLocatorForSpec(const Spec& spec);
// The record launched as the lock says: the exact package, and with offline
// the runner told not to fetch.
Spec applyLauncherResolution(Spec spec, bool offline, const launcherLocator& loc, const mcplaunch::LauncherLock& lock);
// The record pinned to its stored launcher lock; unchanged when it carries
// one already, uses no runner or has no lock. A store that cannot be read fails.
Result<Spec> applyStoredLauncherLock(Spec spec);

// One tool of a server's schema cache.
struct CachedTool {
  std::string Name;
  std::string Description;
  std::string Schema;        // JSON text
  std::string OutputSchema;  // JSON text, may be empty
  bool ReadOnly = false;
  bool Destructive = false;
};

}  // namespace qm::plugin
