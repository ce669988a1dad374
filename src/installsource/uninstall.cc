// Uninstalling by name: the skills, skill roots and MCP servers of that
// name in the first scope that has any, removed in the same call.
#include <algorithm>
#include <filesystem>

#include "config/edit_load.h"
#include "config/expand.h"
#include "installsource/internal.h"
#include "pluginpkg/state.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Looks at the entry itself without following a link, so a dangling symlink still counts as
// present and can be removed. An error while asking counts as absent.
bool existsLink(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

// Only plans: nothing is removed until executeUninstall applies the returned actions in order. A
// scope yields at most one skill or skill root, one server and, for global, one plugin package, so
// one name can produce three actions. An empty result sends the caller on to its next scope.
std::vector<action> toolState::uninstallActionsForScope(std::string_view name, std::string_view scope) const {
  std::vector<action> out;
  auto cfgPath = configPath(scope);
  // Without a config path the scope yields nothing, not even a skill that exists on disk.
  if (!cfgPath) return out;
  const config::Config cfg = config::loadForEdit(*cfgPath, false);
  // A skill file or folder first, else a registered root holding it.
  if (isValidSkillName(name)) {
    std::string folder;
    if (scope == "global") {
      // With no home folder the global folder stays empty and the disk lookup is skipped;
      // registered roots are still scanned.
      if (!quillmotHome.empty()) folder = (fs::path(quillmotHome) / "skills").string();
    } else {
      folder = (fs::path(root) / ".quillmot" / "skills").string();
    }
    std::string found;
    if (!folder.empty()) {
      const fs::path flat = fs::path(folder) / (std::string(name) + ".md");
      const fs::path dir = fs::path(folder) / std::string(name);
      // The flat file wins over the folder of the same name. For "lint" that is lint.md first,
      // then lint/SKILL.md, and in the second case the target is the whole lint folder, not the
      // file inside it.
      if (existsLink(flat)) {
        found = flat.string();
      } else if (existsLink(dir / "SKILL.md")) {
        found = dir.string();
      }
    }
    if (!found.empty()) {
      action a;
      a.kind = "skill";
      a.step = "remove_skill";
      a.riskLevel = "low";
      a.name = std::string(name);
      a.scope = std::string(scope);
      a.target = found;
      a.configPath = *cfgPath;
      out.push_back(std::move(a));
    } else {
      for (const std::string& entry : cfg.Skills.Paths) {
        auto scanned = scanSkillRoot(resolvePath(config::ExpandVars(entry)), false);
        // A root that cannot be scanned is passed over so that it does not block a match in a
        // later one.
        if (!scanned) continue;
        std::vector<std::string> names;
        for (const auto& c : *scanned) names.push_back(c.Name);
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        // Removing the root affects the other skills in it too, so the action lists them all,
        // sorted, and not just the one asked for.
        std::sort(names.begin(), names.end());
        action a;
        a.kind = "skill";
        a.step = "remove_skill_root";
        a.riskLevel = "medium";
        a.riskReasons = {
            "removes a registered skill root from [skills].paths and may hide every skill in that folder"};
        a.name = std::string(name);
        a.scope = std::string(scope);
        // The target is the entry as the config spells it, before variables are expanded, and not
        // the resolved path that was scanned.
        a.target = entry;
        a.configPath = *cfgPath;
        a.skills = names;
        a.skillCount = static_cast<int>(names.size());
        out.push_back(std::move(a));
        break;
      }
    }
  }
  for (const auto& e : cfg.Plugins) {
    if (e.Name != name) continue;
    action a;
    a.kind = "mcp";
    a.step = "remove_mcp_server";
    a.riskLevel = "medium";
    a.riskReasons = {"disconnects a running server and drops its tools from the active session"};
    a.name = std::string(name);
    a.scope = std::string(scope);
    a.target = e.URL;
    a.configPath = *cfgPath;
    const std::string t = normalizeTransport(e.Type);
    // A type that does not normalize to sse or http is reported as stdio.
    a.transport = t == "sse" || t == "http" ? t : "stdio";
    out.push_back(std::move(a));
    break;
  }
  if (scope == "global" && !quillmotHome.empty()) {
    // A state that cannot be read hides plugin packages from the search.
    if (auto state = pluginpkg::LoadState(quillmotHome); state) {
      for (const auto& p : state->Plugins) {
        if (p.Name != name) continue;
        action a;
        a.kind = "plugin";
        a.step = "remove_plugin_package";
        a.riskLevel = "medium";
        a.riskReasons = {"removes a plugin package and disables its skills, hooks, and MCP servers"};
        a.name = std::string(name);
        a.scope = "global";
        a.target = pluginpkg::ResolveRoot(quillmotHome, p.Root);
        // A package is recorded in the plugin state file, so this action names that file where the
        // others name the config.
        a.configPath = (fs::path(quillmotHome) / std::string(pluginpkg::kStateFileName)).string();
        a.manifestKind = p.ManifestKind;
        a.version = p.Version;
        out.push_back(std::move(a));
        break;
      }
    }
  }
  return out;
}

std::string toolState::executeUninstall(const request& q) const {
  std::vector<std::string> scopes;
  // An explicit scope is the only one searched. Otherwise the project comes before global, and the
  // first scope with a match ends the search, so a global item of the same name stays installed.
  if (q.scopeExplicit) {
    scopes = {q.scope};
  } else {
    if (!text::TrimSpace(root).empty()) scopes.push_back("project");
    scopes.push_back("global");
  }
  std::vector<action> acts;
  for (const std::string& s : scopes) {
    acts = uninstallActionsForScope(q.name, s);
    if (!acts.empty()) break;
  }
  response r;
  r.op = q.op;
  r.source = q.source;
  r.name = q.name;
  r.mode = q.mode;
  if (acts.empty()) {
    r.status = "blocked";
    r.scope = text::Join(scopes, "/");
    r.next = "No installed skill or MCP server matched that name in the chosen scope.";
    return responseJSON(r);
  }
  // A cancelled call must not stop a removal halfway.
  const Context never = Background();
  int done = 0;
  for (action& a : acts) {
    // A failure does not end the loop; the remaining actions are still tried. With two actions,
    // one success gives "partial" and none gives "failed".
    if (auto res = apply(never, a, q); !res) {
      a.status = "failed";
      a.error = res.error().Message();
      a.next = "Inspect the error, then retry op=uninstall.";
    } else {
      a.status = "done";
      ++done;
    }
  }
  r.ok = done == static_cast<int>(acts.size());
  r.status = r.ok ? "done" : done > 0 ? "partial" : "failed";
  r.applied = true;
  r.scope = commonActionScope(acts);
  r.actions = publicActions(acts);
  if (r.ok) r.next = "Removed.";
  return responseJSON(r);
}

}  // namespace qm::installsource
