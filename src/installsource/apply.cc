// The step dispatch of applies and uninstalls: skill copies, links and
// roots, MCP installs with their rollback, and the removals.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "config/edit/edit.h"
#include "config/edit/edit_skills.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/write.h"
#include "installsource/internal.h"
#include "skill/store.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Looks at the path itself and not at what it leads to, so a dangling link counts as existing and
// blocks a new skill of that name.
bool existsNoFollow(const std::string& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

// Returns a copy, so the result stays valid when the list in cfg is changed later. The copy's
// Source is set to the given origin, whatever the list held. The first entry of that name wins.
std::optional<config::PluginEntry> findEntry(const config::Config& cfg, std::string_view name, std::string_view origin) {
  for (const auto& e : cfg.Plugins) {
    if (e.Name == name) {
      config::PluginEntry c = e;
      c.Source.value = std::string(origin);
      return c;
    }
  }
  return std::nullopt;
}

// Tells whether an entry was edited between two reads of the config. Source is left out, as
// findEntry overwrites it. A new field of PluginEntry that matters to a server has to be added
// here, or a change to it goes unnoticed.
bool sameEntry(const config::PluginEntry& a, const config::PluginEntry& b) {
  return a.Name == b.Name && a.Type == b.Type && a.Command == b.Command && a.Args == b.Args && a.Env == b.Env &&
         a.URL == b.URL && a.Headers == b.Headers && a.StartupTimeoutSeconds == b.StartupTimeoutSeconds &&
         a.CallTimeoutSeconds == b.CallTimeoutSeconds && a.ToolTimeoutSeconds == b.ToolTimeoutSeconds &&
         a.Concurrency == b.Concurrency && a.AutoStart == b.AutoStart && a.Tier == b.Tier;
}

// Keeps both failures: the text reads like "refused; rollback failed: timeout", and both errors
// stay reachable as causes.
Error joinErr(const Error& first, std::string_view what, const Error& second) {
  return Error::WithCause(first.Message() + "; " + std::string(what) + ": " + second.Message(),
                          Error::Join({first, second}));
}

}  // namespace

// Picks the handler by kind first and then by step, so a step name is valid only under its own
// kind. Handlers report through the action itself: they fill in or clear fields such as target,
// canonicalPath and warnings, which is why it is passed by reference.
Result<> toolState::apply(const Context& ctx, action& a, const request& q) const {
  if (a.kind == "skill") {
    if (a.step == "copy_skill") return applyCopySkill(a);
    if (a.step == "link_skill") return applyLinkSkill(a);
    if (a.step == "register_skill_root") return applyRegisterSkillRoot(a);
    if (a.step == "remove_skill") return applyRemoveSkill(a);
    if (a.step == "remove_skill_root") return applyRemoveSkillRoot(a);
    return Fail(text::GoErrorf("unknown skill action %q", a.step));
  }
  if (a.kind == "mcp") {
    if (a.step == "install_mcp_server") return applyInstallMCP(a, q);
    if (a.step == "remove_mcp_server") return applyRemoveMCP(a);
    return Fail(text::GoErrorf("unknown mcp action %q", a.step));
  }
  if (a.kind == "plugin") {
    if (a.step == "install_plugin_package") return applyInstallPluginPackage(ctx, a, q);
    if (a.step == "remove_plugin_package") return applyRemovePluginPackage(a);
    return Fail(text::GoErrorf("unknown plugin action %q", a.step));
  }
  return Fail(text::GoErrorf("unknown install action kind %q", a.kind));
}

// Writes the root into the config first, then builds a skill store over the custom paths and looks
// up each planned skill, so success means the skills can really be found there.
Result<> toolState::applyRegisterSkillRoot(action& a) const {
  if (a.configPath.empty()) {
    QM_ASSIGN_OR_RETURN(a.configPath, configPath(a.scope));
  }
  QM_TRY(config::editConfigFile(a.configPath, true,
                                [&](config::Config& cfg) -> Result<> { return config::AddSkillPath(cfg, a.source); }));
  // The source is added to the paths read back, so the store searches it in exactly the form the
  // action holds.
  std::vector<std::string> paths = config::loadForEdit(a.configPath, false).SkillCustomPaths();
  paths.push_back(a.source);
  skill::Options so;
  so.HomeDir = home;
  so.QuillmotHomeDir = quillmotHome;
  so.ProjectRoot = root;
  so.CustomPaths = paths;
  so.DisableBuiltins = true;
  auto store = skill::New(std::move(so));
  for (const std::string& name : a.skills) {
    auto found = store->Read(name);
    if (!found)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("skill %q was registered but is not discoverable", name)));
    a.discoverable = true;
    // With several skills, the first one found sets the path and later ones leave it; a path set
    // earlier is kept as well.
    if (a.canonicalPath.empty()) a.canonicalPath = found->Path;
    if (text::TrimSpace(found->Description).empty())
      a.warnings.push_back(text::Sprintf(
          "skill %q has no description frontmatter; it is installed but the skills index will use a placeholder",
          name));
  }
  // Read and List are asked separately: the loop above sets discoverable, and this one sets
  // indexed as soon as one planned skill is listed.
  for (const auto& s : store->List())
    for (const std::string& name : a.skills)
      if (s.Name == name) a.indexed = true;
  a.target = a.source;
  return Ok();
}

// The canonical path of a skill about to be written, when nothing of that
// name is there yet: never over an existing folder, file or link.
Result<std::string> toolState::freeSkillTarget(const action& a) const {
  QM_ASSIGN_OR_RETURN(std::string canonical, skillCanonicalPath(a.name, a.scope));
  // A name can be taken at more places than the path to be written, so each conflict target is
  // checked, not just the canonical one.
  QM_ASSIGN_OR_RETURN(std::vector<std::string> conflicts, skillConflictTargets(a.name, a.scope));
  for (const std::string& c : conflicts)
    if (existsNoFollow(c))
      return Fail(newErr(ErrTargetExists, text::Sprintf("skill %q already exists at %s", a.name, c)));
  // Callers use a.skill without a check of their own and rely on this one.
  if (!a.skill) return Fail(newErr(ErrManifestInvalid, "skill action has no planned skill"));
  return canonical;
}

Result<> toolState::applyCopySkill(action& a) const {
  QM_ASSIGN_OR_RETURN(std::string canonical, freeSkillTarget(a));
  const fs::path folder = fs::path(canonical).parent_path();
  // A folder skill is copied whole into the parent of the canonical path; a single-file skill has
  // only its planned content written, at the canonical path itself.
  if (a.skill->IsDir) {
    QM_TRY(copyDir(a.skill->SourcePath, folder.string()));
  } else {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return Fail(Error::New(text::Sprintf("mkdir %s: %s", folder.string(), ec.message())));
    QM_TRY(writeNewFile(canonical, a.skill->Content));
  }
  // Both paths are set before verifySkill, which receives the action.
  a.target = a.canonicalPath = canonical;
  return verifySkill(a.scope, a.name, a);
}

Result<> toolState::applyLinkSkill(action& a) const {
  QM_ASSIGN_OR_RETURN(std::string canonical, freeSkillTarget(a));
  // What is linked depends on the source. For a canonical path /r/s/f, a folder skill becomes the
  // link /r/s and a file skill the link /r/s/f, so that both are reached through /r/s/f.
  const std::string link = a.skill->IsDir ? fs::path(canonical).parent_path().string() : canonical;
  // Decided before any folder or link is made, so a refused source leaves nothing on disk. The
  // action still carries the raised risk and its reason.
  if (!isLinkTargetSafe(a.source)) {
    a.riskLevel = "high";
    a.riskReasons.push_back("link target is an absolute path outside the project or home root");
    return Fail(newErr(ErrLinkTargetEscapes,
                       text::Sprintf("skill %q source %s is outside %s and %s", a.name, a.source, root, home)));
  }
  std::error_code ec;
  fs::create_directories(fs::path(link).parent_path(), ec);
  if (ec) return Fail(Error::New(text::Sprintf("mkdir %s: %s", fs::path(link).parent_path().string(), ec.message())));
  // Creating a link fails when the name is taken, so something that appeared after the earlier
  // check is not overwritten.
  fs::create_symlink(a.source, link, ec);
  if (ec) return Fail(Error::New(text::Sprintf("symlink %s: %s", link, ec.message())));
  a.target = link;
  a.canonicalPath = canonical;
  return verifySkill(a.scope, a.name, a);
}

// Connects the new server before saving it, so an entry that cannot connect never reaches the
// config. A running server of the same name is stopped first and started again if connecting or
// saving fails.
Result<> toolState::applyInstallMCP(action& a, const request& q) const {
  if (!a.entry || a.entry->Name.empty()) return Fail(newErr(ErrManifestInvalid, "MCP action has no server entry"));
  if (a.configPath.empty()) {
    QM_ASSIGN_OR_RETURN(a.configPath, configPath(a.scope));
  }
  const config::PluginEntry entry = *a.entry;
  const std::string origin = a.scope == "project" ? "project_config" : "user_config";
  // Checked before anything starts: a bad entry never launches a program.
  QM_TRY(validateMCPEntry(entry));
  {
    // Tries the insert on a default config, so an entry that UpsertPlugin refuses is found while
    // the old server is still running.
    config::Config probe = config::Default();
    QM_TRY(probe.UpsertPlugin(entry));
  }
  QM_ASSIGN_OR_RETURN(config::Config loaded, config::loadForEditStrict(a.configPath, true));
  // This copy serves twice: as the server to reconnect on failure, and as the state the config
  // must still have when the entry is saved.
  const std::optional<config::PluginEntry> previous = findEntry(loaded, entry.Name, origin);
  const std::string exists = text::Sprintf("MCP server %q already exists in %s; retry with replace=true to update it",
                                           entry.Name, a.configPath);
  if (previous && !q.replace) return Fail(newErr(ErrTargetExists, exists));
  bool oldDisconnected = false;
  // Only a true result is remembered, so a failure does not start an old server that was not
  // stopped here.
  if (previous && onDisconnect) oldDisconnected = onDisconnect(entry.Name);

  auto restore = [&]() -> Result<> {
    if (!oldDisconnected || !connectMCP || !previous || previous->Name.empty()) return Ok();
    auto r = connectMCP(*previous);
    if (!r) return Fail(r.error());
    return Ok();
  };
  bool connected = false;
  if (connectMCP) {
    auto r = connectMCP(entry);
    if (!r) {
      if (auto back = restore(); !back) return Fail(joinErr(r.error(), "reconnect previous server failed", back.error()));
      return Fail(r.error());
    }
    a.toolCount = r->ToolCount;
    a.disconnect = r->Disconnect;
    connected = a.disconnect != nullptr || r->ToolCount >= 0;
  }
  auto rollback = [&]() -> Result<> {
    if (connected && a.disconnect) {
      // The action's handle is emptied before the call, so whoever holds the action afterwards
      // cannot disconnect the same server again.
      auto d = std::exchange(a.disconnect, nullptr);
      d();
    }
    return restore();
  };
  auto edit = config::editConfigFile(a.configPath, true, [&](config::Config& cfg) -> Result<> {
    // Connecting can take a while, and the config may have changed since it was loaded. With
    // replace, the entry must be as it was: if its Args were ["a"] and are now ["b"], or it has
    // appeared or vanished, the edit fails. Without replace, it must still be absent.
    const std::optional<config::PluginEntry> now = findEntry(cfg, entry.Name, origin);
    if (q.replace) {
      if (now.has_value() != previous.has_value() || (now && !sameEntry(*now, *previous)))
        return Fail(text::GoErrorf("MCP server %q changed while it was connecting", entry.Name));
    } else if (now) {
      return Fail(newErr(ErrTargetExists, exists));
    }
    return cfg.UpsertPlugin(entry);
  });
  // Nothing was saved for the new server, so it is stopped before the previous one is started
  // again.
  if (!edit) {
    if (auto back = rollback(); !back) return Fail(joinErr(edit.error(), "rollback failed", back.error()));
    return Fail(edit.error());
  }
  return Ok();
}

Result<> toolState::applyRemoveSkill(action& a) const {
  if (a.target.empty()) return Fail(newErr(ErrManifestInvalid, "remove_skill action is missing target"));
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(a.target, ec);
  // Tested before ec, because a missing path may set ec as well. Something already gone counts as
  // removed.
  if (st.type() == fs::file_type::not_found) {
    a.target.clear();
    return Ok();
  }
  if (ec) return Fail(Error::New(text::Sprintf("lstat %s: %s", a.target, ec.message())));
  // For a link this removes the link alone, so a linked skill's source folder stays untouched.
  fs::remove_all(a.target, ec);
  if (ec) return Fail(Error::New(text::Sprintf("remove %s: %s", a.target, ec.message())));
  a.target.clear();
  return Ok();
}

Result<> toolState::applyRemoveSkillRoot(action& a) const {
  if (a.target.empty()) return Fail(newErr(ErrManifestInvalid, "remove_skill_root action is missing target"));
  QM_ASSIGN_OR_RETURN(config::EditRelease release, config::lockConfigFilesEdits({a.configPath}));
  // Releases the lock on each way out, including the early returns of the macros below. The lock
  // spans load, change and save, so that no other locked edit falls between them and gets lost.
  struct releaser {
    config::EditRelease r;
    ~releaser() { r(); }
  } held{release};
  QM_ASSIGN_OR_RETURN(config::Config cfg, config::loadForEditStrict(a.configPath, true));
  QM_ASSIGN_OR_RETURN(bool removed, config::RemoveSkillPath(cfg, a.target));
  // A root that was not listed leaves the file unwritten and is still a success.
  if (removed) QM_TRY(config::SaveTo(cfg, a.configPath));
  return Ok();
}

Result<> toolState::applyRemoveMCP(action& a) const {
  QM_ASSIGN_OR_RETURN(config::EditRelease release, config::lockConfigFilesEdits({a.configPath}));
  struct releaser {
    config::EditRelease r;
    ~releaser() { r(); }
  } held{release};
  QM_ASSIGN_OR_RETURN(config::Config cfg, config::loadForEditStrict(a.configPath, true));
  auto& list = cfg.Plugins;
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.Name == a.name; });
  // An unknown name succeeds without a save and without a disconnect.
  if (it == list.end()) return Ok();
  list.erase(it);
  QM_TRY(config::SaveTo(cfg, a.configPath));
  // Runs after the save: if saving fails, the server keeps running and the config still lists it.
  // The result is ignored, since the entry is already gone.
  if (onDisconnect) (void)onDisconnect(a.name);
  return Ok();
}

}  // namespace qm::installsource
