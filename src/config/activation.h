// The per-user switches that turn MCP servers and skills on or off everywhere
// ("global") or for one workspace ("project"), kept in
// capability-activation.json of the home folder apart from the files that
// declare the servers. Nothing is cached: every query reads the file again,
// so a switch made by one pane or process is seen by the next query anywhere.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

using CapabilityKind = std::string;   // "mcp" or "skill"
using ActivationScope = std::string;  // "global" or "project"

inline constexpr std::string_view kCapabilityMCP = "mcp";
inline constexpr std::string_view kCapabilitySkill = "skill";
inline constexpr std::string_view kScopeGlobal = "global";
inline constexpr std::string_view kScopeProject = "project";

struct ActivationOverride {
  CapabilityKind Kind;
  ActivationScope Scope;
  std::string Key;     // a project key of the workspace; "" for a global row
  std::string Source;  // where an MCP server is declared; "" for skills
  std::string Owner;   // "plugin_package" for package servers
  std::string Name;
  bool Enabled = false;
  bool operator==(const ActivationOverride&) const = default;
};

struct ActivationFile {
  int64_t Version = 2;
  std::vector<ActivationOverride> Overrides;
};

ActivationOverride normalizeOverride(ActivationOverride row);
// Kind, scope, key, source, owner and name joined by NUL; Enabled is not part of it.
std::string overrideKey(const ActivationOverride& row);
// Normalised, blank names dropped, a later twin's values at the earlier position.
std::vector<ActivationOverride> compactOverrides(const std::vector<ActivationOverride>& rows);
// The workspace identity key, then "legacy:" + the workspace fingerprint.
std::vector<std::string> projectKeys(std::string_view workspace);

// One reading of the file for many skill lookups in one workspace.
struct SkillResolver {
  std::vector<ActivationOverride> overrides;
  std::vector<std::string> keys;

  bool Enabled(std::string_view name, bool fallback) const;
  // The found row's scope, or nothing ("global" not found).
  std::optional<ActivationScope> Scope(std::string_view name) const;
};

// One reading of the file for the switches of many MCP servers in one
// workspace (the settings page lists every configured server).
struct ServerResolver {
  std::vector<ActivationOverride> overrides;
  std::vector<std::string> keys;  // projectKeys of the workspace
  std::string identity;           // the workspace identity key a project row takes

  // The server's switch for the workspace, else whether it starts by itself.
  bool Enabled(const PluginEntry& entry) const;
  // Whether the workspace has a project switch of kind "mcp" for that name.
  bool HasProjectSwitch(std::string_view name) const;
};

struct SkillScope {
  ActivationScope scope{kScopeGlobal};
  bool found = false;
};

class ActivationStore {
 public:
  // An absent store: reads find no rows, writes do nothing and succeed.
  ActivationStore() = default;

  const std::string& Path() const { return path_; }

  Result<ActivationFile> Load() const;
  Result<> SetOverride(ActivationOverride row) const;
  Result<> ClearOverride(ActivationOverride row) const;
  // Project rows of the workspace (identity key first) beat the global row;
  // otherwise the fallback. A load failure is returned, not the fallback.
  Result<bool> Resolve(std::string_view workspace, bool fallback, ActivationOverride row) const;
  Result<std::vector<ActivationOverride>> ProjectOverrides(std::string_view workspace) const;

  // MCP servers. A server declared by the project can only be switched for it.
  ActivationOverride ServerOverrideFor(std::string_view workspace, std::string_view scope,
                                       const PluginEntry& entry) const;
  Result<bool> IsEnabled(std::string_view workspace, const PluginEntry& entry) const;
  Result<ServerResolver> ServerResolverFor(std::string_view workspace) const;
  Result<> SetServerEnabled(std::string_view workspace, std::string_view scope, const PluginEntry& entry,
                            bool enabled) const;
  Result<> ClearServer(std::string_view workspace, std::string_view scope, const PluginEntry& entry) const;
  Result<> ClearServerEverywhere(std::string_view workspace, const PluginEntry& entry) const;
  // The stored row of that identity, kept to restore a switch.
  Result<std::optional<ActivationOverride>> ServerOverride(std::string_view workspace, std::string_view scope,
                                                           const PluginEntry& entry) const;

  // Skills, by their name key; an invalid name is ignored.
  ActivationOverride SkillOverrideFor(std::string_view name, std::string_view workspace, std::string_view scope) const;
  Result<SkillResolver> SkillResolverFor(std::string_view workspace) const;
  // On a load failure the error; callers use their fallback.
  Result<bool> SkillEnabled(std::string_view name, std::string_view workspace, bool fallback) const;
  Result<> SetSkillEnabled(std::string_view name, std::string_view workspace, std::string_view scope,
                           bool enabled) const;
  Result<> ClearSkill(std::string_view name, std::string_view workspace, std::string_view scope) const;
  Result<SkillScope> SkillOverrideScope(std::string_view name, std::string_view workspace) const;

 private:
  friend ActivationStore NewActivationStore(std::string_view home);
  Result<ActivationFile> loadLocked() const;
  Result<> update(const ActivationOverride& row, bool remove) const;

  std::string path_;
  std::string legacyPath_;
  std::shared_ptr<std::mutex> mu_;
};

std::string ActivationPath(std::string_view home);
ActivationStore NewActivationStore(std::string_view home);
// The store of the home storage root.
ActivationStore DefaultActivationStore();

}  // namespace qm::config
