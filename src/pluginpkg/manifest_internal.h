// The steps of reading manifests that the native, foreign and older readers
// and the migration share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "path/style.h"
#include "pluginpkg/package.h"

namespace qm::pluginpkg {

path::PathStyle hostStyle();
// rel (slash-separated) under root, in the host's style.
std::string join(const std::string& root, std::string_view rel);

// The file's text with encoding detection, read below the package root
// (no link out of it, regular files only), refused past kMaxManifestBytes or
// kMaxManifestDepth. A missing file is the read error unchanged.
Result<std::string> readBoundedText(const std::string& root, const std::string& path, std::string_view name);
// readBoundedText then a lenient JSON decode.
Result<nlohmann::json> readJSONFile(const std::string& root, const std::string& path, std::string_view name);
// A contribution file's text below the package root, bounded like a fetched body.
Result<std::string> readPackageText(const std::string& root, const std::string& path);

// Refuses a member whose key matches none of known in any letter case.
Result<> refuseUnknownKeys(const nlohmann::json& obj, std::string_view label,
                           std::initializer_list<std::string_view> known);
Result<> labelled(std::string_view label, Result<> r);
// The name, version, description, homepage and repository of a manifest
// object, trimmed; type names the record in type mismatches.
Result<> readManifestTexts(const nlohmann::json& doc, std::string_view type, Manifest& m);

// The trimmed apiVersion of a document; "" when absent, null or empty.
Result<std::string> sniffManifestAPIVersion(const nlohmann::json& doc);
Result<> checkAPIVersionV2(std::string_view version);

Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& paths);
// The strict path list of a native manifest.
Result<std::vector<std::string>> parseV1PathList(const nlohmann::json* v, std::string_view label);
// The lenient path list of foreign and older manifests.
Result<std::vector<std::string>> parseSkillPaths(const nlohmann::json* v);
std::vector<std::string> unionPathLists(const std::vector<std::string>& a, const std::vector<std::string>& b);
Result<> validateRelativePath(std::string_view p);

// Hooks and servers; strict refuses unknown keys.
Result<Hook> parseV1Hook(const nlohmann::json& obj, std::string_view label, bool strict);
Result<HookMap> parseV1HookMap(const nlohmann::json* v, std::string_view label, bool strict);
HookMap normalizeHooks(HookMap hooks);
Result<HookMap> mergeV1Hooks(HookMap top, const HookMap& contributed);
Result<std::map<std::string, MCPServer>> parseV1MCPServerMap(const nlohmann::json* v, std::string_view label,
                                                             bool strict);
Result<std::map<std::string, MCPServer>> mergeV1MCPServers(std::map<std::string, MCPServer> top,
                                                           const std::map<std::string, MCPServer>& contributed);
nlohmann::ordered_json HookToJSON(const Hook& h);
nlohmann::ordered_json MCPServerToJSON(const MCPServer& s);

// The runtime block and capability references.
Result<std::optional<RuntimeSpec>> parseV1Runtime(const nlohmann::json* v);
Result<> validateRuntimeSlot(std::string_view slot);
bool validRuntimeProviderRef(std::string_view ref);
Result<std::vector<CapabilityRef>> parseCapabilityRefs(const nlohmann::json* v, std::string_view label,
                                                       bool asRequirements);
Result<> validateV2Capabilities(const Manifest& m);

Result<> validateManifest(std::string_view root, const Manifest& m);
// The checks on disk: warnings, or an error for a path that escapes.
Result<std::vector<std::string>> validateV1Paths(const std::string& root, const Manifest& m);
// Matches of a theme glob below root, sorted; an invalid element is an error.
Result<std::vector<std::string>> globThemePattern(const std::string& root, std::string_view pattern);
// Shell-style match of one path element ("*", "?", "[...]" with "^").
Result<bool> matchElement(std::string_view pattern, std::string_view name);
bool pathWithinRoot(const std::string& root, const std::string& target);

// The Claude and Codex imports (compat.cc).
struct ImportResult {
  std::vector<std::string> warnings;
  std::vector<CompatibilityIssue> issues;
};
ImportResult applyClaudeCompatibility(const std::string& root, Manifest& m);
ImportResult appendClaudeCompatibility(const std::string& root, Manifest& m);
Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& issues, const Package& pkg);
std::string claudeMCPServerID(std::string_view name, std::string_view transport, std::string_view command,
                              const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                              std::string_view url, const std::map<std::string, std::string>& headers);
bool claudeMatcherNeverFires(std::string_view matcher);
bool claudeMatcherIncludesTool(std::string_view matcher, std::string_view tool);
std::vector<std::string> uniqueSorted(std::vector<std::string> list);

// A Codex (codex set) or Claude manifest and the folder's side files (foreign.cc).
Result<ParsedPackage> parseCodexLike(const std::string& manifestPath, const std::string& root, std::string_view kind,
                                     bool codex);

// Whether the package's skill folders hold at least one skill; stops at the first.
bool hasSkillRef(const Package& pkg);
bool hasCommandRef(const Package& pkg);

// The agent reader of one folder below the package root (inventory.cc).
std::vector<AgentRef> loadAgentRefs(const std::string& root, const std::string& folder);

}  // namespace qm::pluginpkg
