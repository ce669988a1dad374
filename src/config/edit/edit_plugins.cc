/*
 * Changes MCP server entries in memory and in the files that declare them. The Source of an entry
 * leads to one file, which is then edited under the edit locks: TOML files by load, change and
 * SaveTo, .mcp.json through its own helpers, and the legacy JSON file by a planned edit. Installs
 * and planned edits keep the old bytes, so a later failure can write them back. The public edits
 * lock before they load; removePluginFromSourceForRootLocked and the planning functions leave that
 * to their caller.
 */
#include "config/edit/edit_plugins.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/activation.h"
#include "config/config_paths.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/mcp_json.h"
#include "config/render/write.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "json/record.h"
#include "mcpdiag/auth_material.h"
#include "text/printf.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {

namespace {

namespace fs = std::filesystem;

// R cleaned, "." for a blank root; the file named inside it.
std::string pluginRootFile(std::string_view root, std::string_view name) {
  const std::string r = text::Trimmed(root);
  if (r.empty() || r == ".") return std::string(name);
  // Normalised as text, without a look at the disk: root "a/../b" and name ".mcp.json" give
  // "b/.mcp.json".
  return (fs::path(r) / std::string(name)).lexically_normal().string();
}

bool declaresPlugin(const Config& c, std::string_view name) {
  return std::any_of(c.Plugins.begin(), c.Plugins.end(), [&](const PluginEntry& p) { return p.Name == name; });
}

std::string packageManagedMessage(std::string_view name) {
  return text::Sprintf("MCP server %q is managed by an installed plugin package", std::string(name));
}

// The user file that declares the name among its candidates, else the user file.
std::string userSourcePath(std::string_view name) {
  for (const std::string& p : userConfigCandidatePaths()) {
    if (text::TrimSpace(p).empty()) continue;
    if (declaresPlugin(loadForEdit(p, false), name)) return p;
  }
  return userConfigPath();
}

// Loads the file strictly, applies the change and saves it; each failure
// names the file.
PluginSourceWrite editPluginFile(const std::string& target, const std::function<Result<>(Config&)>& change) {
  auto cfg = loadForEditStrict(target, true);
  if (!cfg) return {target, cfg.error()};
  if (auto r = change(*cfg); !r) return {target, r.error()};
  if (auto saved = SaveTo(*cfg, target); !saved) return {target, saved.error()};
  return {target, Error()};
}

// Calls release when the scope ends, so the early returns of the functions below free the locks
// too. Keep it a local that is not copied: a copy would call release again.
struct heldLocks {
  EditRelease release;
  ~heldLocks() { release(); }
};

// The file as a restore writes it back: the snapshot, or no file at all.
struct fileSnapshot {
  std::string accessPath;
  // nullopt records that no file existed, which differs from an empty file held as an empty
  // string.
  std::optional<std::string> bytes;
  unsigned mode = 0600;
};

Result<fileSnapshot> snapshotFile(std::string_view path, bool userFile) {
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigAccessPath(path, userFile));
  fileSnapshot s{real, std::nullopt, 0600};
  auto info = fileutil::osfile::Stat(real);
  if (!info) {
    if (fileutil::osfile::IsNotExist(info.error())) return s;
    // A failure other than a missing file ends the snapshot, since a restore could not tell
    // whether to write or to remove.
    return Fail(info.error());
  }
  QM_ASSIGN_OR_RETURN(std::string bytes, fileutil::osfile::ReadFile(real));
  s.bytes = std::move(bytes);
  s.mode = info->mode;
  return s;
}

Result<> restoreSnapshot(const fileSnapshot& s) {
  noteConfigWritten();
  // Tests presence and not length, so an empty file is written back empty instead of being
  // removed.
  if (s.bytes) return fileutil::AtomicWriteFile(s.accessPath, *s.bytes, s.mode);
  if (auto r = fileutil::osfile::Remove(s.accessPath); !r && !fileutil::osfile::IsNotExist(r.error())) return r;
  return Ok();
}

}  // namespace

// ---- in memory ----

bool RemovePlugin(Config& config, std::string_view name) {
  auto& list = config.Plugins;
  auto it = std::find_if(list.begin(), list.end(), [&](const PluginEntry& p) { return p.Name == name; });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

Result<PluginAuthClear> ClearPluginAuthentication(Config& config, std::string_view name) {
  auto it = std::find_if(config.Plugins.begin(), config.Plugins.end(),
                         [&](const PluginEntry& p) { return p.Name == name; });
  if (it == config.Plugins.end()) {
    return Fail(text::GoErrorf("clear plugin authentication: no plugin %q", std::string(name)));
  }
  mcpdiag::ClearedAuthConfig cleared = mcpdiag::ClearAuthConfig(it->Headers, it->Env, it->URL);
  it->Headers = std::move(cleared.headers);
  it->Env = std::move(cleared.env);
  it->URL = std::move(cleared.url);
  return PluginAuthClear{cleared.removed, *it};
}

// ---- declaring files ----

std::vector<std::string> mcpConfigSourcePathsForRoot(std::string_view root) {
  // Installs and removals take this list as their lock set. They learn the declaring file from the
  // effective configuration, which they load under the locks, so the places a server may come from
  // have to be locked beforehand.
  std::vector<std::string> out = userConfigCandidatePaths();
  out.push_back(pluginRootFile(root, "quillmot.toml"));
  out.push_back(pluginRootFile(root, ".mcp.json"));
  if (std::string legacy = legacyConfigPath(); !text::TrimSpace(legacy).empty()) out.push_back(std::move(legacy));
  return out;
}

std::string pluginTOMLSourcePathForRoot(std::string_view root, std::string_view name) {
  std::vector<std::string> candidates = {pluginRootFile(root, "quillmot.toml")};
  for (const std::string& p : userConfigCandidatePaths()) candidates.push_back(p);
  for (const std::string& p : candidates) {
    if (text::TrimSpace(p).empty()) continue;
    if (declaresPlugin(loadForEdit(p, true), name)) return p;
  }
  return "";
}

std::string MCPConfigPathForEntry(std::string_view root, const PluginEntry& entry) {
  const std::string& source = entry.Source.value;
  if (source == MCPConfigSource::UserConfig) return userSourcePath(entry.Name);
  if (source == MCPConfigSource::PluginPackage) return "";
  if (source == MCPConfigSource::ProjectConfig) return pluginRootFile(root, "quillmot.toml");
  if (source == MCPConfigSource::ProjectMCPJSON) return pluginRootFile(root, ".mcp.json");
  if (source == MCPConfigSource::LegacyUserConfig) return legacyConfigPath();
  // Reached when Source holds none of the values above: the TOML files are searched first, then
  // .mcp.json, and a name found in neither gets the user file as its home.
  if (std::string p = pluginTOMLSourcePathForRoot(root, entry.Name); !p.empty()) return p;
  const std::string mcpJSON = pluginRootFile(root, ".mcp.json");
  // found is false when the load failed, *found when it went well without the name; both lead on
  // to the user file.
  if (auto found = LoadMCPJSONPlugin(mcpJSON, entry.Name); found && *found) return mcpJSON;
  return userConfigPath();
}

// ---- file-level edits ----

PluginSourceWrite UpsertPluginInSourceForRoot(std::string_view root, PluginEntry entry) {
  const std::string declared = MCPConfigPathForEntry(root, entry);
  // A reference and not a copy: the assignment to entry.Source.value further down changes source
  // as well, so the tests on it must come before that.
  const std::string& source = entry.Source.value;
  if (source == MCPConfigSource::PluginPackage) return {"", Error::New(packageManagedMessage(entry.Name))};
  if (source == MCPConfigSource::ProjectMCPJSON) {
    auto lock = lockConfigFilesEdits({declared});
    if (!lock) return {declared, lock.error()};
    const heldLocks held{*lock};
    auto written = UpsertMCPJSONPlugin(declared, entry);
    return {declared, written ? Error() : written.error()};
  }
  std::string target;
  if (source == MCPConfigSource::ProjectConfig) {
    target = pluginRootFile(root, "quillmot.toml");
  } else {
    // A server of the legacy JSON file moves into the user configuration.
    target = userConfigPath();
    entry.Source.value = std::string(MCPConfigSource::UserConfig);
    if (text::TrimSpace(target).empty()) return {"", Error::New("cannot resolve user config path")};
  }
  auto lock = lockConfigFilesEdits({target});
  if (!lock) return {target, lock.error()};
  const heldLocks held{*lock};
  return editPluginFile(target, [&](Config& c) { return c.UpsertPlugin(entry); });
}

PluginSourceWrite InstallUserPluginForRoot(std::string_view root, bool enable, PluginEntry entry) {
  entry.Source.value = std::string(MCPConfigSource::UserConfig);
  // Taken before the load, so that the name check and the write that relies on it see the same
  // files.
  auto lock = lockConfigFilesEdits(mcpConfigSourcePathsForRoot(root));
  if (!lock) return {"", text::GoErrorf("install MCP server: %w", lock.error())};
  const heldLocks held{*lock};
  auto effective = loadForRoot(root, false);
  if (!effective) return {"", effective.error()};
  for (const PluginEntry& p : effective->Plugins) {
    if (p.Name != entry.Name) continue;
    const std::string& src = p.Source.value;
    // A user or legacy entry may give way to the new one; any other source refuses the install, as
    // "project_mcp_json" does when "web" comes from the workspace's .mcp.json.
    if (src != MCPConfigSource::UserConfig && src != MCPConfigSource::LegacyUserConfig) {
      return {"", text::GoErrorf("MCP server %q is already configured by %s; edit or remove that declaration before "
                                 "installing a global server with the same name",
                                 entry.Name, src)};
    }
    break;
  }
  const std::string path = userConfigPath();
  if (text::TrimSpace(path).empty()) return {"", Error::New("cannot resolve user config path")};
  // What a failed switch puts back, byte for byte.
  auto before = snapshotFile(path, true);
  if (!before) return {path, before.error()};
  if (PluginSourceWrite w = editPluginFile(path, [&](Config& c) { return c.UpsertPlugin(entry); }); w.err) return w;
  const ActivationStore store = DefaultActivationStore();
  // With enable false the stored global switch is dropped rather than set to off.
  auto switched = enable ? store.SetServerEnabled(root, kScopeGlobal, entry, true)
                         : store.ClearServer(root, kScopeGlobal, entry);
  if (switched) return {path, Error()};
  // The switch failure comes first and a failed restore is joined to it, so neither hides the
  // other. If there was no user file before, the restore removes the one just saved.
  std::vector<Error> errs = {switched.error()};
  if (auto restored = restoreSnapshot(*before); !restored) {
    errs.push_back(text::GoErrorf("restore MCP server config: %w", restored.error()));
  }
  return {path, Error::Join(std::move(errs))};
}

PluginSourceRemoval removePluginFromSourceForRootLocked(std::string_view rawPath, const PluginEntry& entry) {
  const std::string path(rawPath);
  const std::string& source = entry.Source.value;
  if (source == MCPConfigSource::ProjectMCPJSON) {
    auto removed = RemoveMCPJSONPlugin(path, entry.Name);
    if (!removed) return {false, path, removed.error(), std::nullopt};
    return {*removed, path, Error(), std::nullopt};
  }
  if (source == MCPConfigSource::LegacyUserConfig) {
    auto plan = planLegacyMCPDisable(path, entry.Name);
    if (!plan) return {false, path, plan.error(), std::nullopt};
    if (!plan->change) return {false, path, Error(), std::nullopt};
    // Run as a list of one edit to get its roll-back: a failed write puts the snapshot bytes back.
    if (auto applied = applyConfigSourceEdits({plan->edit}); !applied) {
      return {false, path, applied.error(), std::nullopt};
    }
    return {true, path, Error(), std::nullopt};
  }
  if (source == MCPConfigSource::PluginPackage) {
    return {false, "", Error::New(packageManagedMessage(entry.Name)), std::nullopt};
  }
  auto cfg = loadForEditStrict(path, true);
  if (!cfg) return {false, path, cfg.error(), std::nullopt};
  if (!RemovePlugin(*cfg, entry.Name)) return {false, path, Error(), std::nullopt};
  if (auto saved = SaveTo(*cfg, path); !saved) return {false, path, saved.error(), std::nullopt};
  return {true, path, Error(), std::nullopt};
}

PluginSourceRemoval RemovePluginFromEffectiveSourceForRoot(std::string_view root, std::string_view rawName) {
  auto lock = lockConfigFilesEdits(mcpConfigSourcePathsForRoot(root));
  if (!lock) return {false, "", text::GoErrorf("remove effective MCP server: %w", lock.error()), std::nullopt};
  const heldLocks held{*lock};
  auto effective = loadForRoot(root, false);
  if (!effective) return {false, "", effective.error(), std::nullopt};
  const std::string name = text::Trimmed(rawName);
  auto it = std::find_if(effective->Plugins.begin(), effective->Plugins.end(),
                         [&](const PluginEntry& p) { return p.Name == name; });
  // An unknown name is no failure: removed is false, and path, err and entry stay empty.
  if (it == effective->Plugins.end()) return {};
  PluginSourceRemoval out = removePluginFromSourceForRootLocked(MCPConfigPathForEntry(root, *it), *it);
  // Set after a failed removal too, so the caller can still tell which server was meant.
  out.entry = *it;
  return out;
}

// ---- planned edits with roll-back ----

Result<configSourceEdit> newConfigSourceEdit(std::string_view path, std::function<Result<>()> apply) {
  const bool userFile = isUserConfigPath(path) || samePath(path, legacyConfigPath());
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigAccessPath(path, userFile));
  // Unlike in snapshotFile, a missing file is an error here, so a finished edit holds the bytes of
  // a file that existed.
  QM_ASSIGN_OR_RETURN(fileutil::osfile::FileInfo info, fileutil::osfile::Stat(real));
  QM_ASSIGN_OR_RETURN(std::string bytes, fileutil::osfile::ReadFile(real));
  configSourceEdit e;
  e.path = std::string(path);
  e.accessPath = std::move(real);
  // Read now and not when apply runs. The locks should be held from here to the end of the edits,
  // or a roll-back would overwrite what someone else saved in between.
  e.snapshot = std::move(bytes);
  e.mode = info.mode;
  e.apply = std::move(apply);
  return e;
}

Result<> applyConfigSourceEdits(const std::vector<configSourceEdit>& edits) {
  for (size_t k = 0; k < edits.size(); ++k) {
    auto applied = edits[k].apply ? edits[k].apply() : Result<>();
    if (applied) continue;
    std::vector<Error> restoreErrs;
    noteConfigWritten();
    // Starts at k itself, since the failed edit may have written before it failed, and ends at 0:
    // for k = 2 the order is 2, 1, 0. The decrement sits in the condition because size_t cannot go
    // below zero.
    for (size_t i = k + 1; i-- > 0;) {
      const configSourceEdit& e = edits[i];
      // The ordinary write: a copy stands in where a move is not possible.
      if (auto r = fileutil::AtomicWriteFile(e.accessPath, e.snapshot, e.mode); !r) {
        // Collected instead of returned, so one failed restore does not keep the earlier files
        // from theirs.
        restoreErrs.push_back(text::GoErrorf("restore %s: %w", e.path, r.error()));
      }
    }
    if (restoreErrs.empty()) return Fail(applied.error());
    return Fail(Error::Join(
        {applied.error(), text::GoErrorf("roll back MCP config removal: %w", Error::Join(std::move(restoreErrs)))}));
  }
  return Ok();
}

Result<legacyMCPDisablePlan> planLegacyMCPDisable(std::string_view path, std::string_view name) {
  legacyMCPDisablePlan plan;
  if (text::TrimSpace(path).empty()) return plan;
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigAccessPath(path, true));
  if (auto info = fileutil::osfile::Stat(real); !info) {
    if (fileutil::osfile::IsNotExist(info.error())) return plan;
    return Fail(info.error());
  }
  QM_ASSIGN_OR_RETURN(std::string data, readConfigText(real));
  // The text is parsed twice: doc is read for the three keys, and top becomes the output that
  // carries the remaining keys over.
  auto top = json::DecodeRawObject(data);
  auto doc = json::Decode(data);
  if (!top || !doc || !doc->is_object()) return plan;
  std::vector<std::string> specs, disabled;
  const nlohmann::json& servers = doc->contains("mcpServers") ? (*doc)["mcpServers"] : nlohmann::json();
  // A missing key arrives as null, which passes as an empty list; a value of the wrong shape
  // leaves the file alone.
  if (!json::DecodeStrings(doc->value("mcp", nlohmann::json()), specs) ||
      !json::DecodeStrings(doc->value("mcpDisabled", nlohmann::json()), disabled) ||
      (!servers.is_null() && !servers.is_object())) {
    return plan;
  }
  std::vector<std::string> kept;
  bool dropped = false, named = false;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::optional<PluginEntry> spec = parseLegacyMCPSpec(specs[i]);
    const bool explicitName = spec && !spec->Name.empty();
    // An unnamed entry is called after its place, counted from 1. In ["", "npx legacy-anon",
    // "named=npx named-server"] the second, i = 1, is "mcp-2"; the blank one still takes up a
    // place.
    const std::string specName = !spec ? "" : explicitName ? spec->Name : anonymousMCPName(static_cast<int>(i + 1));
    if (!spec || specName != name) {
      kept.push_back(specs[i]);
    } else if (explicitName) {
      kept.push_back(specs[i]);
      named = true;
    } else {
      dropped = true;
    }
  }
  const bool inServers = servers.is_object() && servers.contains(std::string(name));
  // In that same file "old" sets inServers and "named" sets named, so either is appended unless
  // already listed; "mcp-2" sets neither and is handled by dropped alone.
  const bool addDisabled = (inServers || named) && !text::ListContains(disabled, name);
  if (addDisabled) disabled.emplace_back(name);
  if (!addDisabled && !dropped) return plan;
  nlohmann::json out = std::move(*top);
  if (dropped) out["mcp"] = kept;
  // Written even when empty: dropping "mcp-2" from a file without the key adds an empty array.
  out["mcpDisabled"] = disabled;
  QM_ASSIGN_OR_RETURN(std::string bytes, json::Encode(out, json::FileOptions()));
  // real and bytes are captured by value, because apply runs after this function has returned. The
  // bytes are fixed now, so a change made to the file before then would be lost.
  auto edit = newConfigSourceEdit(path, [real, bytes]() -> Result<> {
    unsigned mode = 0600;
    if (auto info = fileutil::osfile::Stat(real)) mode = info->mode;
    noteConfigWritten();
    return fileutil::AtomicWriteFile(real, bytes, mode);
  });
  if (!edit) return Fail(edit.error());
  plan.edit = std::move(*edit);
  plan.change = true;
  return plan;
}

Result<MCPImport> importMCPEntries(const std::vector<PluginEntry>& entries) {
  const std::string path = userConfigPath();
  if (text::TrimSpace(path).empty()) return Failf("cc-switch import: cannot resolve user config path");
  const EditRelease release = LockUserConfigEdits();
  // Refers to release, which is declared before it and so is destroyed after it. The QM_TRY
  // returns below depend on this to unlock.
  struct Unlock {
    const EditRelease& r;
    ~Unlock() { r(); }
  } unlock{release};
  // This load raises no error for a file that does not parse; SaveTo refuses it at the end, before
  // the file is changed.
  Config cfg = loadForEdit(path, false);
  MCPImport counts;
  for (PluginEntry e : entries) {
    // Asked before the upsert, which would make the answer true for a new name. A new name given
    // twice counts once as added and then as updated.
    const bool existed =
        std::any_of(cfg.Plugins.begin(), cfg.Plugins.end(), [&](const PluginEntry& p) { return p.Name == e.Name; });
    e.Source.value = std::string(MCPConfigSource::UserConfig);
    QM_TRY(cfg.UpsertPlugin(std::move(e)));
    ++counts.given;
    ++(existed ? counts.updated : counts.added);
  }
  QM_TRY(SaveTo(cfg, path));
  return counts;
}

}  // namespace qm::config
