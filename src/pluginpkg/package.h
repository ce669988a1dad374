// A plugin package folder and its manifest: the native quillmot-plugin.json,
// a Codex or a Claude Code manifest. What the package contributes (skill,
// agent and command folders, hooks, MCP servers, an extension runtime) and
// the compatibility report of what could not be mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "extension/capability.h"
#include "path/style.h"

namespace qm::pluginpkg {

inline constexpr std::string_view kManifestFileName = "quillmot-plugin.json";
inline constexpr std::string_view kCodexManifest = ".codex-plugin/plugin.json";
inline constexpr std::string_view kClaudeManifest = ".claude-plugin/plugin.json";
inline constexpr std::string_view PluginAPIVersionV2 = "quillmot.dev/plugin/v2";

// Manifests and their side files are outside input: larger ones are refused,
// and so is JSON nested deeper than a manifest ever needs.
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
inline constexpr size_t kMaxManifestDepth = 64;
// A skill, agent or command file of a package; larger ones are skipped.
inline constexpr size_t kMaxPackageFileBytes = 2 << 20;

// "missing apiVersion": a native manifest of an older form.
extern const Error ErrMissingAPIVersion;

struct MCPServer {
  std::string Type;
  std::string Command;
  std::optional<std::vector<std::string>> Args;
  std::optional<std::map<std::string, std::string>> Env;
  std::string URL;
  std::optional<std::map<std::string, std::string>> Headers;
  std::optional<bool> AutoStart;
  std::string Tier;
  std::string DisplayName;
  std::string Description;
  bool Imported = false;
  bool operator==(const MCPServer&) const = default;
};

// One hook of one event of a manifest. ArgsSet: the object carried "args"
// (even empty), which makes it an exec-form hook.
struct Hook {
  std::string Match;
  std::string Command;
  std::vector<std::string> Args;
  bool ArgsSet = false;
  std::string ContextFile;
  bool ShellCommand = false;
  std::string Shell;
  bool Async = false;
  std::string PayloadFormat;
  std::string Description;
  int64_t Timeout = 0;  // milliseconds
  std::string Cwd;
  std::optional<std::map<std::string, std::string>> Env;
  bool operator==(const Hook&) const = default;
};

// The sidecar process a package declares.
struct RuntimeSpec {
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  bool Required = false;
  int64_t Priority = 0;
  std::vector<std::string> Intercepts;
  std::vector<std::string> Replaces;
  std::vector<std::string> Capabilities;
  int64_t TimeoutMillis = 0;
  bool operator==(const RuntimeSpec&) const = default;
};

// One element of "requires" or "provides", every text trimmed.
struct CapabilityRef {
  std::string Namespace;
  std::string Kind;
  std::string ID;
  std::string Version;
  std::string VersionRange;
  std::string SchemaHash;
  bool Optional = false;

  std::string Key() const;  // "namespace/kind/id"
  extension::Capability ToCapability() const;
  extension::Requirement ToRequirement() const;
  bool operator==(const CapabilityRef&) const = default;
};

using HookMap = std::map<std::string, std::vector<Hook>>;

struct Manifest {
  std::string APIVersion;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Homepage;
  std::string Repository;
  std::vector<std::string> Skills;  // portable relative paths, ascending
  std::vector<std::string> Agents;
  std::vector<std::string> Commands;
  HookMap Hooks;  // event name as written (trimmed)
  std::map<std::string, MCPServer> MCPServers;
  std::vector<std::string> Prompts;
  std::vector<std::string> Themes;
  std::optional<RuntimeSpec> Runtime;
  std::vector<CapabilityRef> Requires;
  std::vector<CapabilityRef> Provides;
};

struct CompatibilityIssue {
  std::string Capability;  // "hooks" or "mcp"
  std::string Path;        // the side file, relative to the root
  std::string Reason;
  bool operator==(const CompatibilityIssue&) const = default;
};

struct Compatibility {
  std::string Status;               // "full", "partial" or "none"
  std::vector<std::string> Mapped;  // "skills", "commands", "agents", "hooks", "mcp"
  std::vector<CompatibilityIssue> Skipped;
};

struct SkillRef;
struct AgentRef;
struct Inventory;
struct CapabilitySummary;

struct Package {
  std::string Root;          // the folder as given, cleaned lexically
  std::string ManifestKind;  // "quillmot", "codex" or "claude"
  pluginpkg::Manifest Manifest;
  pluginpkg::Compatibility Compatibility;

  // Each listed folder joined to Root in the host's separators; sorted.
  std::vector<std::string> SkillRoots() const;
  std::vector<std::string> AgentRoots() const;
  std::vector<std::string> CommandRoots() const;
  std::vector<std::string> PromptRoots() const;

  std::vector<extension::Requirement> Requires() const;
  std::vector<extension::Capability> ProvidesCapabilities() const;

  // What the folders hold, read afresh on every call (inventory.h).
  struct Counts {
    int Skills = 0;
    int Commands = 0;
    int Hooks = 0;
    int MCPServers = 0;
  };
  Counts CapabilityCounts() const;
  int AgentCount() const;
  int PromptCount() const;
  int ThemeCount() const;
  pluginpkg::CapabilitySummary CapabilitySummary() const;
  pluginpkg::Inventory Inventory() const;
};

// The manifest file of a package by its kind.
std::string ManifestPath(const Package& pkg);

// Empty, "auto", "bash", "powershell", "pwsh" or "cmd" (trimmed, any case).
bool validHookShell(std::string_view shell);

struct ParsedPackage {
  Package package;
  std::vector<std::string> warnings;
};

// Reads the folder's native manifest, else its Codex manifest, else its Claude
// manifest. A broken manifest is returned at once; no other layout is tried.
Result<ParsedPackage> ParseDir(std::string_view dir);
// The native manifest only. A missing manifest is the read error unchanged
// (IsNotExist holds).
Result<ParsedPackage> parseNative(std::string_view manifestPath, std::string_view root);

// Trimmed, backslashes as "/", cleaned; "." for blank; refuses absolute
// paths (drives, network and rooted paths), paths that leave the root and
// elements that name a reserved device.
Result<std::string> cleanPortableRelativePath(std::string_view path);

// A path element that names a Windows device (NUL, COM1, "aux.txt"...), any case.
bool reservedDeviceName(std::string_view element);

// A command that begins with "${QUILLMOT_PLUGIN_ROOT}" joined to root in the
// host's separators; any other command unchanged.
std::string ExpandRuntimeCommand(std::string_view command, std::string_view root);
// The same under the given path rules: Windows turns the rest's slashes into backslashes.
std::string ExpandRuntimeCommand(std::string_view command, std::string_view root, path::PathStyle style);

}  // namespace qm::pluginpkg
