/*
 * Merges what installed plugin packages contribute into a loaded configuration.
 * mergeInstalledPluginPackages loads the packages from the home folder, sorts them, adds their
 * folders to the skill paths and turns their manifest servers into plugin entries, with path
 * variables expanded for the host's path style. Ownership is kept in maps on Config: folders are
 * keyed by canonical path, servers by name. Entries already in the configuration take precedence,
 * so the merge has to run after they are in place.
 */
#include "config/plugin_contrib.h"

#include <algorithm>

#include "config/skill_path.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "path/path.h"
#include "platform/host.h"
#include "pluginpkg/installed.h"
#include "text/strings.h"

namespace qm::config {
namespace {

StringMap pluginPackageEnv(std::string_view root, std::string_view workspace,
                           const std::optional<std::map<std::string, std::string>>& env,
                           const pluginpkg::InstalledPlugin& installed, path::PathStyle style) {
  StringMap out;
  if (env) {
    for (const auto& [k, v] : *env) out[k] = pluginPackageWorkspaceValue(root, workspace, v, style);
  }
  // The fixed variables are written after the manifest's own, so a manifest that sets
  // QUILLMOT_PLUGIN_ROOT to "fake" still ends up with the real root. The version is set only when
  // known; otherwise a manifest value under that name stays.
  out["QUILLMOT_PLUGIN_ROOT"] = std::string(root);
  out["QUILLMOT_PLUGIN_NAME"] = installed.Name;
  out["CLAUDE_PLUGIN_ROOT"] = std::string(root);
  out["CLAUDE_PROJECT_DIR"] = std::string(workspace);
  out["QUILLMOT_WORKSPACE_ROOT"] = std::string(workspace);
  if (!installed.Version.empty()) out["QUILLMOT_PLUGIN_VERSION"] = installed.Version;
  return out;
}

// Keeps owners in the order they were first added and lists a package once, even if it names the
// same folder twice.
void addOwner(std::map<std::string, std::vector<std::string>>& owners, const std::string& key,
              std::string_view package) {
  std::vector<std::string>& list = owners[key];
  if (std::find(list.begin(), list.end(), package) == list.end()) list.emplace_back(package);
}

}  // namespace

std::string expandPluginPathVar(std::string_view text, std::string_view variable, std::string_view value,
                                path::PathStyle style) {
  const size_t first = text.find(variable);
  // Text without the variable is returned untouched, slashes included, so plain/path keeps its
  // slash on Windows. An empty variable must stop here too: it would match at every position, and
  // the loop would never get past a "$".
  if (variable.empty() || first == std::string_view::npos) return std::string(text);
  std::string out(text.substr(0, first));
  size_t pos = first;
  while (pos != std::string_view::npos) {
    out += value;
    const size_t after = pos + variable.size();
    // Only the stretch from the variable to the next "$" is treated as a path. With root C:\p on
    // Windows, "--root=$CLAUDE_PLUGIN_ROOT/x $HOME/y" becomes "--root=" plus "C:\p" plus "\x ",
    // and "$HOME/y" keeps its slash.
    const size_t dollar = text.find('$', after);
    out += path::FromSlash(
        text.substr(after, dollar == std::string_view::npos ? std::string_view::npos : dollar - after), style);
    if (dollar == std::string_view::npos) break;
    // The search restarts at the "$" itself, not after it, because the next occurrence may begin
    // right there. Text skipped on the way is copied unchanged.
    pos = text.find(variable, dollar);
    out += text.substr(dollar, pos == std::string_view::npos ? std::string_view::npos : pos - dollar);
  }
  return out;
}

// The two spellings need separate passes: in the braced one a "{" follows the "$", so the unbraced
// name does not match inside it.
std::string pluginPackageValue(std::string_view root, std::string_view text, path::PathStyle style) {
  std::string v = expandPluginPathVar(text, "${CLAUDE_PLUGIN_ROOT}", root, style);
  return expandPluginPathVar(v, "$CLAUDE_PLUGIN_ROOT", root, style);
}

std::string pluginPackageWorkspaceValue(std::string_view root, std::string_view workspace, std::string_view text,
                                        path::PathStyle style) {
  std::string v = pluginPackageValue(root, text, style);
  v = expandPluginPathVar(v, "${CLAUDE_PROJECT_DIR}", workspace, style);
  return expandPluginPathVar(v, "$CLAUDE_PROJECT_DIR", workspace, style);
}

std::string pluginPackageCommand(std::string_view root, std::string_view workspace, std::string_view command,
                                 path::PathStyle style) {
  std::string c(text::TrimSpace(pluginPackageWorkspaceValue(root, workspace, command, style)));
  // An empty command, as from a server that gives only a URL, stays empty instead of being joined
  // to the root. Expansion comes before the absolute check, so a command starting with the root
  // variable is not joined to the root a second time.
  if (c.empty() || path::IsAbs(c, style)) return c;
  // A relative command, a bare program name included, runs from inside the package.
  return path::Join({root, path::FromSlash(c, style)}, style);
}

PluginEntry pluginPackageEntry(const pluginpkg::InstalledPackage& pkg, std::string_view name,
                               const pluginpkg::MCPServer& s, std::string_view workspace) {
  const path::PathStyle style = platform::HostPathStyle();
  const std::string& root = pkg.Package.Root;
  PluginEntry e;
  e.Name = std::string(name);
  e.Type = s.Type;
  e.Command = pluginPackageCommand(root, workspace, s.Command, style);
  if (s.Args) {
    for (const std::string& a : *s.Args) e.Args.push_back(pluginPackageWorkspaceValue(root, workspace, a, style));
  }
  // Set even when the manifest has no environment of its own, so the server still learns its
  // package root and workspace.
  e.Env = pluginPackageEnv(root, workspace, s.Env, pkg.Installed, style);
  e.URL = pluginPackageWorkspaceValue(root, workspace, text::TrimSpace(s.URL), style);
  if (s.Headers) {
    for (const auto& [k, v] : *s.Headers) e.Headers[k] = pluginPackageWorkspaceValue(root, workspace, v, style);
  }
  e.AutoStart = s.AutoStart;
  e.Source.value = std::string(MCPConfigSource::PluginPackage);
  return e;
}

// Both sides are compared in canonical form, so a symlink to a listed folder counts as already
// present.
bool stringSliceContainsPath(const std::vector<std::string>& list, std::string_view p) {
  const std::string want = CanonicalSkillPath(p);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return CanonicalSkillPath(e) == want; });
}

// The folder is added in the spelling given, but its owner is recorded under the canonical path.
// That happens even when the folder was already listed, so a user's own entry for it still leads
// to the package. Agent folders are recorded in both owner maps.
void addPluginSkillRoot(Config& c, std::string_view folder, std::string_view package, bool agent) {
  if (!stringSliceContainsPath(c.Skills.Paths, folder)) c.Skills.Paths.emplace_back(folder);
  const std::string key = CanonicalSkillPath(folder);
  addOwner(c.pluginPackageSkillOwners, key, package);
  if (agent) addOwner(c.pluginPackageAgentOwners, key, package);
}

void mergeInstalledPluginPackages(Config* c, std::string_view workspace) {
  if (!c) return;
  const std::string home = storageRootDir("home");
  if (home.empty()) return;
  pluginpkg::LoadedPackages loaded = pluginpkg::LoadInstalled(home);
  // Broken packages and automatic migrations are the user's to see.
  for (std::string& w : loaded.warnings) c->loadWarnings.push_back(std::move(w));
  // The order decides who wins a contested server name, so it must not depend on the load order.
  // With a-pkg and b-pkg both offering "shared", a-pkg gets it. Packages of equal name keep their
  // loaded order.
  std::stable_sort(loaded.packages.begin(), loaded.packages.end(),
                   [](const auto& a, const auto& b) { return a.Installed.Name < b.Installed.Name; });
  for (const pluginpkg::InstalledPackage& pkg : loaded.packages) {
    const std::string& owner = pkg.Installed.Name;
    for (const std::string& f : pkg.Package.SkillRoots()) addPluginSkillRoot(*c, f, owner, false);
    for (const std::string& f : pkg.Package.AgentRoots()) addPluginSkillRoot(*c, f, owner, true);
    for (const auto& [name, server] : pkg.Package.Manifest.MCPServers) {
      // Looks through configured entries and those added earlier in this loop alike, so the first
      // holder of a name keeps it.
      const bool taken =
          std::any_of(c->Plugins.begin(), c->Plugins.end(), [&](const PluginEntry& p) { return p.Name == name; });
      if (taken) continue;
      c->Plugins.push_back(pluginPackageEntry(pkg, name, server, workspace));
      // Recorded only for entries added here; a configured plugin that shares the name gets no
      // package owner.
      c->pluginPackageOwners[name] = owner;
    }
  }
}

// Loads the packages afresh and needs no merged Config. Load warnings are not passed on here; the
// merge is what reports them. An empty home gives an empty list.
std::vector<Root> pluginPackageCommandRoots() {
  const std::string home = storageRootDir("home");
  if (home.empty()) return {};
  std::vector<Root> out;
  for (const pluginpkg::InstalledPackage& pkg : pluginpkg::LoadInstalled(home).packages) {
    for (const std::string& f : pkg.Package.CommandRoots()) out.push_back(Root{f, pkg.Installed.Name});
  }
  return out;
}

std::map<std::string, std::vector<std::string>> Config::PluginPackageSkillOwners() const {
  return pluginPackageSkillOwners;
}

std::map<std::string, std::vector<std::string>> Config::PluginPackageAgentOwners() const {
  return pluginPackageAgentOwners;
}

std::optional<std::string> Config::PluginPackageOwner(std::string_view name) const {
  // The name is trimmed before the lookup, so " shared " finds "shared". A name no package
  // supplied gives nullopt.
  auto it = pluginPackageOwners.find(std::string(text::TrimSpace(name)));
  if (it == pluginPackageOwners.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::config
