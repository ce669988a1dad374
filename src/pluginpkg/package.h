// A plugin package folder and its native manifest quillmot-plugin.json: the
// skill, agent and command folders and the MCP servers it contributes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::pluginpkg {

inline constexpr std::string_view kManifestFileName = "quillmot-plugin.json";
inline constexpr std::string_view PluginAPIVersionV2 = "quillmot.dev/plugin/v2";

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
  std::map<std::string, MCPServer> MCPServers;
  std::map<std::string, std::vector<Hook>> Hooks;  // event name as written (trimmed)
  std::vector<std::string> Prompts;
  std::vector<std::string> Themes;
};

struct Package {
  std::string Root;          // the folder as given, cleaned lexically
  std::string ManifestKind;  // "quillmot"
  pluginpkg::Manifest Manifest;

  // Each listed folder joined to Root in the host's separators; sorted.
  std::vector<std::string> SkillRoots() const;
  std::vector<std::string> AgentRoots() const;
  std::vector<std::string> CommandRoots() const;
};

// The manifest file of a package by its kind: .codex-plugin/plugin.json,
// .claude-plugin/plugin.json, else quillmot-plugin.json.
std::string ManifestPath(const Package& pkg);

// Empty, "auto", "bash", "powershell", "pwsh" or "cmd" (trimmed, any case).
bool validHookShell(std::string_view shell);

struct ParsedPackage {
  Package package;
  std::vector<std::string> warnings;
};

// Reads the folder's native manifest. A missing manifest is the read error
// unchanged (IsNotExist holds).
Result<ParsedPackage> ParseDir(std::string_view dir);
Result<ParsedPackage> parseNative(std::string_view manifestPath, std::string_view root);

// Trimmed, backslashes as "/", cleaned; "." for blank; refuses absolute
// paths and paths that leave the root.
Result<std::string> cleanPortableRelativePath(std::string_view path);

}  // namespace qm::pluginpkg
