// Codex and Claude Code plugin layouts: their manifests, the conventional
// folders of the Claude layout and the Codex start-up hook.
#include <filesystem>

#include <fmt/format.h>

#include "command/command.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/record.h"
#include "path/path.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/manifest_internal.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// A failed stat, as for a missing path, counts as not regular.
bool regularFile(const std::string& p) {
  auto info = fileutil::osfile::Stat(p);
  return info && info->is_regular;
}

// Looks one level down only: "skills/a/SKILL.md" counts, "skills/SKILL.md" does not. A folder that
// cannot be listed holds no skill.
bool dirContainsSkill(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code tec;
    if (!it->is_directory(tec)) continue;
    if (regularFile((it->path() / "SKILL.md").string())) return true;
  }
  return false;
}

// Entries are cleaned before comparing, so "./commands/" equals "commands". name itself must
// already be clean and use forward slashes.
bool containsPathEntry(const std::vector<std::string>& list, std::string_view name) {
  for (const std::string& e : list) {
    const std::string cleaned = path::ToSlash(path::Clean(path::FromSlash(e, hostStyle()), hostStyle()), hostStyle());
    if (cleaned == name) return true;
  }
  return false;
}

// Declared skills switch the skill folders off, while command and agent folders are added to
// whatever the manifest declares, unless already listed.
void applyClaudeConventionDirs(const std::string& root, Manifest& m) {
  if (m.Skills.empty()) {
    for (std::string_view f : {"skills", ".claude/skills"}) {
      if (dirContainsSkill(join(root, f))) m.Skills.emplace_back(f);
    }
  }
  for (std::string_view f : {"commands", ".claude/commands"}) {
    auto [cmds, err] = command::Load({join(root, f)});
    (void)err;  // single unreadable files do not decide about the folder
    if (!cmds.empty() && !containsPathEntry(m.Commands, f)) m.Commands.emplace_back(f);
  }
  if (!loadAgentRefs(root, join(root, "agents")).empty() && !containsPathEntry(m.Agents, "agents")) {
    m.Agents.emplace_back("agents");
  }
}

}  // namespace

Result<ParsedPackage> parseCodexLike(const std::string& manifestPath, const std::string& root, std::string_view kind,
                                     bool codex) {
  const std::string name = codex ? std::string(kCodexManifest) : std::string(kClaudeManifest);
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, readJSONFile(root, manifestPath, name));
  // A null document passes as an empty manifest and is left to validateManifest to judge.
  if (!doc.is_null() && !doc.is_object()) {
    return Failf("json: cannot unmarshal {} into Go value of type pluginpkg.codexManifest", json::KindName(doc));
  }
  Manifest m;
  if (doc.is_object()) {
    // Has to run before the hook is built below, whose description uses m.Name.
    QM_TRY(readManifestTexts(doc, "codexManifest", m));
    QM_ASSIGN_OR_RETURN(m.Skills, parseSkillPaths(json::FindKeyFold(doc, "skills")));
    QM_ASSIGN_OR_RETURN(m.Commands, parseSkillPaths(json::FindKeyFold(doc, "commands")));
  }
  ImportResult imported;
  if (codex) {
    // This hook goes in before applyClaudeCompatibility runs, so it stays ahead of the CLAUDE.md
    // context hook.
    const std::string hook = path::Join({root, "hooks", "session-start-codex"}, hostStyle());
    if (regularFile(hook)) {
      Hook h;
      h.Command = hook;
      h.Cwd = root;
      h.Description = "Codex-compatible session start hook from " + m.Name;
      m.Hooks = {{"SessionStart", {h}}};
    }
    imported = applyClaudeCompatibility(root, m);
  } else {
    applyClaudeConventionDirs(root, m);
    imported = appendClaudeCompatibility(root, m);
  }
  // m is checked while still whole; the next statement moves it into pkg, and compatibilityFor
  // then reads it from there.
  QM_TRY(validateManifest(root, m));
  Package pkg{root, std::string(kind), std::move(m), {}};
  pkg.Compatibility = compatibilityFor(imported.issues, pkg);
  return ParsedPackage{std::move(pkg), std::move(imported.warnings)};
}

}  // namespace qm::pluginpkg
