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
  std::vector<std::string> warnings;
  std::string error, next;

  // Internal: never written.
  std::optional<config::PluginEntry> entry;
  std::optional<skillCandidate> skill;
  std::function<void()> disconnect;
  std::function<void()> cleanup;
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
Result<> copyDir(const std::string& source, const std::string& destination);
Result<> writeNewFile(const std::string& path, std::string_view bytes);

// Limits.
inline constexpr int64_t kFetchBodyLimit = 2097152;
inline constexpr size_t kMaxSkillCandidates = 200;
inline constexpr int64_t kMaxSkillDirBytes = 20971520;

// The plan id of a request and its actions: "<risk>:sha256:<32 hex>".
std::string computePlanID(const request& q, const std::vector<action>& acts);

}  // namespace qm::installsource
