// The install tool's records, rules and steps, shared by its files and tests.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "installsource/installsource.h"
#include "netclient/proxy.h"
#include "pluginpkg/package.h"

namespace qm::installsource {

// ---- errors ----

extern const Error ErrAuthenticationRequired;
extern const Error ErrCommandNotFound;
extern const Error ErrTargetExists;
extern const Error ErrLinkTargetEscapes;
extern const Error ErrHostDenied;
extern const Error ErrNoInstallableManifest;
extern const Error ErrManifestInvalid;
extern const Error ErrSourceNotReadable;
extern const Error ErrPluginIncompatible;
extern const Error ErrKindMismatch;

// "<sentinel>: <detail>", unwrapping to the sentinel.
Error newErr(const Error& sentinel, std::string_view detail);
std::string nextForError(const Error& err);

// ---- name rules ----

bool isURL(std::string_view text);
bool looksLikeMarkdownURL(std::string_view text);
bool looksLikeMCPJSONURL(std::string_view text);
bool looksLikeRemoteMCPEndpoint(std::string_view text);
std::string rawGitHubBlobURL(std::string_view text, std::string_view webHost, std::string_view rawBase);
bool looksLikePackage(std::string_view text);
bool isExecutable(std::string_view name, const struct stat& info);
std::string nameFromURL(std::string_view text);
std::string mcpNameFromURL(std::string_view text);
std::string sanitizeName(std::string_view text);
std::optional<std::map<std::string, std::string>> cleanMap(const std::optional<std::map<std::string, std::string>>& m);
std::string collapseSpaces(std::string_view text);
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);
std::string normalizeKind(std::string_view v);
std::string normalizeMode(std::string_view v);
std::string normalizeTransport(std::string_view v);
std::pair<std::string, bool> normalizeTier(std::string_view v);
std::pair<std::string, bool> normalizeScope(std::string_view v);
bool isValidSkillName(std::string_view name);
// ^[a-zA-Z0-9._-]+$
bool isNamePart(std::string_view s);

// ---- records ----

using StringMap = std::map<std::string, std::string>;

struct request {
  std::string op, source, kind, scope, mode, name, transport, command, tier, planId;
  std::vector<std::string> args;
  std::optional<StringMap> env, headers;
  bool apply = false, replace = false, scopeExplicit = false;
  std::optional<bool> strictFlag;
  bool strict() const { return strictFlag.value_or(true); }
};

struct skillCandidate {
  std::string Name, Description, SourcePath, RootPath, Content;
  bool IsDir = false;
};

// The runtime block of a planned plugin package: a process that runs with
// full trust in later sessions.
struct runtimePlanInfo {
  std::string command;
  std::vector<std::string> args, intercepts, replaces, capabilities;
};

struct action {
  std::string kind, step, status, riskLevel;
  std::vector<std::string> riskReasons;
  std::string name, source, target, configPath, scope, mode, transport, url, command;
  std::vector<std::string> args;
  std::optional<StringMap> env, headers;
  std::vector<std::string> skills;
  int skillCount = 0;
  std::string layout, installRoot, canonicalPath;
  bool discoverable = false, indexed = false;
  int toolCount = 0;
  std::string manifestKind, version;
  // Plugin packages.
  std::vector<std::string> agents, commands;
  int agentCount = 0, commandCount = 0, hookCount = 0, promptCount = 0, themeCount = 0;
  std::string compatibility;
  std::vector<std::string> mappedCapabilities;
  std::vector<pluginpkg::CompatibilityIssue> skippedCapabilities;
  std::string commit;
  std::optional<runtimePlanInfo> runtime;
  std::vector<std::string> warnings;
  std::string error, next;

  // Internal: never written.
  std::optional<config::PluginEntry> entry;
  std::optional<skillCandidate> skill;
  std::function<void()> disconnect;
  std::function<void()> cleanup;
  std::string preparedRoot;  // a plugin tree kept from planning for the apply of the same call
};

// The action's JSON text; redact shows env and header values that are not
// ${NAME} placeholders as "<redacted>".
std::string actionJSON(const action& a, bool redact);
std::vector<action> publicActions(const std::vector<action>& in);
std::string summarizeKind(const std::vector<action>& acts);
std::string commonActionScope(const std::vector<action>& acts);

struct response {
  bool ok = false;
  std::string status, op;
  bool applied = false;
  std::string source, name, kind, scope, mode, planId;
  std::vector<action> actions;
  std::vector<std::string> warnings;
  std::string error, next;
};
std::string responseJSON(const response& r);

// ---- planning result ----

struct planResult {
  std::vector<action> actions;
  std::vector<std::string> warnings;
  Error err;
};

// ---- GitHub repository references ----

struct repoRef {
  std::string owner, repo, ref, path;
};
// "<web host>/owner/repo[.git]" or ".../tree/<ref>/<path>"; anything else none.
std::optional<repoRef> parseGitHubRepoSource(std::string_view source, std::string_view webHost);
std::string joinURLPath(std::initializer_list<std::string_view> parts);

// ---- archives ----

inline constexpr int kMaxArchiveFiles = 20000;
inline constexpr int64_t kMaxArchiveFileBytes = 16777216;
inline constexpr int64_t kMaxArchiveTotalBytes = 268435456;
inline constexpr int64_t kMaxTarballBytes = 67108864;
// Past the floor, output may not grow beyond this many times the archive.
inline constexpr int64_t kMaxArchiveRatio = 200;
inline constexpr int64_t kArchiveRatioFloor = 16777216;

// A tree on disk made for a call, with what removes it (always callable).
struct unpackedTree {
  std::string root;
  std::function<void()> cleanup;
};
// An archive entry name as a local "/" path: no root, drive, ":", device
// name or climb above the start ("/" and "\" both separate).
std::optional<std::string> localArchivePath(std::string_view name);
bool looksLikeZip(const std::string& path);
using archiveReader = std::function<Result<size_t>(char* buf, size_t n)>;
Result<int64_t> writeTarEntry(const std::string& target, const archiveReader& read, unsigned perm);
// Into a fresh 0700 folder; on failure nothing of it is left.
Result<unpackedTree> unpackPluginZip(const std::string& path);
// A gzip tarball in memory into dest (left for the caller to remove); its root name.
Result<std::string> unpackTarball(std::string_view gz, const std::string& dest);

// ---- plugin sources ----

struct preparedSource {
  std::string root, commit;
  std::function<void()> release;  // always callable
};

// ---- the tool's state ----

struct toolState {
  std::string root, home, quillmotHome;
  netclient::ProxySpec proxy;
  MCPConnector connectMCP;
  OnDisconnectFunc onDisconnect;
  ApprovalFunc approval;
  bool requireApprovedPlan = false;
  std::string githubWeb = "https://github.com";
  std::string githubRaw = "https://raw.githubusercontent.com";
  std::string githubAPI = "https://api.github.com";
  // Whether git runs here; without it a repository comes as a tarball.
  std::function<bool()> gitAvailable;
  // Makes the link of a linked plugin package.
  std::function<Result<>(const std::string& target, const std::string& link)> createSymlink;

  // Scopes and paths.
  std::string installScope(std::string_view kind, std::string_view source, const request& q) const;
  bool isProjectMCPJSONSource(std::string_view source) const;
  Result<std::string> configPath(std::string_view scope) const;
  std::string resolvePath(std::string_view path) const;

  // Fetching.
  Result<std::string> fetchText(const Context& ctx, std::string_view url) const;

  // MCP entries.
  action mcpEntryAction(const request& q, std::string_view source, config::PluginEntry entry) const;
  action remoteMCPAction(std::string_view url, const request& q) const;
  action localExecutableMCPAction(std::string_view path, const request& q) const;
  action packageMCPAction(const request& q) const;

  // Skills.
  Result<std::string> skillInstallRoot(std::string_view scope) const;
  Result<std::string> skillCanonicalPath(std::string_view name, std::string_view scope) const;
  Result<std::vector<std::string>> skillConflictTargets(std::string_view name, std::string_view scope) const;
  action skillAction(std::string_view mode, const request& q, const skillCandidate& c) const;
  action skillRootAction(std::string_view root, const std::vector<std::string>& names, const request& q) const;
  Result<> verifySkill(std::string_view scope, std::string_view name, action& a) const;
  bool isLinkTargetSafe(std::string_view source) const;

  // Planning.
  planResult plan(const Context& ctx, request& q) const;
  planResult planURL(const Context& ctx, const request& q) const;
  planResult planDownloadedURL(const Context& ctx, std::string_view url, const request& q) const;
  planResult tryGitHubRepo(const Context& ctx, const request& q) const;
  planResult planLocal(const std::string& path, const struct stat& info, const request& q) const;
  Result<std::vector<action>> localSkillActions(const std::string& path, const struct stat& info,
                                                const request& q) const;

  // Plugin packages.
  planResult planGitHubPluginPackage(const Context& ctx, const request& q) const;
  planResult localPluginPackageAction(const std::string& folder, const request& q) const;
  planResult planZipPlugin(const std::string& path, const request& q) const;
  Result<action> pluginPackageAction(std::string_view source, const request& q,
                                     const pluginpkg::ParsedPackage& parsed) const;
  Result<preparedSource> pluginSource(const Context& ctx, std::string_view source, std::string_view mode) const;
  Result<preparedSource> preparePluginSource(const Context& ctx, std::string_view source, std::string_view mode) const;
  Result<preparedSource> preparePluginZip(const std::string& path, std::string_view mode) const;
  Result<std::string> fetchGitHubTarball(const Context& ctx, const std::string& dest, std::string_view owner,
                                         std::string_view repo, std::string_view ref) const;
  planResult planClaudeMarketplace(const Context& ctx, const std::string& root, std::string_view commit,
                                   const request& q, const repoRef& ref) const;
  Result<> checkoutPluginCommit(const Context& ctx, const std::string& folder, std::string_view commit) const;
  Result<> applyInstallPluginPackage(const Context& ctx, action& a, const request& q) const;
  Result<> applyRemovePluginPackage(action& a) const;
  Result<> installCopiedPlugin(const std::string& source, const std::string& installRoot, bool replace,
                               const pluginpkg::ParsedPackage& parsed) const;
  Result<> replaceSymlink(const std::string& installRoot, const std::string& source, bool replace) const;

  // Applying.
  Result<> apply(const Context& ctx, action& a, const request& q) const;
  Result<> applyRegisterSkillRoot(action& a) const;
  Result<std::string> freeSkillTarget(const action& a) const;
  Result<> applyCopySkill(action& a) const;
  Result<> applyLinkSkill(action& a) const;
  Result<> applyInstallMCP(action& a, const request& q) const;
  Result<> applyRemoveSkill(action& a) const;
  Result<> applyRemoveSkillRoot(action& a) const;
  Result<> applyRemoveMCP(action& a) const;

  // Uninstalling.
  std::string executeUninstall(const request& q) const;
  std::vector<action> uninstallActionsForScope(std::string_view name, std::string_view scope) const;
};

// ---- MCP server lists ----

struct mcpParse {
  std::vector<config::PluginEntry> entries;
  std::vector<std::string> warnings;
  Error err;
};
mcpParse parseMCPJSON(std::string_view bytes);
mcpParse readMCPJSON(const std::string& path);
Result<> validateMCPEntry(const config::PluginEntry& e);
void mcpActionRisk(action& a, const config::PluginEntry& e);

// ---- skills ----

Result<skillCandidate> parseSkillContent(std::string_view text, std::string_view fallbackName,
                                         std::string_view sourcePath, bool strict);
Result<skillCandidate> readSkillFile(const std::string& path, std::string_view fallbackName, bool strict);
Result<std::vector<skillCandidate>> scanSkillRoot(const std::string& root, bool strict);
int pathDepth(std::string_view rel);
// The entries of a folder sorted by name.
Result<std::vector<std::filesystem::directory_entry>> sortedEntries(const std::filesystem::path& dir);
// What a copy may hold; a staging tree renamed into place as a whole need
// not write each file atomically.
struct copyLimits {
  int64_t maxBytes = 20971520;
  std::string_view what = "skill directory";
  bool durableEach = true;
};
Result<> copyDir(const std::string& source, const std::string& destination, const copyLimits& limits = {});
Result<> writeFreshFile(const std::string& path, std::string_view data, mode_t mode);
Result<> writeNewFile(const std::string& path, std::string_view bytes);

// Limits.
inline constexpr int64_t kFetchBodyLimit = 2097152;
inline constexpr size_t kMaxSkillCandidates = 200;
inline constexpr int64_t kMaxSkillDirBytes = 20971520;

// The package folder inside a clone: repoPath must stay inside it, links resolved.
Result<std::string> pluginRootFromClone(const std::string& clone, std::string_view repoPath);
Result<> makePluginSymlink(const std::string& target, const std::string& link);
Result<> verifyCopiedCapabilities(const std::string& folder, const pluginpkg::ParsedPackage& parsed);
// git through gitcmd with core.autocrlf=false, output and errors together.
struct gitRun {
  Error err;
  std::string output;
};
gitRun runPluginGit(const Context& ctx, const std::string& dir, const std::vector<std::string>& extraPairs,
                    const std::vector<std::string>& args);
// Only https reaches git, and http only for a loopback web host (tests).
std::vector<std::string> cloneProtocolPairsFor(std::string_view webHost);
std::string currentPluginGitBranch(const Context& ctx, const std::string& folder);
// Marketplace paths.
Result<std::string> cleanMarketplaceRelPath(std::string_view label, std::string_view value);
Result<std::string> claudeMarketplaceRelativePath(std::string_view pluginRoot, std::string_view source);
bool marketplaceSourceIsExternal(std::string_view source);

// The plan id of a request and its actions: "<risk>:sha256:<32 hex>".
std::string computePlanID(const request& q, const std::vector<action>& acts);

}  // namespace qm::installsource
