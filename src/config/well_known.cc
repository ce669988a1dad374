/*
 * Works out where the program's configuration, credentials, sessions, locks and command folders
 * live. Current locations hang off a storage root through Under, while the legacy ones are built
 * from the OS configuration directory, the XDG directories and the home directory. An empty string
 * means that a location is not available, and callers test for it before using a path. Setting
 * QUILLMOT_HOME switches the legacy locations off. Most functions just compute paths;
 * userConfigLoadPath and SourcePathForRoot also look at which files exist.
 */
#include "config/well_known.h"

#include <fmt/format.h>

#include "config/layout.h"
#include "config/storage.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/userdirs.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::config {
namespace {

// A failed lookup becomes "", so callers need a single test for a missing home.
std::string HomeQuery() {
  auto h = platform::UserHomeDir();
  return h ? *h : "";
}

std::string ConfigQuery() {
  auto c = platform::UserConfigDir();
  return c ? *c : "";
}

bool Exists(std::string_view p) { return !p.empty() && fileutil::osfile::Stat(std::string(p)).has_value(); }

// An unknown root gives "" at once; joining the rest alone would yield a path tied to no root.
std::string Under(std::string_view id, std::initializer_list<std::string_view> rest) {
  const std::string base = storageRootDir(id);
  if (base.empty()) return "";
  std::vector<std::string> parts{base};
  for (std::string_view r : rest) parts.emplace_back(r);
  return path::Join(parts, layoutStyle());
}

}  // namespace

std::string userConfigPath() { return Under("home", {"config.toml"}); }

// Picks the file to read: the current one if it exists, then the legacy one, then the XDG ones in
// order. When none exists the current path is returned all the same, so a result is no proof that
// the file is there.
std::string userConfigLoadPath() {
  const std::string current = userConfigPath();
  if (current.empty()) return legacyUserConfigPath();
  if (!Exists(current)) {
    if (const std::string legacy = legacyUserConfigPath(); !legacy.empty() && Exists(legacy)) return legacy;
    for (const std::string& xdg : legacyXDGConfigPaths()) {
      if (!xdg.empty() && !samePath(xdg, current) && Exists(xdg)) return xdg;
    }
  }
  return current;
}

// Also "" when the directory is the home root itself, so that current files are not taken for
// legacy ones.
std::string legacyOSSupportDir() {
  if (!cleanEnvDir("QUILLMOT_HOME").empty()) return "";
  const std::string conf = ConfigQuery();
  if (conf.empty()) return "";
  const std::string dir = joinPath({conf, "quillmot"});
  if (samePath(dir, storageRootDir("home"))) return "";
  return dir;
}

std::string legacyUserConfigPath() {
  const std::string support = legacyOSSupportDir();
  if (support.empty()) return "";
  const std::string p = joinPath({support, "config.toml"});
  const std::string current = userConfigPath();
  if (!current.empty() && samePath(p, current)) return "";
  return p;
}

// At most two paths, XDG_CONFIG_HOME first. If that variable already points at ~/.config, both
// clean to the same string and one entry remains.
std::vector<std::string> legacyXDGConfigPaths() {
  std::vector<std::string> out;
  if (!cleanEnvDir("QUILLMOT_HOME").empty() || layoutWindows()) return out;
  auto add = [&](const std::string& p) {
    const std::string c = cleanPath(p);
    for (const std::string& e : out) {
      if (e == c) return;
    }
    out.push_back(c);
  };
  if (const std::string xdg = cleanEnvDir("XDG_CONFIG_HOME"); !xdg.empty()) {
    add(joinPath({xdg, "quillmot", "config.toml"}));
  }
  if (const std::string home = HomeQuery(); !home.empty()) add(joinPath({home, ".config", "quillmot", "config.toml"}));
  return out;
}

std::vector<std::string> userConfigCandidatePaths() {
  std::vector<std::string> out;
  if (std::string current = userConfigPath(); !current.empty()) out.push_back(std::move(current));
  if (std::string legacy = legacyUserConfigPath(); !legacy.empty()) out.push_back(std::move(legacy));
  for (std::string& xdg : legacyXDGConfigPaths()) out.push_back(std::move(xdg));
  return out;
}

// Legacy paths without the current one and without repeats. The comparison uses samePath, since
// the support directory and an XDG directory can be the same place.
std::vector<std::string> LegacyUserConfigPaths() {
  std::vector<std::string> out;
  const std::string current = userConfigPath();
  if (const std::string legacy = legacyUserConfigPath(); !legacy.empty() && !samePath(legacy, current)) {
    out.push_back(legacy);
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (xdg.empty() || samePath(xdg, current)) continue;
    bool seen = false;
    for (const std::string& e : out) seen = seen || samePath(e, xdg);
    if (!seen) out.push_back(xdg);
  }
  return out;
}

std::string legacyConfigPath() {
  if (!cleanEnvDir("QUILLMOT_HOME").empty()) return "";
  const std::string home = HomeQuery();
  if (home.empty()) return "";
  return joinPath({home, ".quillmot", "config.json"});
}

// Takes the list by value and hands it back, so callers move it in and reassign the result. A
// blank path leaves the list as it was, which lets callers pass a location that may be "" without
// testing it. Paths are cleaned before they are compared and stored.
std::vector<std::string> appendUniquePath(std::vector<std::string> list, std::string_view p) {
  const std::string_view trimmed = text::TrimSpace(p);
  if (trimmed.empty()) return list;
  const std::string c = cleanPath(trimmed);
  for (const std::string& e : list) {
    if (samePath(e, c)) return list;
  }
  list.push_back(c);
  return list;
}

std::vector<std::string> QuillmotManagedConfigPaths() {
  std::vector<std::string> out;
  out = appendUniquePath(std::move(out), userConfigPath());
  for (const std::string& p : LegacyUserConfigPaths()) out = appendUniquePath(std::move(out), p);
  out = appendUniquePath(std::move(out), legacyConfigPath());
  return out;
}

// For showing to the user, not for opening: the result may hold a placeholder or "~". With home
// /home/u, /home/u/x/config.toml is shown as ~/x/config.toml.
std::string userConfigDisplayPath() {
  const std::string current = userConfigPath();
  if (current.empty()) return "<os-config-dir>/quillmot/config.toml";
  if (const std::string home = HomeQuery(); !home.empty()) {
    auto rel = path::Rel(home, current, layoutStyle());
    // A relative path that begins with ".." leads out of the home directory, so the full path is
    // shown instead.
    if (rel && !rel->starts_with("..")) return "~/" + path::ToSlash(*rel, path::PathStyle::Windows);
  }
  return current;
}

// This and the one-line functions after it return "" when their root is unknown, as Under does.
std::string UserCredentialsPath() { return Under("home", {".env"}); }
std::string RemoteStateDir() { return Under("home", {"remote"}); }
std::string RemoteKnownHostsPath() { return Under("home", {"remote", "known_hosts"}); }
std::string MissingReasoningWarnStateDir() { return Under("home", {"state"}); }
std::string SessionDir() { return Under("state", {"sessions"}); }
std::string ArchiveDir() { return Under("state", {"archive"}); }
std::string StatsDir() { return Under("state", {"stats"}); }
std::string WorkspaceLeaseDir() { return Under("locks", {"workspace-leases"}); }
std::string RepairMutationLockDir() { return Under("locks", {"repair-mutation-locks"}); }

std::string ProjectSessionDir(std::string_view workspace) {
  const std::string_view ws = text::TrimSpace(workspace);
  const std::string state = storageRootDir("state");
  if (ws.empty() || state.empty()) return "";
  // Made absolute first, so that a relative path and its full form lead to the same session
  // folder; if that fails, the path is used as given.
  auto abs = absPath(ws);
  const std::string p = abs ? *abs : std::string(ws);
  return joinPath({state, "projects", WorkspaceSlug(p), "sessions"});
}

// Turns a path into one folder name: /home/u/app becomes -home-u-app. In the Windows layout it is
// lowercased first, so spellings that differ in case share a folder.
std::string WorkspaceSlug(std::string_view p) {
  std::string s = layoutWindows() ? text::ToLower(p) : std::string(p);
  for (char& c : s) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return boundFilenameComponent(s, 255);
}

// Names within the limit, or with a limit of zero or less, pass unchanged. With a limit of 255, a
// longer name keeps its first 238 bytes, then a dash and 16 hex digits. The hash covers the whole
// name, so names that differ only past the cut still get different endings, barring a collision.
std::string boundFilenameComponent(std::string_view name, int64_t limit) {
  if (limit <= 0 || static_cast<int64_t>(name.size()) <= limit) return std::string(name);
  const uint64_t h = hash::Fnv1a64(name);
  const size_t keep = limit > 17 ? static_cast<size_t>(limit - 17) : 0;
  // The cut may split a multi-byte character, so bytes are dropped from the end until the prefix
  // is valid UTF-8; the result can then be shorter than the limit.
  std::string_view prefix = name.substr(0, keep);
  while (!prefix.empty() && !text::ValidUTF8(prefix)) prefix.remove_suffix(1);
  return fmt::format("{}-{:016x}", prefix, h);
}

std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf) {
  std::vector<std::string> out;
  // The test compares before it decrements, so the body sees the last index down to 0; a test for
  // i >= 0 would always hold for an unsigned type.
  for (size_t i = std::size(kConventionFolders); i-- > 0;) {
    out.push_back(joinPath({base, kConventionFolders[i], leaf}));
  }
  return out;
}

// Builds the list in a fixed order: plugin roots, legacy folders, folders in the home directory,
// the storage roots, and last the project's own. The first occurrence of a path keeps its place,
// so moving a block changes the order callers see.
std::vector<Root> CommandRootsForRoot(std::string_view root) {
  const std::string r = root.empty() || root == "." ? "." : cleanPath(root);
  std::vector<Root> out;
  for (const Root& p : pluginPackageCommandRoots()) {
    if (p.Path.empty()) continue;
    bool seen = false;
    // Two plugins may share a path and both stay, since the plugin is part of the identity.
    for (const Root& e : out) seen = seen || (e.Plugin == p.Plugin && samePath(e.Path, p.Path));
    if (!seen) out.push_back(p);
  }
  auto add = [&](const std::string& p) {
    if (p.empty()) return;
    for (const Root& e : out) {
      // Compared with non-plugin roots only, so a plugin's entry does not hide the plain one.
      if (e.Plugin.empty() && samePath(e.Path, p)) return;
    }
    out.push_back(Root{p, ""});
  };
  if (const std::string support = legacyOSSupportDir(); !support.empty()) add(joinPath({support, "commands"}));
  for (const std::string& xdg : legacyXDGConfigPaths()) add(joinPath({dirOf(xdg), "commands"}));
  if (const std::string home = HomeQuery(); !home.empty()) {
    for (const std::string& d : conventionSubdirsAsc(home, "commands")) add(d);
  }
  const std::string homeRoot = storageRootDir("home");
  if (!homeRoot.empty()) add(joinPath({homeRoot, "commands"}));
  if (const std::string state = storageRootDir("state"); !state.empty() && !samePath(state, homeRoot)) {
    add(joinPath({state, "commands"}));
  }
  for (const std::string& d : conventionSubdirsAsc(r, "commands")) add(d);
  return out;
}

// The project's file wins over the user's, and "" means that neither exists.
std::string SourcePathForRoot(std::string_view root) {
  const std::string r = root.empty() || root == "." ? "." : cleanPath(root);
  const std::string project = r == "." ? "quillmot.toml" : joinPath({r, "quillmot.toml"});
  if (Exists(project)) return project;
  // Exists is tested again because userConfigLoadPath can return a path with no file behind it.
  if (const std::string user = userConfigLoadPath(); !user.empty() && Exists(user)) return user;
  return "";
}

}  // namespace qm::config
