/*
 * Turns a plugin folder's manifest into a checked Package. ParseDir tries the native file first,
 * then the Codex and Claude layouts, and moves on only when a manifest does not exist. The native
 * path settles the version before anything else, then merges the top-level lists with those under
 * "contributes" and checks names, paths and hooks as text before listed paths are resolved on
 * disk. A broken rule is an error and yields no package, while a listed folder that is merely
 * absent comes back as a warning beside the package.
 */
#include "pluginpkg/package.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/record.h"
#include "path/path.h"
#include "pluginpkg/manifest_internal.h"
#include "pluginpkg/state.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {

// Attached as the cause of the error from checkAPIVersionV2, so a caller can tell an old manifest
// from a broken one without comparing message text.
const Error ErrMissingAPIVersion = Error::Sentinel("missing apiVersion");

namespace {

std::vector<std::string> roots(const std::string& root, const std::vector<std::string>& rel) {
  std::vector<std::string> out;
  for (const std::string& r : rel) out.push_back(path::Join({root, path::FromSlash(r, hostStyle())}, hostStyle()));
  // Sorted after joining, because the separator affects the order: "a/b" sorts before "aB", but
  // "a\b" sorts after it.
  std::sort(out.begin(), out.end());
  return out;
}

// A drive path or a network path, on any host, or an absolute path of this host.
bool absoluteHookPath(std::string_view p) {
  // "C:\x" and "C:/x" count as absolute, but "C:x" does not; it then goes to validateRelativePath,
  // which refuses it for its drive letter. The cast is needed because isalpha is undefined for
  // negative char values.
  if (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) {
    return true;
  }
  if (p.starts_with("\\\\") || p.starts_with("//")) return true;
  return path::IsAbs(p, hostStyle());
}

// Stops at the first hook that breaks a rule. An event with an empty list passes, but its name
// must still not be blank.
Result<> validateHooks(const HookMap& hooks) {
  for (const auto& [event, list] : hooks) {
    if (text::TrimSpace(event).empty()) return Failf("hook event is required");
    for (const Hook& h : list) {
      if (h.Command.empty() && h.ContextFile.empty()) return Failf("hook command or contextFile is required");
      // The shell is checked only for hooks without args. With args, even an empty list, the hook
      // is exec-form and its shell text is ignored here.
      if (!h.ArgsSet && !validHookShell(h.Shell)) {
        return Failf("hook shell {} is not supported (use auto, bash, powershell, pwsh, or cmd)", text::Quote(h.Shell));
      }
      // A shell command is a line of text rather than a path, so it is not checked as one.
      // Otherwise an absolute command may point outside the package, while a relative one must
      // stay inside: "bin/x" passes and "../x" is refused.
      if (!h.Command.empty() && !h.ShellCommand && !absoluteHookPath(h.Command)) {
        QM_TRY(validateRelativePath(h.Command));
      }
      // Unlike the command and the working directory, a context file has no exception for absolute
      // paths.
      if (!h.ContextFile.empty()) QM_TRY(validateRelativePath(h.ContextFile));
      if (!h.Cwd.empty() && !absoluteHookPath(h.Cwd)) QM_TRY(validateRelativePath(h.Cwd));
    }
  }
  return Ok();
}

Result<ParsedPackage> parseNativeV2(const nlohmann::json& doc, std::string_view rootIn, std::string_view version) {
  // parseNative has already made this check; repeating it keeps the function from reading another
  // version if it is called from elsewhere.
  QM_TRY(checkAPIVersionV2(version));
  // "agents", "prompts" and "themes" are missing from this list because they are accepted only
  // under "contributes"; at the top level they are refused as unknown fields.
  QM_TRY(refuseUnknownKeys(doc, kManifestFileName,
                           {"apiVersion", "name", "version", "description", "homepage", "repository", "requires",
                            "provides", "runtime", "contributes", "skills", "commands", "hooks", "mcpServers"}));
  Manifest m;
  m.APIVersion = std::string(PluginAPIVersionV2);
  QM_TRY(labelled(kManifestFileName, readManifestTexts(doc, "Manifest", m)));
  // An absent or null "contributes" stays an empty object, so the lookups below find nothing and
  // need no special case. Any other non-object is refused by refuseUnknownKeys.
  nlohmann::json contributes = nlohmann::json::object();
  if (const nlohmann::json* c = json::FindKeyFold(doc, "contributes"); c && !c->is_null()) {
    QM_TRY(refuseUnknownKeys(*c, "contributes",
                             {"skills", "commands", "hooks", "mcpServers", "agents", "prompts", "themes"}));
    contributes = *c;
  }
  auto in = [](const nlohmann::json& o, const char* key) { return json::FindKeyFold(o, key); };
  QM_ASSIGN_OR_RETURN(auto topSkills, parseV1PathList(in(doc, "skills"), "skills"));
  QM_ASSIGN_OR_RETURN(auto topCommands, parseV1PathList(in(doc, "commands"), "commands"));
  QM_ASSIGN_OR_RETURN(auto cSkills, parseV1PathList(in(contributes, "skills"), "contributes.skills"));
  QM_ASSIGN_OR_RETURN(m.Agents, parseV1PathList(in(contributes, "agents"), "contributes.agents"));
  QM_ASSIGN_OR_RETURN(auto cCommands, parseV1PathList(in(contributes, "commands"), "contributes.commands"));
  QM_ASSIGN_OR_RETURN(m.Prompts, parseV1PathList(in(contributes, "prompts"), "contributes.prompts"));
  QM_ASSIGN_OR_RETURN(m.Themes, parseV1PathList(in(contributes, "themes"), "contributes.themes"));
  QM_ASSIGN_OR_RETURN(auto topHooks, parseV1HookMap(in(doc, "hooks"), "hooks", true));
  QM_ASSIGN_OR_RETURN(auto cHooks, parseV1HookMap(in(contributes, "hooks"), "contributes.hooks", true));
  QM_ASSIGN_OR_RETURN(auto topServers, parseV1MCPServerMap(in(doc, "mcpServers"), "mcpServers", true));
  QM_ASSIGN_OR_RETURN(auto cServers,
                      parseV1MCPServerMap(in(contributes, "mcpServers"), "contributes.mcpServers", true));
  QM_ASSIGN_OR_RETURN(m.Hooks, mergeV1Hooks(normalizeHooks(std::move(topHooks)), normalizeHooks(std::move(cHooks))));
  QM_ASSIGN_OR_RETURN(m.MCPServers, mergeV1MCPServers(std::move(topServers), cServers));
  QM_ASSIGN_OR_RETURN(m.Runtime, parseV1Runtime(in(doc, "runtime")));
  QM_ASSIGN_OR_RETURN(m.Requires, parseCapabilityRefs(in(doc, "requires"), "requires", true));
  QM_ASSIGN_OR_RETURN(m.Provides, parseCapabilityRefs(in(doc, "provides"), "provides", false));
  // Both lists are already cleaned, so "skills/" at the top level and "skills" under "contributes"
  // end up as one entry.
  m.Skills = unionPathLists(topSkills, cSkills);
  m.Commands = unionPathLists(topCommands, cCommands);

  const std::string root = path::Clean(rootIn, hostStyle());
  // The order matters: validateV1Paths joins the listed paths to the root and follows them on
  // disk, so they must have passed the textual checks first.
  QM_TRY(validateManifest(root, m));
  QM_TRY(validateV2Capabilities(m));
  QM_ASSIGN_OR_RETURN(std::vector<std::string> warnings, validateV1Paths(root, m));
  Package pkg{root, "quillmot", std::move(m), {}};
  // The manifest has been moved into pkg by now, so the report must be made from pkg and not from
  // m.
  pkg.Compatibility = compatibilityFor({}, pkg);
  return ParsedPackage{std::move(pkg), std::move(warnings)};
}

}  // namespace

// Gives empty text for a null document, a missing key, a null value or a blank string, and
// checkAPIVersionV2 reports all four as a missing version. A number or a list is an error of its
// own.
Result<std::string> sniffManifestAPIVersion(const nlohmann::json& doc) {
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return Failf("json: cannot unmarshal {} into manifest", json::KindName(doc));
  const nlohmann::json* v = json::FindKeyFold(doc, "apiVersion");
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Failf("{}: apiVersion must be a string", kManifestFileName);
  return text::Trimmed(v->get<std::string>());
}

// The match is exact: "quillmot.dev/plugin/v3" is unsupported, not read as far as possible.
// Surrounding spaces do no harm, since sniffManifestAPIVersion has trimmed them.
Result<> checkAPIVersionV2(std::string_view version) {
  if (version == PluginAPIVersionV2) return Ok();
  if (version.empty()) {
    return Fail(Error::WithCause(fmt::format("{}: {}; native manifests must declare {}", kManifestFileName,
                                             ErrMissingAPIVersion.Message(), PluginAPIVersionV2),
                                 ErrMissingAPIVersion));
  }
  return Failf("{}: unsupported apiVersion {}: want exact {}", kManifestFileName, text::Quote(version),
               PluginAPIVersionV2);
}

Result<> validateManifest(std::string_view root, const Manifest& m) {
  if (!IsValidName(m.Name)) return Failf("invalid plugin name {}", text::Quote(m.Name));
  // Theme entries may be globs; here they are checked as plain path text, and validateV1Paths
  // matches them on disk later.
  for (const auto* list : {&m.Skills, &m.Commands, &m.Agents, &m.Prompts, &m.Themes}) {
    for (const std::string& p : *list) QM_TRY(validateRelativePath(p));
  }
  QM_TRY(validateHooks(m.Hooks));
  for (const auto& [name, s] : m.MCPServers) {
    if (!IsValidName(name)) return Failf("invalid MCP server name {}", text::Quote(name));
  }
  QM_TRY(fileutil::osfile::Stat(std::string(root)));
  return Ok();
}

std::vector<std::string> Package::SkillRoots() const { return roots(Root, Manifest.Skills); }
std::vector<std::string> Package::AgentRoots() const { return roots(Root, Manifest.Agents); }
std::vector<std::string> Package::CommandRoots() const { return roots(Root, Manifest.Commands); }
std::vector<std::string> Package::PromptRoots() const { return roots(Root, Manifest.Prompts); }

std::string ManifestPath(const Package& pkg) {
  if (pkg.ManifestKind == "codex") return path::Join({pkg.Root, ".codex-plugin", "plugin.json"}, hostStyle());
  if (pkg.ManifestKind == "claude") return path::Join({pkg.Root, ".claude-plugin", "plugin.json"}, hostStyle());
  // Every kind other than "codex" and "claude", an empty one included, gets the native path.
  return path::Join({pkg.Root, kManifestFileName}, hostStyle());
}

bool validHookShell(std::string_view shell) {
  const std::string s = text::ToLowerASCII(text::TrimSpace(shell));
  return s.empty() || s == "auto" || s == "bash" || s == "powershell" || s == "pwsh" || s == "cmd";
}

Result<ParsedPackage> parseNative(std::string_view manifestPath, std::string_view rootIn) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, readJSONFile(std::string(rootIn), std::string(manifestPath), kManifestFileName));
  QM_ASSIGN_OR_RETURN(std::string version, sniffManifestAPIVersion(doc));
  // Runs before the strict parse so that an old manifest with an extra key, such as
  // {"name":"x","note":1}, is reported as lacking apiVersion and not as having an unknown field.
  QM_TRY(checkAPIVersionV2(version));
  return parseNativeV2(doc, rootIn, version);
}

Result<ParsedPackage> ParseDir(std::string_view dir) {
  const std::string root = path::Clean(dir, hostStyle());
  auto native = parseNative(path::Join({root, kManifestFileName}, hostStyle()), root);
  if (native || !fileutil::osfile::IsNotExist(native.error())) return native;
  auto codex = parseCodexLike(path::Join({root, ".codex-plugin", "plugin.json"}, hostStyle()), root, "codex", true);
  if (codex || !fileutil::osfile::IsNotExist(codex.error())) return codex;
  auto claude =
      parseCodexLike(path::Join({root, ".claude-plugin", "plugin.json"}, hostStyle()), root, "claude", false);
  if (claude || !fileutil::osfile::IsNotExist(claude.error())) return claude;
  // Reached only when all three manifests are absent.
  return Failf("no {}, {}, or {} found", kManifestFileName, kCodexManifest, kClaudeManifest);
}

}  // namespace qm::pluginpkg
