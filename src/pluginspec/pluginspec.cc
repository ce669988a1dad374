/*
 * Turns configured MCP server entries into launch records. FromEntry is the centre: it copies the
 * expanded entry, decides from the source label whether the server may start unasked, then applies
 * the adjustments for known servers and last the isolation settings. That order matters, because
 * the adjustments match on the copied name, type, command and arguments, and the state folder is
 * built from the name. Nothing here keeps state between calls; all inputs arrive as parameters or
 * through Options.
 */
#include "pluginspec/pluginspec.h"

#include <filesystem>

#include "mcp/workspace_fingerprint.h"
#include "plugin/codegraph.h"
#include "plugin/startup_stats.h"
#include "text/strings.h"

namespace qm::pluginspec {

namespace {

using config::MCPConfigSource;

// Labels must match exactly, so "" and "User_Config" are both refused. The two project labels pass
// here, but FromEntry withdraws the authorisation for project-scoped entries afterwards.
bool authorizedSource(std::string_view label) {
  return label == MCPConfigSource::UserConfig || label == MCPConfigSource::PluginPackage ||
         label == MCPConfigSource::ProjectConfig || label == MCPConfigSource::ProjectMCPJSON ||
         label == MCPConfigSource::LegacyUserConfig;
}

// The public MCP registry names servers "<reverse domain>/<name>"; the
// codebase-memory server's publisher part is 18 characters.
constexpr size_t kRegistryPublisherLength = 19;

// Blank names and limits of zero or less are dropped: {" read ": 20, "  ": 5, "slow": 0} leaves
// only read at 20 s. When nothing remains the result is nullopt, not an empty map. If two names
// trim to the same key, the later one in map order wins.
std::optional<std::map<std::string, Duration>> toolTimeoutDurations(const std::map<std::string, int64_t>& in) {
  std::map<std::string, Duration> out;
  for (const auto& [name, secs] : in) {
    const std::string key(text::TrimSpace(name));
    if (key.empty() || secs <= 0) continue;
    out[key] = std::chrono::seconds(secs);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

bool isStdioSpecType(std::string_view type) {
  const std::string t = text::ToLower(text::TrimSpace(type));
  return t.empty() || t == "stdio";
}

bool isCodeGraphSpecName(std::string_view name) { return plugin::isCodeGraphSpecName(name); }

bool isCodebaseMemoryID(std::string_view raw) {
  std::string id = text::ToLower(text::TrimSpace(raw));
  // The suffix goes first, so that a Windows program name compares equal to the plain identifier.
  if (id.ends_with(".exe")) id.resize(id.size() - 4);
  // The slash must stand at index 18 with a dot somewhere before it. In
  // "io.github.someone1/codebase-memory-mcp" the publisher part fills indexes 0 to 17, so the name
  // is cut from index 19 and matches below. A publisher part of another length is left in place.
  if (id.size() > kRegistryPublisherLength && id[kRegistryPublisherLength - 1] == '/' &&
      id.substr(0, kRegistryPublisherLength - 1).find('.') != std::string::npos) {
    id = id.substr(kRegistryPublisherLength);
  }
  return id == "codebase-memory-mcp" || id == "codebase-memory" || id.starts_with("codebase-memory-mcp@");
}

bool isCodebaseMemoryCommand(std::string_view raw) {
  std::string cmd(text::TrimSpace(raw));
  if (cmd.empty()) return false;
  // Backslashes are turned on every platform, so C:\tools\codebase-memory-mcp.exe yields its last
  // component wherever this runs.
  for (char& c : cmd) {
    if (c == '\\') c = '/';
  }
  const size_t slash = cmd.rfind('/');
  return isCodebaseMemoryID(slash == std::string::npos ? cmd : cmd.substr(slash + 1));
}

bool isCodebaseMemorySpec(const plugin::Spec& spec) {
  if (isCodebaseMemoryID(spec.Name) || isCodebaseMemoryCommand(spec.Command)) return true;
  // A server started through a runner such as npx shows its package only in the arguments.
  for (const std::string& a : spec.Args) {
    if (isCodebaseMemoryID(a)) return true;
  }
  return false;
}

// Values already present win: the folder is filled only when empty, and try_emplace leaves a
// configured idle timeout alone. Folder and environment concern stdio servers only, as the others
// start no local program, while the low priority is set for every type.
plugin::Spec ApplyKnownOverride(std::string_view workspace_root, plugin::Spec spec) {
  const std::string root(text::TrimSpace(workspace_root));
  if (isCodeGraphSpecName(spec.Name)) {
    if (isStdioSpecType(spec.Type)) {
      if (spec.Dir.empty()) spec.Dir = root;
      spec.Env.try_emplace("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "5000");
    }
    spec.LowPriority = true;
  }
  if (isCodebaseMemorySpec(spec)) {
    if (isStdioSpecType(spec.Type) && spec.Dir.empty()) spec.Dir = root;
    spec.LowPriority = true;
  }
  return spec;
}

std::vector<plugin::Spec> ApplyKnownOverrides(std::vector<plugin::Spec> specs, std::string_view workspace_root) {
  for (plugin::Spec& s : specs) s = ApplyKnownOverride(workspace_root, std::move(s));
  return specs;
}

std::string MCPStateDir(std::string_view state_home, std::string_view workspace_root, std::string_view name) {
  const std::string fp = mcp::WorkspaceFingerprint(workspace_root);
  // Without a fingerprint, servers of the same name share one folder under "global"; otherwise
  // each workspace gets its own.
  const std::string scope = fp.empty() ? "global" : fp.substr(0, 16);
  return (std::filesystem::path(text::TrimSpace(state_home)) / "mcp-state" / scope / plugin::slug(name)).string();
}

// A null record is ignored. With a blank state home only the process mode is filled in, and the
// state folder and sandbox fields stay as they were. The write roots are assigned before the state
// folder is appended, so applying this twice does not pile up entries.
void ApplyIsolation(plugin::Spec* spec, std::string_view workspace_root, const Options& options) {
  if (!spec) return;
  if (spec->ProcessMode.empty()) spec->ProcessMode = std::string(plugin::kProcessModeHost);
  if (text::TrimSpace(options.StateHome).empty()) return;
  spec->StateDir = MCPStateDir(options.StateHome, workspace_root, spec->Name);
  // Read only by a confined launch: the writer roots and the server's own state.
  spec->Sandbox.WriteRoots = options.WriterRoots;
  spec->Sandbox.WriteRoots.push_back(spec->StateDir);
  spec->Sandbox.ForbidReadRoots = options.ForbidReadRoots;
  spec->Sandbox.Network = options.Network;
}

plugin::Spec FromEntry(std::string_view workspace_root, const config::PluginEntry& raw, const Options& options) {
  const config::PluginEntry entry = raw.ExpandedPlugin();
  plugin::Spec s;
  s.ConfigSource = std::string(text::TrimSpace(entry.Source.value));
  if (s.ConfigSource.empty()) s.ConfigSource = options.ConfigSource;
  if (auto it = options.PackageOwners.find(entry.Name); it != options.PackageOwners.end()) {
    s.Package = std::string(text::TrimSpace(it->second));
  }
  // The label as the loader set it, not the fallback: an unlabelled entry is
  // not authorised whatever the fallback says.
  s.Authorized = authorizedSource(entry.Source.value);
  // A cloned repository's quillmot.toml or .mcp.json must not start a program
  // on its own: such a server waits for the user's approval of this launch.
  if (entry.Source.ProjectScoped()) {
    s.Authorized = false;
    s.RequireLaunchApproval = true;
  }
  s.Name = entry.Name;
  s.Type = entry.Type;
  s.Command = entry.Command;
  s.Args = entry.Args;
  s.Env = entry.Env;
  s.URL = entry.URL;
  s.Headers = entry.Headers;
  s.DefaultStartupTimeout = options.DefaultStartupTimeout;
  s.DefaultCallTimeout = options.DefaultCallTimeout;
  s.LaunchManager = options.LaunchManager;
  s.WorkspaceRoot = std::string(text::TrimSpace(workspace_root));
  // Zero or negative seconds leave the field unset, so the default copied above can still take
  // effect.
  if (entry.StartupTimeoutSeconds >= 1) s.StartupTimeout = std::chrono::seconds(entry.StartupTimeoutSeconds);
  if (entry.CallTimeoutSeconds >= 1) s.CallTimeout = std::chrono::seconds(entry.CallTimeoutSeconds);
  s.ToolTimeouts = toolTimeoutDurations(entry.ToolTimeoutSeconds);
  s = ApplyKnownOverride(workspace_root, std::move(s));
  // Covers project servers whose folder the adjustments left empty. The root is used as given
  // here, whereas WorkspaceRoot and the adjustments use it trimmed.
  if (entry.Source.ProjectScoped() && text::TrimSpace(s.Dir).empty()) s.Dir = std::string(workspace_root);
  ApplyIsolation(&s, workspace_root, options);
  return s;
}

std::vector<plugin::Spec> ForRootWithOptions(const std::vector<config::PluginEntry>& entries,
                                             std::string_view workspace_root, const Options& options) {
  std::vector<plugin::Spec> out;
  out.reserve(entries.size());
  for (const config::PluginEntry& e : entries) out.push_back(FromEntry(workspace_root, e, options));
  return out;
}

// Servers that no package contributed are left out, and a null configuration gives an empty map.
// The result has the form that Options::PackageOwners takes.
std::map<std::string, std::string> PackageOwners(const config::Config* cfg) {
  std::map<std::string, std::string> out;
  if (!cfg) return out;
  for (const config::PluginEntry& p : cfg->Plugins) {
    if (auto owner = cfg->PluginPackageOwner(p.Name)) out[p.Name] = *owner;
  }
  return out;
}

}  // namespace qm::pluginspec
