/*
 * Turns an older native manifest, one without apiVersion, into the v2 format.
 * ParseNativeForMigrate reads and validates it into a Package, MigrateManifestToV2 renders that
 * Package as JSON text, and WriteMigratedManifestV2 backs up the old file and replaces it. The
 * steps share no state, and nothing is written to disk before the last one, so a caller can
 * inspect the document first.
 */
#include "pluginpkg/migrate.h"

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/record.h"
#include "path/path.h"
#include "pluginpkg/manifest_internal.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// A null document is accepted as an empty manifest and left for validateManifest to judge; other
// non-objects are refused. Hooks and servers are parsed with strict off, so unknown keys in them
// don't stop a migration.
Result<ParsedPackage> parseNativeLegacy(const nlohmann::json& doc, const std::string& root) {
  Manifest m;
  if (!doc.is_null() && !doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type pluginpkg.legacyManifest", json::KindName(doc));
  }
  if (doc.is_object()) {
    QM_TRY(readManifestTexts(doc, "legacyManifest", m));
    QM_ASSIGN_OR_RETURN(m.Skills, parseSkillPaths(json::FindKeyFold(doc, "skills")));
    QM_ASSIGN_OR_RETURN(m.Commands, parseSkillPaths(json::FindKeyFold(doc, "commands")));
    QM_ASSIGN_OR_RETURN(HookMap hooks, parseV1HookMap(json::FindKeyFold(doc, "hooks"), "hooks", false));
    m.Hooks = normalizeHooks(std::move(hooks));
    QM_ASSIGN_OR_RETURN(m.MCPServers, parseV1MCPServerMap(json::FindKeyFold(doc, "mcpServers"), "mcpServers", false));
  }
  QM_TRY(validateManifest(root, m));
  ImportResult imported = applyClaudeCompatibility(root, m);
  // Checked again because the Claude import may have changed the manifest since the first check.
  QM_TRY(validateManifest(root, m));
  Package pkg{root, "quillmot", std::move(m), {}};
  // Computed after the move, since it needs the finished package as well as the import's issues.
  pkg.Compatibility = compatibilityFor(imported.issues, pkg);
  return ParsedPackage{std::move(pkg), std::move(imported.warnings)};
}

std::string manifestPath(std::string_view folder) {
  return path::Join({path::Clean(folder, hostStyle()), kManifestFileName}, hostStyle());
}

}  // namespace

Result<ParsedPackage> ParseNativeForMigrate(std::string_view folder) {
  const std::string root = path::Clean(folder, hostStyle());
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, readJSONFile(root, manifestPath(root), kManifestFileName));
  QM_ASSIGN_OR_RETURN(std::string version, sniffManifestAPIVersion(doc));
  if (version == PluginAPIVersionV2) {
    return Failf("{}: already uses {}; migration only supports pre-extension manifests without apiVersion",
                 kManifestFileName, PluginAPIVersionV2);
  }
  // Absent, null and empty versions all arrive here as "" and go on; another version must get
  // through the v2 check, which reports it.
  if (!version.empty()) QM_TRY(checkAPIVersionV2(version));
  return parseNativeLegacy(doc, root);
}

Result<std::string> MigrateManifestToV2(const Package& pkg) {
  const Manifest& m = pkg.Manifest;
  using oj = nlohmann::ordered_json;
  // An ordered_json object keeps insertion order, so the order of the statements below is the
  // order of keys in the file.
  oj contributes = oj::object();
  auto paths = [&](const char* key, const std::vector<std::string>& list) {
    if (!list.empty()) contributes[key] = list;
  };
  // Keys in ascending order: the document's objects come from hash maps.
  paths("agents", m.Agents);
  paths("commands", m.Commands);
  if (!m.Hooks.empty()) {
    oj hooks = oj::object();
    for (const auto& [event, list] : m.Hooks) {
      oj arr = oj::array();
      for (const Hook& h : list) arr.push_back(HookToJSON(h));
      hooks[event] = std::move(arr);
    }
    contributes["hooks"] = std::move(hooks);
  }
  if (!m.MCPServers.empty()) {
    oj servers = oj::object();
    for (const auto& [name, s] : m.MCPServers) servers[name] = MCPServerToJSON(s);
    contributes["mcpServers"] = std::move(servers);
  }
  paths("prompts", m.Prompts);
  paths("skills", m.Skills);
  paths("themes", m.Themes);
  oj doc = oj::object();
  doc["apiVersion"] = PluginAPIVersionV2;
  // Empty sections and texts are left out, but name and version are written regardless.
  if (!contributes.empty()) doc["contributes"] = std::move(contributes);
  if (!m.Description.empty()) doc["description"] = m.Description;
  if (!m.Homepage.empty()) doc["homepage"] = m.Homepage;
  doc["name"] = m.Name;
  if (!m.Repository.empty()) doc["repository"] = m.Repository;
  doc["version"] = m.Version.empty() ? "1.0.0" : m.Version;
  return json::Encode(doc, json::FileOptions());
}

Result<> WriteMigratedManifestV2(std::string_view folder, std::string_view document) {
  const std::string target = manifestPath(folder);
  if (auto old = fileutil::osfile::ReadFile(target)) {
    // A failed backup returns before the target is touched, so the old manifest stays in place.
    if (auto saved = fileutil::AtomicWriteFileStrict(target + ".bak", *old, 0644); !saved) {
      return Fail(Wrap(saved.error(), "migrate: backup"));
    }
  }
  std::string doc(document);
  // Ends the file with a newline without doubling one that is already there.
  if (!doc.ends_with('\n')) doc += '\n';
  return fileutil::AtomicWriteFileStrict(target, doc, 0644);
}

}  // namespace qm::pluginpkg
