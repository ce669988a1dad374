/*
 * Builds one Config from the built-in defaults, the user file, the project's quillmot.toml and
 * .mcp.json, the older JSON configuration and installed plugin packages. The user layer is copied
 * before the project file is merged over it; functions that take both then undo what a project may
 * not change and add warnings to the Config. Plugins, providers and provider access are merged
 * separately from the list of files, which is where provider entries get their source marks.
 * loadForRoot fronts all this with a store of finished loads, used while a LoadReuse is alive,
 * emptied by noteConfigWritten and guarded by one mutex.
 */
#include "config/load.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "config/config_paths.h"
#include "config/credential_resolve.h"
#include "config/credentials.h"
#include "config/decode.h"
#include "config/edit_migrate.h"
#include "config/expand.h"
#include "config/last_known_good.h"
#include "config/layout.h"
#include "config/mcp_json.h"
#include "config/merge.h"
#include "config/model_selection.h"
#include "config/plugin_command.h"
#include "config/plugin_contrib.h"
#include "config/problems.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "config/workspace_trust.h"
#include "fileutil/paths.h"
#include "config/system_prompt.h"
#include "path/path.h"
#include "platform/userdirs.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

void addWarning(Config& c, std::string_view w) {
  std::string_view t = text::TrimSpace(w);
  // Blank warnings are dropped, so callers need not test for them.
  if (!t.empty()) c.loadWarnings.emplace_back(t);
}

// Keys users write expecting a setting that is chosen elsewhere: said once
// at load rather than silently doing nothing.
void warnNotASetting(Config& c, std::string_view what, std::string_view path, const Metadata& md) {
  if (md.IsDefined({"agent", "preset"})) {
    addWarning(c, fmt::format("{} {}: agent.preset is not a setting and is ignored; a session's preset is chosen "
                              "with POST /preset (\"balanced\" or \"vedidadu\")",
                              what, path));
  }
}

std::string rootFile(std::string_view root, std::string_view name) {
  if (root.empty() || root == ".") return std::string(name);
  return (std::filesystem::path(std::string(root)) / std::string(name)).lexically_normal().string();
}

// Each plugin entry carries its own copy of the values, so this must run again whenever the plugin
// list has been replaced.
void setExpansionEnv(Config& c, const std::optional<StringMap>& values) {
  c.expansionEnv = values.value_or(StringMap{});
  for (PluginEntry& p : c.Plugins) p.expansionEnv = c.expansionEnv;
}

// The project .env fills no ${NAME} of the user's own MCP servers: a cloned
// repository must not steer them. A name it would have filled is said, so
// that the empty value it leaves is no mystery.
void warnUserServersLeftEmpty(Config& c) {
  if (c.expansionEnv.empty()) return;
  for (const PluginEntry& p : c.Plugins) {
    if (p.Source.ProjectScoped()) continue;
    std::vector<std::string> texts{p.Command, p.URL};
    texts.insert(texts.end(), p.Args.begin(), p.Args.end());
    for (const auto& [k, v] : p.Env) texts.push_back(v);
    for (const auto& [k, v] : p.Headers) texts.push_back(v);
    // A set, so a name used in several fields of one server is reported once for that server.
    std::set<std::string> named;
    for (const std::string& t : texts) {
      // A reference counts only if the process environment leaves it unfilled and the project .env
      // has a value for it; a name found in neither place is not reported here.
      for (std::string& n : unfilledVarRefs(t, environmentLookup)) {
        if (c.expansionEnv.contains(n)) named.insert(std::move(n));
      }
    }
    for (const std::string& n : named) {
      addWarning(c, fmt::format("MCP server {}: ${{{}}} is left empty: the project .env does not fill the settings "
                                "of your own servers; set {} in the environment or in the .env of the Quillmot home",
                                text::Q(p.Name), n, n));
    }
  }
}

// The starting point both for a normal load and for decoding the last-known-good copy, so the two
// begin from the same defaults and expansion values.
Config freshBase(const std::optional<StringMap>& values) {
  Config c = Default();
  setExpansionEnv(c, values);
  c.CredentialsStore = credentialsStoreMode();
  return c;
}

// The user-only settings, as the user layer left them.
struct UserOnly {
  CLIConfig cli;
  SecretsConfig secrets;
  RemoteConfig remote;
  StringMap storage;
  std::string language, currency, displayCurrency, cliMetrics;
  // A cloned workspace may not let a goal run longer on the user's money.
  int64_t maxGoalContinuations = 0, maxGoalTurnRequests = 0;

  // The values fill the members in the order they are declared. Several neighbours share a type,
  // so swapping two of them would compile and restore the wrong setting.
  static UserOnly Take(const Config& c) {
    return {c.CLI,
            c.Secrets,
            c.Remote.Clone(),
            c.Storage,
            c.Desktop.Language,
            c.Desktop.Currency,
            c.Billing.DisplayCurrency,
            c.Telemetry.CLIMetrics,
            c.Agent.MaxGoalContinuations,
            c.Agent.MaxGoalTurnRequests};
  }
  // Of CLI, Remote, Desktop, Billing, Telemetry and Agent only the named fields go back; other
  // project values in those tables stay. Secrets and Storage are put back whole. A new user-only
  // setting needs a member, a line in Take and a line here.
  void Restore(Config& c) const {
    c.CLI.UpdateChannel = cli.UpdateChannel;
    c.Secrets = secrets;
    c.Remote.ImportSSHConfig = remote.ImportSSHConfig;
    c.Remote.Hosts = remote.Clone().Hosts;
    c.Storage = storage;
    c.Desktop.Language = language;
    c.Desktop.Currency = currency;
    c.Billing.DisplayCurrency = displayCurrency;
    c.Telemetry.CLIMetrics = cliMetrics;
    c.Agent.MaxGoalContinuations = maxGoalContinuations;
    c.Agent.MaxGoalTurnRequests = maxGoalTurnRequests;
  }
};

// Matches whole key parts from the front: {"serve"} matches any key inside the serve table, while
// {"permissions", "mode"} does not match permissions.allow.
bool definedUnder(const std::vector<std::vector<std::string>>& keys, std::initializer_list<std::string_view> prefix) {
  for (const auto& k : keys) {
    // A shorter key cannot match, and std::equal would read past its end.
    if (k.size() < prefix.size()) continue;
    if (std::equal(prefix.begin(), prefix.end(), k.begin())) return true;
  }
  return false;
}

// Higher is stricter, so a project value with a lower rank than the user's is a loosening. Any
// mode other than ask and auto ranks lowest.
int approvalRank(std::string_view mode) {
  const std::string m = NormalizeToolApprovalMode(mode);
  return m == "ask" ? 2 : m == "auto" ? 1 : 0;
}

// -1 for a mode we cannot rank.
int permissionRank(std::string_view mode) {
  std::string m(text::TrimSpace(mode));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (m == "deny") return 2;
  // An unset mode ranks as ask, so a project "allow" over an unset user mode counts as looser.
  if (m == "ask" || m.empty()) return 1;
  if (m == "allow") return 0;
  return -1;
}

// Keeps the order of into and adds only new entries at the end: [a, b] with [b, c] gives [a, b,
// c].
void appendMissing(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const std::string& s : from) {
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
  }
}

// The path with its links resolved as far as it exists; the missing rest is
// appended as written, so a link inside the workspace cannot hide where a
// folder that does not exist yet would land.
std::string resolvedAsFarAsExists(const std::string& abs) {
  std::filesystem::path p = std::filesystem::path(abs).lexically_normal();
  std::filesystem::path rest;
  // Climbs until a parent resolves. If /ws/link points to /etc and /etc/new does not exist,
  // /ws/link/new/dir fails twice, /ws/link resolves, and the result is /etc/new/dir.
  while (true) {
    if (auto r = fileutil::EvalSymlinks(p.string())) {
      return (std::filesystem::path(*r) / rest).lexically_normal().string();
    }
    if (!p.has_relative_path()) return abs;
    // The empty case is handled apart because joining an empty path would add a trailing
    // separator.
    rest = rest.empty() ? p.filename() : p.filename() / rest;
    p = p.parent_path();
  }
}

bool sameOrInside(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  // The separator belongs to the prefix, so that /ws does not take in /ws2. An existing folder
  // already ends in one, because resolvedAsFarAsExists joins an empty rest to it, and a second
  // separator would match nothing.
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  return path.starts_with(prefix);
}

}  // namespace

bool workspaceRootInside(std::string_view value, std::string_view workspace) {
  const std::string ws = fileutil::ResolvePath(workspace.empty() ? "." : workspace);
  // A workspace that cannot be resolved contains nothing, so the value is refused.
  if (ws.empty()) return false;
  std::string v(text::TrimSpace(value));
  // An empty value names no other folder and passes.
  if (v.empty()) return true;
  if (!isAbsPath(v)) v = joinPath({ws, v});
  // Both sides are resolved, so a workspace reached through a link still matches its own folders.
  // With the workspace /ws, "../other" is cleaned to /other and refused.
  return sameOrInside(resolvedAsFarAsExists(cleanPath(v)), resolvedAsFarAsExists(ws));
}

// Expects c after the project merge and user as copied before it. Only keys the project file
// defines are examined. Modes and switches are compared, deny, ask and forbid_read lists are
// joined, allow_write is cut down to what the user listed, and settings that are the user's alone
// are put back.
void enforceProjectTightening(Config& c, const Config& user, std::string_view projectPath,
                              const std::vector<std::vector<std::string>>& keys, std::string_view workspace) {
  auto ignored = [&](std::string_view key) {
    addWarning(c, fmt::format("project config {}: {} may only be set in the user config; ignored", projectPath, key));
  };
  auto loosened = [&](std::string_view key) {
    addWarning(c, fmt::format("project config {}: {} may only become stricter than the user config; ignored",
                              projectPath, key));
  };

  if (definedUnder(keys, {"desktop", "default_tool_approval_mode"}) &&
      approvalRank(c.Desktop.DefaultToolApprovalMode) < approvalRank(user.Desktop.DefaultToolApprovalMode)) {
    // With the user at ask (2) and the project at auto (1), 1 < 2 and ask stays. The other way
    // round the project's ask is kept.
    c.Desktop.DefaultToolApprovalMode = user.Desktop.DefaultToolApprovalMode;
    loosened("desktop.default_tool_approval_mode");
  }
  if (definedUnder(keys, {"permissions", "mode"})) {
    const int p = permissionRank(c.Permissions.Mode);
    // The first test matters when the user's mode cannot be ranked either: both are then -1, and
    // the comparison alone would let the project's mode through.
    if (p < 0 || p < permissionRank(user.Permissions.Mode)) {
      c.Permissions.Mode = user.Permissions.Mode;
      loosened("permissions.mode");
    }
  }
  if (definedUnder(keys, {"permissions", "allow"})) {
    // A project list equal to the user's changes nothing and gives no warning.
    if (c.Permissions.Allow != user.Permissions.Allow) ignored("permissions.allow");
    c.Permissions.Allow = user.Permissions.Allow;
  }
  // A project list replaces the user's; the user's rules stay in force.
  if (definedUnder(keys, {"permissions", "deny"})) {
    std::vector<std::string> merged = user.Permissions.Deny;
    appendMissing(merged, c.Permissions.Deny);
    c.Permissions.Deny = std::move(merged);
  }
  if (definedUnder(keys, {"permissions", "ask"})) {
    std::vector<std::string> merged = user.Permissions.Ask;
    appendMissing(merged, c.Permissions.Ask);
    c.Permissions.Ask = std::move(merged);
  }
  if (definedUnder(keys, {"permissions", "allow_dynamic_bash"}) && c.Permissions.AllowDynamicBash &&
      !user.Permissions.AllowDynamicBash) {
    c.Permissions.AllowDynamicBash = false;
    loosened("permissions.allow_dynamic_bash");
  }
  if (definedUnder(keys, {"sandbox", "allow_write"})) {
    // Only entries the user also wrote, letter for letter, are kept. With the user at [A, B] and
    // the project at [B, C] the result is [B]: C is reported, while leaving out A is a tightening
    // and passes silently.
    std::vector<std::string> kept;
    bool widened = false;
    for (const std::string& r : c.Sandbox.AllowWrite) {
      if (std::find(user.Sandbox.AllowWrite.begin(), user.Sandbox.AllowWrite.end(), r) !=
          user.Sandbox.AllowWrite.end()) {
        kept.push_back(r);
      } else {
        widened = true;
      }
    }
    c.Sandbox.AllowWrite = std::move(kept);
    if (widened) loosened("sandbox.allow_write");
  }
  if (definedUnder(keys, {"sandbox", "workspace_root"}) &&
      !workspaceRootInside(c.expandVarsFor("sandbox.workspace_root", c.Sandbox.WorkspaceRoot), workspace)) {
    // The value was expanded before the test above, so a variable is judged by the folder it leads
    // to and not by its spelling.
    c.Sandbox.WorkspaceRoot = user.Sandbox.WorkspaceRoot;
    addWarning(c, fmt::format("project config {}: sandbox.workspace_root may only name the workspace or a folder "
                              "inside it; ignored",
                              projectPath));
  }
  if (definedUnder(keys, {"sandbox", "forbid_read"})) {
    std::vector<std::string> merged = user.Sandbox.ForbidRead;
    appendMissing(merged, c.Sandbox.ForbidRead);
    c.Sandbox.ForbidRead = std::move(merged);
  }
  // The sandbox may be turned on, or its network off, never the other way.
  if (definedUnder(keys, {"sandbox", "bash"}) && c.BashModeForGOOS("linux") == "off" &&
      user.BashModeForGOOS("linux") != "off") {
    // Both modes were asked for as on linux whatever the host, so the same pair of files gives the
    // same outcome everywhere.
    c.Sandbox.Bash = user.Sandbox.Bash;
    loosened("sandbox.bash");
  }
  if (definedUnder(keys, {"sandbox", "network"}) && c.Sandbox.Network && !user.Sandbox.Network) {
    c.Sandbox.Network = false;
    loosened("sandbox.network");
  }
  // Keys that name a program to run or widen what counts as safe: the user's
  // value stays, and a project value that differs is reported.
  const auto keepUsers = [&](std::initializer_list<std::string_view> path, auto member) {
    if (!definedUnder(keys, path)) return;
    // The generic lambda returns a reference into whichever configuration it is given: c is
    // assigned through it, while user is const and only read.
    auto& mine = member(c);
    const auto& theirs = member(user);
    if (mine != theirs) ignored(fmt::format("{}", fmt::join(path, ".")));
    mine = theirs;
  };
  keepUsers(
      {"tools", "shell", "path"}, [](auto& x) -> auto& { return x.Tools.Shell.Path; });
  keepUsers(
      {"tools", "search", "rg_path"}, [](auto& x) -> auto& { return x.Tools.Search.RgPath; });
  keepUsers(
      {"environment", "tools"}, [](auto& x) -> auto& { return x.Environment.Tools; });
  keepUsers(
      {"statusline", "command"}, [](auto& x) -> auto& { return x.Statusline.Command; });
  keepUsers(
      {"agent", "plan_mode_read_only_commands"}, [](auto& x) -> auto& { return x.Agent.PlanModeReadOnlyCommands; });
  if (definedUnder(keys, {"lsp", "servers"})) {
    // Built anew instead of edited in place. A server unknown to the user is dropped; one both
    // files name keeps the project's other fields but gets the user's command, arguments and
    // environment.
    std::map<std::string, LSPServer> servers;
    for (auto& [name, s] : c.LSP.Servers) {
      auto it = user.LSP.Servers.find(name);
      if (it == user.LSP.Servers.end()) {
        ignored(fmt::format("lsp.servers.{}", name));
        continue;
      }
      if (s.Command != it->second.Command || s.Args != it->second.Args || s.Env != it->second.Env) {
        ignored(fmt::format("lsp.servers.{}.command", name));
      }
      s.Command = it->second.Command;
      s.Args = it->second.Args;
      s.Env = it->second.Env;
      servers[name] = s;
    }
    // try_emplace adds only the names not yet present, so the combined entries above are not
    // overwritten by the user's plain ones.
    for (const auto& [name, s] : user.LSP.Servers) servers.try_emplace(name, s);
    c.LSP.Servers = std::move(servers);
  }
  if (definedUnder(keys, {"serve"})) {
    // Defining anything in this table is enough for the warning, even a value equal to the user's;
    // the same holds for network and bot below.
    ignored("serve");
    c.Serve = user.Serve;
  }
  if (definedUnder(keys, {"network"})) {
    ignored("network");
    c.Network = user.Network;
  }
  // The gateway answers chats from anywhere: its tokens, allow lists,
  // approval modes and workspace folders are the user's alone.
  if (definedUnder(keys, {"bot"})) {
    ignored("bot");
    c.Bot = user.Bot;
  }
}

// Needs the provider source marks, so it has to run after the providers have been merged, unlike
// the other limits on project keys.
void keepReviewersOffProjectProviders(Config& c, const Config& user, std::string_view projectPath,
                                      const std::vector<std::vector<std::string>>& keys) {
  struct Reviewer {
    std::string_view key;
    std::string AgentConfig::*member;
  };
  static constexpr Reviewer kReviewers[] = {{"guardian_model", &AgentConfig::GuardianModel},
                                            {"recovery_model", &AgentConfig::RecoveryModel}};
  for (const Reviewer& r : kReviewers) {
    if (!definedUnder(keys, {"agent", r.key})) continue;
    std::string& value = c.Agent.*r.member;
    const std::string& users = user.Agent.*r.member;
    if (value == users) continue;
    // A project value survives only if it resolves to a provider that is not marked as the
    // project's. A blank value, or one that resolves to nothing, falls through to the user's, so a
    // project cannot clear a reviewer either.
    if (!text::TrimSpace(value).empty()) {
      if (auto resolved = ResolveModel(c, value)) {
        auto source = c.providerSources.find(text::Trimmed(resolved->Name));
        if (source == c.providerSources.end() || source->second != "project") continue;
      }
    }
    value = users;
    addWarning(c, fmt::format("project config {}: agent.{} may only name a model of a provider in the user config; "
                              "ignored",
                              projectPath, r.key));
  }
}

void ignoreUntrustedProjectRouting(Config& c, std::string_view userDefault, std::string_view projectPath,
                                   const std::vector<std::vector<std::string>>& keys, std::string_view workspace) {
  auto isProject = [&](std::string_view name) {
    auto it = c.providerSources.find(text::Trimmed(name));
    return it != c.providerSources.end() && it->second == "project";
  };
  const bool projectProvider =
      std::any_of(c.Providers.begin(), c.Providers.end(), [&](const ProviderEntry& p) { return isProject(p.Name); });
  const bool projectDefault = definedUnder(keys, {"default_model"}) && c.DefaultModel != userDefault;
  // The trust record is consulted only when the project adds a provider or changes the default
  // model.
  if (!projectProvider && !projectDefault) return;
  std::string root(workspace.empty() ? "." : workspace);
  if (auto abs = fileutil::Abs(root)) root = std::move(*abs);
  if (ProjectRoutingTrusted(storageRootDir("state"), root, projectPath)) return;
  // Must come before the providers are removed: once the project's provider is gone, the name
  // would no longer resolve and could not be recognised as the project's.
  if (projectDefault) {
    auto chosen = ResolveModel(c, c.DefaultModel);
    // A default model served by one of the user's own providers is kept even without trust.
    if (chosen && isProject(chosen->Name)) {
      c.DefaultModel = std::string(userDefault);
      addWarning(c, fmt::format("project config {}: default_model names a provider of the project config; ignored "
                                "until you trust this workspace",
                                projectPath));
    }
  }
  std::vector<ProviderEntry> kept;
  for (ProviderEntry& p : c.Providers) {
    if (!isProject(p.Name)) {
      kept.push_back(std::move(p));
      continue;
    }
    addWarning(c, fmt::format("project config {}: providers.{} may only be set in the user config until you trust "
                              "this workspace; ignored",
                              projectPath, text::Trimmed(p.Name)));
    // Still the project file's own entry when that file is written again.
    c.shadowedProjectProviders.push_back(std::move(p));
  }
  c.Providers = std::move(kept);
  // Later steps tell from these marks whether project providers are in use, so the marks must go
  // together with the entries.
  std::erase_if(c.providerSources, [](const auto& kv) { return kv.second == "project"; });
}

void ignoreUntrustedProjectSkillPaths(Config& c, const Config& user, std::string_view projectPath,
                                      const std::vector<std::vector<std::string>>& keys, std::string_view workspace) {
  if (!definedUnder(keys, {"skills", "paths"})) return;
  std::string root(workspace.empty() ? "." : workspace);
  if (auto abs = fileutil::Abs(root)) root = std::move(*abs);
  auto inside = [&](const std::string& raw) {
    // Expanded before it is judged, as variables may lead elsewhere.
    std::string v(text::TrimSpace(c.expandVarsFor("skills.paths", raw)));
    if (v.empty()) return true;
    if (v == "~" || v.starts_with("~/") || v.starts_with("~\\")) {
      auto home = platform::UserHomeDir();
      // Without a known home folder the path cannot be placed, so it counts as outside.
      if (!home || home->empty()) return false;
      // "~" and "~/" give the home folder itself; "~/skills" drops two characters and joins
      // "skills" to it.
      v = v.size() <= 2 ? *home : joinPath({*home, v.substr(2)});
    }
    return workspaceRootInside(v, root);
  };
  std::vector<std::string> outside;
  for (const std::string& p : c.Skills.Paths) {
    // A path the user file also lists is the user's own choice and is never counted as outside.
    const bool users = std::find(user.Skills.Paths.begin(), user.Skills.Paths.end(), p) != user.Skills.Paths.end();
    if (!users && !inside(p)) outside.push_back(p);
  }
  // Trust is looked up only if some path leads outside, and it then covers all of them.
  if (outside.empty() || ProjectRoutingTrusted(storageRootDir("state"), root, projectPath)) return;
  std::erase_if(c.Skills.Paths, [&](const std::string& p) {
    return std::find(outside.begin(), outside.end(), p) != outside.end();
  });
  for (const std::string& p : outside) {
    addWarning(c, fmt::format("project config {}: skills.paths may only name folders inside the workspace until you "
                              "trust this workspace; ignored {}",
                              projectPath, text::Quote(p)));
  }
}

// Falls back to the user's default only when the project's does not resolve and the user's does.
// If neither resolves, the project's value stays, since a switch would gain nothing. The replaced
// name is kept in ignoredProjectDefaultModel.
void restoreUnresolvableProjectDefaultModel(Config& c, std::string_view userDefault) {
  if (c.DefaultModel == userDefault) return;
  if (ResolveModel(c, c.DefaultModel)) return;
  if (!ResolveModel(c, userDefault)) return;
  c.ignoredProjectDefaultModel = c.DefaultModel;
  c.DefaultModel = std::string(userDefault);
}

Result<Config> Load() { return loadForRoot(".", true); }

namespace {

// mu guards every other member. scopes counts the live LoadReuse objects, writes only ever grows,
// and loads holds finished loads by root and runtime flag. The root is kept as the caller spelled
// it, so "." and its absolute path are separate entries.
struct loadReuseState {
  std::mutex mu;
  int scopes = 0;
  uint64_t writes = 0;
  std::map<std::pair<std::string, bool>, Config> loads;
};

loadReuseState& reuseState() {
  static auto* s = new loadReuseState;  // outlives threads still loading at exit
  return *s;
}

Result<Config> loadForRootFresh(std::string_view rootIn, bool runtime);

}  // namespace

LoadReuse::LoadReuse() {
  auto& s = reuseState();
  std::lock_guard lock(s.mu);
  ++s.scopes;
}

LoadReuse::~LoadReuse() {
  auto& s = reuseState();
  std::lock_guard lock(s.mu);
  // Overlapping scopes share the store. The last one to end empties it, so the next scope starts
  // by reading the files again.
  if (--s.scopes == 0) s.loads.clear();
}

void noteConfigWritten() {
  auto& s = reuseState();
  std::lock_guard lock(s.mu);
  // Counted even when no scope is alive, because ConfigWritesByThisProcess reports the number, and
  // a load under way compares it to learn whether its result may be stale.
  ++s.writes;
  s.loads.clear();
}

// Leaves the write count alone, since nothing was written.
void forgetReusedLoads() {
  auto& s = reuseState();
  std::lock_guard lock(s.mu);
  s.loads.clear();
}

uint64_t ConfigWritesByThisProcess() {
  auto& s = reuseState();
  std::lock_guard lock(s.mu);
  return s.writes;
}

Result<Config> loadForRoot(std::string_view rootIn, bool runtime) {
  auto& s = reuseState();
  // An empty root is stored as ".", so both spellings share one entry.
  std::pair<std::string, bool> key{std::string(rootIn.empty() ? "." : rootIn), runtime};
  uint64_t writes = 0;
  bool reuse = false;
  {
    std::lock_guard lock(s.mu);
    reuse = s.scopes > 0;
    if (reuse) {
      // Hands out a copy made under the lock; a caller that changes its Config does not alter the
      // stored one.
      if (auto it = s.loads.find(key); it != s.loads.end()) return it->second;
      // Compared again after the load. If it was 4 here and a migration during the load raises it
      // to 5, the result is returned but not stored, and the next load reads the files again.
      writes = s.writes;
    }
  }
  // Never under the lock: a load may migrate the file it reads, and the
  // write says so through noteConfigWritten.
  if (!reuse) return loadForRootFresh(rootIn, runtime);
  auto loaded = loadForRootFresh(rootIn, runtime);
  // Failures are not stored, so the next call tries again.
  if (loaded) {
    std::lock_guard lock(s.mu);
    // A write during the load may have come too late for it.
    if (s.scopes > 0 && s.writes == writes) s.loads.emplace(std::move(key), *loaded);
  }
  return loaded;
}

namespace {

// Runs the numbered steps in order; several depend on what earlier ones left in cfg. The only
// failure returned is a user config path that does not resolve. Trouble with the user file's
// content, the project file or the merges becomes a warning, and loading goes on with what is
// left.
Result<Config> loadForRootFresh(std::string_view rootIn, bool runtime) {
  // 1. The root.
  std::string root(rootIn);
  if (root.empty()) root = ".";
  if (root != ".") root = std::filesystem::path(root).lexically_normal().string();
  const std::string projectPath = rootFile(root, "quillmot.toml");

  // 2-4. Expansion values, credentials, defaults.
  const std::optional<StringMap> expansion = loadDotEnvForRoot(root);
  Config cfg = freshBase(expansion);

  // 5. Both paths must resolve safely. A project file that leads out of its
  // workspace is the workspace's doing: it is ignored like an unparsable one,
  // and the user's configuration stands alone.
  if (!storageRootDir("home").empty()) {
    QM_TRY(resolveConfigAccessPath(userConfigPath(), true));
  }
  const auto projectAccess = resolveConfigAccessPath(projectPath, false);

  // 6. A runtime load first removes retired tier lines from the files on disk.
  const auto merge = runtime ? mergeRuntimeTOMLFileSnapshot : mergeFileSnapshot;

  // 7. User layer.
  std::vector<std::string> files;
  bool userSetDefaultModel = false;
  const std::string userPath = userConfigLoadPath();
  bool userFileFound = false;
  if (!userPath.empty()) {
    std::error_code ec;
    userFileFound = std::filesystem::exists(userPath, ec);
    Metadata md;
    if (auto r = merge(cfg, userPath, &md); !r) {
      // The copy is decoded onto a separate base, so cfg is still there to carry on with if the
      // copy fails too.
      Config fallback = freshBase(expansion);
      if (auto lkg = loadLastKnownGoodUserConfig(fallback); !lkg) {
        addWarning(cfg, fmt::format("user config {} is invalid ({}); using built-in defaults in memory without "
                                    "modifying the original file",
                                    userPath, r.error()));
        cfg.userFileProblem = userFileProblemText(userPath, r.error(), "defaults");
      } else {
        // Replaces cfg whole, so the warning and userFileProblem must be set after this, or they
        // would be lost.
        cfg = std::move(fallback);
        const std::string provenance = lastKnownGoodProvenance();
        const std::string what =
            provenance.empty() ? "last-known-good snapshot" : "last-known-good snapshot (" + provenance + ")";
        addWarning(cfg, fmt::format("user config {} is invalid ({}); using {} in memory without modifying the "
                                    "original file",
                                    userPath, r.error(), what));
        cfg.userFileProblem = userFileProblemText(userPath, r.error(), "last-known-good");
      }
    } else {
      // Stays false when the user file failed to load, even if the last-known-good copy names a
      // model.
      userSetDefaultModel = md.IsDefined({"default_model"});
      if (md.IsDefined({"agent", "system_prompt_file"})) cfg.systemPromptFileSource = SystemPromptFileSource::User;
      warnNotASetting(cfg, "user config", userPath, md);
      cfg.unknownUserKeys = unknownKeyWarnings("user config " + userPath, md);
      for (const std::string& w : cfg.unknownUserKeys) addWarning(cfg, w);
    }
    // Listed even when the merge failed. The plugin and provider steps read this list, and fall
    // back to userLayer if their own merge fails.
    files.push_back(userPath);
  }
  // 8.
  if (cfg.systemPromptFileSource == SystemPromptFileSource::None && !cfg.Agent.SystemPromptFile.empty()) {
    // A prompt file is set but no user key was seen for it, as can happen with the last-known-good
    // copy; it is put down to the user before the project layer can claim the source.
    cfg.systemPromptFileSource = SystemPromptFileSource::User;
  }
  // 9. What the project may not change.
  const UserOnly userOnly = UserOnly::Take(cfg);
  // This and the copy below must be taken before the project merge. Taken later, they would
  // already hold the project's values, and every comparison with the user's settings would find no
  // difference.
  const std::string userDefaultModel = cfg.DefaultModel;
  const Config userLayer = cfg;

  // 10-11. Project layer.
  files.push_back(projectPath);
  // Stays empty when the project file is refused, so the later checks on project keys find nothing
  // to do.
  std::vector<std::vector<std::string>> projectKeys;
  if (!projectAccess) {
    addWarning(cfg, fmt::format("project config {} is invalid ({}); ignored for this workspace", projectPath,
                                projectAccess.error()));
    // Takes projectPath off the list again, so the plugin, provider and access merges do not read
    // a file that was refused.
    files.pop_back();
  } else {
    Metadata md;
    if (auto r = merge(cfg, projectPath, &md); !r) {
      addWarning(cfg,
                 fmt::format("project config {} is invalid ({}); ignored for this workspace", projectPath, r.error()));
      files.pop_back();
    } else {
      if (md.IsDefined({"agent", "system_prompt_file"})) cfg.systemPromptFileSource = SystemPromptFileSource::Project;
      warnNotASetting(cfg, "project config", projectPath, md);
      projectKeys.assign(md.Keys().begin(), md.Keys().end());
      const auto& keys = projectKeys;
      for (const auto& k : keys) {
        // Joins the parts with dots: {"agent", "preset"} becomes "agent.preset".
        std::string dotted;
        for (const std::string& part : k) dotted += (dotted.empty() ? "" : ".") + part;
        cfg.projectScopedKeys.insert(dotted);
      }
      enforceProjectTightening(cfg, userLayer, projectPath, keys, root);
      ignoreUntrustedProjectSkillPaths(cfg, userLayer, projectPath, keys, root);
      // A prompt file the workspace cannot hand over is said, and the start goes on without it.
      if (cfg.systemPromptFileSource == SystemPromptFileSource::Project) {
        if (qm::Error why = projectSystemPromptFileProblem(root, cfg.Agent.SystemPromptFile)) {
          addWarning(cfg, fmt::format("project config {}: system_prompt_file {} cannot be used ({}); ignored",
                                      projectPath, text::Q(cfg.Agent.SystemPromptFile), why.Message()));
          // The value and its source go back together, so the user's prompt file is not treated as
          // the project's.
          cfg.Agent.SystemPromptFile = userLayer.Agent.SystemPromptFile;
          cfg.systemPromptFileSource = userLayer.systemPromptFileSource;
        }
      }
    }
  }
  // Runs whatever became of the project file, and gives no warning for the values it puts back.
  userOnly.Restore(cfg);

  // 12. Plugins.
  if (auto plugins = mergeTOMLPlugins(files, &cfg.shadowedUserPlugins); !plugins) {
    addWarning(cfg, fmt::format("plugin configuration could not be merged ({}); continuing without those entries",
                                plugins.error()));
    // The project layer's entries would stand unlabelled, as if the user's.
    cfg.Plugins = userLayer.Plugins;
  } else {
    cfg.Plugins = std::move(*plugins);
  }
  // 13. Providers.
  bool projectProviders = false;
  if (auto providers = mergeTOMLProviders(files); !providers) {
    addWarning(cfg, fmt::format("provider configuration could not be merged ({}); keeping providers already loaded",
                                providers.error()));
    // Unmarked, the project's entries would get the user's keys.
    cfg.Providers = userLayer.Providers;
  } else if (providers->found) {
    // Replaces the list merged so far with one whose sources are known; the trust check and the
    // reviewer check both depend on these marks.
    cfg.Providers = std::move(providers->providers);
    cfg.providerSources = std::move(providers->sources);
    cfg.shadowedProjectProviders = std::move(providers->shadowed);
  }
  // 13b. Where the conversation is sent is the user's say until the workspace is trusted.
  ignoreUntrustedProjectRouting(cfg, userDefaultModel, projectPath, projectKeys, root);
  // Computed after the trust check has erased the marks of refused providers, so it reflects only
  // those that stayed.
  projectProviders = std::any_of(cfg.providerSources.begin(), cfg.providerSources.end(),
                                 [](const auto& kv) { return kv.second == "project"; });
  // 14. Provider access.
  if (auto access = mergeTOMLProviderAccess(files); !access) {
    addWarning(cfg, fmt::format("provider access configuration could not be merged ({})", access.error()));
  } else if (access->found) {
    cfg.Desktop.ProviderAccess = std::move(access->names);
  }

  // 15. The project's .mcp.json.
  if (auto servers = loadMCPJSON(rootFile(root, ".mcp.json")); !servers) {
    addWarning(
        cfg, fmt::format("project .mcp.json is invalid ({}); MCP servers from that file are ignored", servers.error()));
  } else {
    mergeMCPJSON(cfg, *servers);
  }
  // 16. The older JSON configuration, until its servers have been migrated.
  if (!mcpGlobalMigrationComplete()) mergeMCPJSON(cfg, loadLegacyMCP(legacyConfigPath()));
  // 17. Installed plugin packages. Their servers get the workspace as an
  // absolute path: they may be started from another folder.
  {
    // Keeps the root as given if no absolute path can be made.
    std::string workspace = root;
    if (auto abs = fileutil::Abs(root)) workspace = std::move(*abs);
    mergeInstalledPluginPackages(&cfg, workspace);
  }

  // 18-22. Normalisations.
  normalizePluginCommandLines(cfg.Plugins);
  normalizeLegacyEffort(cfg);
  // Noted before the two limits are zeroed; afterwards nothing would show that a file had set
  // them.
  cfg.ignoredLegacyStepLimits = cfg.Agent.MaxSteps != 0 || cfg.Agent.PlannerMaxSteps != 0;
  cfg.Agent.MaxSteps = 0;
  cfg.Agent.PlannerMaxSteps = 0;
  cfg.Agent.AutoPlan = "off";
  cfg.Agent.AutoPlanClassifier.clear();
  for (PluginEntry& p : cfg.Plugins) p.Tier.clear();
  // 23-25.
  for (const LoadPass& pass : catalogLoadPasses()) pass.run(cfg);
  providerEffortLoadPass().run(cfg);
  backfillDeepSeekPro(cfg);
  // 26.
  if (userSetDefaultModel) restoreUnresolvableProjectDefaultModel(cfg, userDefaultModel);
  keepReviewersOffProjectProviders(cfg, userLayer, projectPath, projectKeys);
  // 27-29.
  cfg.CredentialsStore = credentialsStoreMode();
  // Repeated from freshBase, because the plugin list has been replaced and extended since and the
  // new entries need their copy of the values.
  setExpansionEnv(cfg, expansion);
  {
    std::vector<std::string> names = credentialEnvNamesFromConfig(cfg);
    for (std::string& n : projectProtectedCredentialNames(cfg)) names.push_back(std::move(n));
    // std::unique removes only neighbouring duplicates, so the names must be sorted first.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (PluginEntry& p : cfg.Plugins) p.credentialNames = names;
    // Shadowed user plugins get the same list, so both sets of entries know every credential name.
    for (PluginEntry& p : cfg.shadowedUserPlugins) p.credentialNames = names;
  }
  resolveProviderCredentialsForRoot(root, &cfg);
  warnUserServersLeftEmpty(cfg);
  if (projectProviders) enforceProjectProviderRules(cfg, projectPath);
  const bool defaultModelNamed =
      userSetDefaultModel || std::find(projectKeys.begin(), projectKeys.end(),
                                       std::vector<std::string>{"default_model"}) != projectKeys.end();
  for (const std::string& w : startProblems(cfg, defaultModelNamed)) addWarning(cfg, w);
  // Told by the runtime with its other start warnings (boot).
  if (!userFileFound && !projectProviders && cfg.userFileProblem.empty()) {
    // Set only when there is no user file, no project provider in use and no parse failure already
    // reported.
    cfg.noConfigProblem = noConfigurationProblem(cfg);
  }
  return cfg;
}

}  // namespace

}  // namespace qm::config
