/*
 * Works out where each storage root lives from one static table of roots. storageRootDir takes the
 * first answer from the root's variable, configuredRootDir and the row's fallback, and a fallback
 * may resolve another root in turn. The entries read from config.toml are cached under a mutex
 * together with the home they came from, so an edited file is seen after InvalidateStorageDirs or
 * when home resolves elsewhere. Config::SetStorageDir changes the Config object and leaves that
 * cache alone.
 */
#include "config/storage.h"

#include <mutex>

#include "config/decode.h"
#include "config/expand.h"
#include "config/layout.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Turns a failed folder query into "", so callers have one condition to test.
std::string QueryText(Result<std::string> r) {
  if (!r) return "";
  return *r;
}

const std::vector<storageRoot>& storageRootTable() {
  // Built once and const afterwards, so the pointers findRoot hands out stay valid. The row order
  // is the order RootIDs reports.
  static const std::vector<storageRoot> table = [] {
    std::vector<storageRoot> t;
    t.push_back({"home", "QUILLMOT_HOME", false, defaultHomeDir, {}});
    // The fallback resolves home at each call, so state follows home when that moves.
    t.push_back({"state",
                 "QUILLMOT_STATE_HOME",
                 true,
                 [] { return storageRootDir("home"); },
                 {"sessions", "archive", "stats", "projects", "appearance", "themes", "repair"}});
    t.push_back({"cache", "QUILLMOT_CACHE_HOME", true, defaultCacheDir, {}});
    t.push_back({"worktrees", "", true, defaultWorktreeDir, {}});
    // Neither a variable nor the [storage] table moves the locks, so runs with different homes
    // still use the same lock folder.
    t.push_back({"locks", "", false, osCacheBase, {"workspace-leases", "repair-mutation-locks"}});
    return t;
  }();
  return table;
}

const storageRoot* findRoot(std::string_view id) {
  for (const storageRoot& r : storageRootTable()) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

struct StorageCache {
  std::mutex mu;
  bool valid = false;
  std::string home;
  // Empty while valid is true means the file has no usable table; keeping that answer saves a read
  // on each lookup.
  std::optional<StringMap> dirs;
};

StorageCache& Cache() {
  static StorageCache c;
  return c;
}

}  // namespace

std::optional<storageRoot> lookupRoot(std::string_view id) {
  if (const storageRoot* r = findRoot(id)) return *r;
  return std::nullopt;
}

std::vector<RootID> RootIDs() {
  std::vector<RootID> out;
  for (const storageRoot& r : storageRootTable()) out.push_back(r.id);
  return out;
}

std::vector<std::string> RootOwns(std::string_view id) {
  if (const storageRoot* r = findRoot(id)) return r->owns;
  return {};
}

std::string RootPinnedBy(std::string_view id) {
  const storageRoot* r = findRoot(id);
  if (r == nullptr || r->env.empty()) return "";
  // A variable set to blank text does not pin the root, which agrees with how storageRootDir
  // treats it.
  return cleanEnvDir(r->env).empty() ? "" : r->env;
}

std::string storageRootDir(std::string_view id) {
  const storageRoot* r = findRoot(id);
  if (r == nullptr) return "";
  if (!r->env.empty()) {
    if (std::string d = cleanEnvDir(r->env); !d.empty()) return d;
  }
  if (std::string d = configuredRootDir(id); !d.empty()) return d;
  return r->fallback();
}

std::string configuredRootDir(std::string_view id) {
  const storageRoot* r = findRoot(id);
  if (r == nullptr || !r->relocatable) return "";
  // Home is resolved before the lock is taken. That call may come back here for "home", which is
  // not relocatable and returns at the check above; were it relocatable, the two functions would
  // call each other without end.
  const std::string home = storageRootDir("home");
  if (home.empty()) return "";
  StorageCache& c = Cache();
  std::lock_guard lock(c.mu);
  if (!c.valid || c.home != home) {
    // The file is read with the mutex held, and std::mutex is not recursive, so nothing called
    // from here may look up a configured root.
    c.dirs = readStorageDirs(joinPath({home, "config.toml"}));
    c.home = home;
    c.valid = true;
  }
  if (!c.dirs) return "";
  auto it = c.dirs->find(std::string(id));
  return it == c.dirs->end() ? "" : it->second;
}

std::optional<StringMap> readStorageDirs(std::string_view configPath) {
  schema::StorageOnly only;
  // A decode error (a value that is not text included) means no table.
  if (!decodeTOMLFileResolved(configPath, schema::StorageOnlyRecord(), &only, nullptr)) return std::nullopt;
  StringMap out;
  for (const auto& [key, value] : only.Storage) {
    const std::string id(text::TrimSpace(key));
    const storageRoot* r = findRoot(id);
    // Keys that name no root, or one that cannot move, are skipped, so "home" or "Cache" in the
    // table has no effect.
    if (r == nullptr || !r->relocatable) continue;
    std::string dir = cleanConfiguredDir(value);
    if (dir.empty()) continue;
    out[id] = std::move(dir);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

void InvalidateStorageDirs() {
  StorageCache& c = Cache();
  std::lock_guard lock(c.mu);
  c.valid = false;
  c.home.clear();
  c.dirs.reset();
}

std::string cleanEnvDir(std::string_view name) { return expandDirValue(platform::Getenv(name)); }

std::string expandDirValue(std::string_view value) {
  std::string v(text::TrimSpace(value));
  if (v.empty()) return "";
  // Variables are expanded before the tilde is looked at, so a variable whose value starts with
  // "~/" works too. With QM_TEST_BASE set to /base, "${QM_TEST_BASE}/x/../y/" ends as "/base/y".
  v = ExpandVars(v);
  if (text::TrimSpace(v).empty()) return "";
  const bool tilde = v == "~" || v.starts_with("~/") || v.starts_with("~\\");
  if (tilde) {
    if (std::string home = QueryText(platform::UserHomeDir()); !home.empty()) {
      v = v == "~" ? home : joinPath({home, std::string_view(v).substr(2)});
    }
  }
  if (!isAbsPath(v)) {
    if (auto abs = absPath(v)) v = std::move(*abs);
  }
  return cleanPath(v);
}

std::string cleanConfiguredDir(std::string_view value) {
  if (text::TrimSpace(value).empty()) return "";
  return expandDirValue(text::TrimSpace(value));
}

// Links are not resolved and case counts, so two names of one folder can still compare as
// different.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto norm = [](std::string_view p) {
    auto abs = absPath(p);
    return cleanPath(abs ? std::string_view(*abs) : p);
  };
  return norm(a) == norm(b);
}

std::string joinRoot(std::string_view base, std::string_view leaf,
                     const std::vector<std::function<std::string()>>& fallbacks) {
  std::string b(base);
  // Fallbacks run in order and stop at the first that gives a value.
  for (size_t i = 0; b.empty() && i < fallbacks.size(); ++i) b = fallbacks[i]();
  if (b.empty()) return "";
  return joinPath({b, leaf});
}

// The state variable wins over the home variable; the [storage] table is not consulted.
std::string pinnedStateDir() {
  if (std::string d = cleanEnvDir("QUILLMOT_STATE_HOME"); !d.empty()) return d;
  return cleanEnvDir("QUILLMOT_HOME");
}

std::string defaultHomeDir() {
  const std::string home = QueryText(platform::UserHomeDir());
  const std::string conf = QueryText(platform::UserConfigDir());
  if (layoutWindows()) {
    if (!conf.empty()) return cleanPath(joinPath({conf, "quillmot"}));
    if (!home.empty()) return joinPath({home, "AppData", "Roaming", "quillmot"});
    return "";
  }
  if (!home.empty()) return joinPath({home, ".quillmot"});
  if (!conf.empty()) return joinPath({conf, "quillmot"});
  return "";
}

std::string osCacheBase() {
  if (std::string cache = QueryText(platform::UserCacheDir()); !cache.empty()) {
    return joinPath({cache, "quillmot"});
  }
  if (layoutWindows()) {
    if (std::string home = QueryText(platform::UserHomeDir()); !home.empty()) {
      return joinPath({home, "AppData", "Local", "quillmot"});
    }
  }
  return "";
}

std::string defaultCacheDir() {
  // A pinned home takes the cache along: /q gives /q/cache.
  if (std::string d = cleanEnvDir("QUILLMOT_HOME"); !d.empty()) return joinPath({d, "cache"});
  return osCacheBase();
}

std::string defaultWorktreeDir() {
  if (std::string d = pinnedStateDir(); !d.empty()) return joinPath({d, "worktrees"});
  // With nothing pinned, worktrees go under the system cache folder on Windows; elsewhere they
  // follow state, including a state folder set in the [storage] table.
  const std::string base = layoutWindows() ? osCacheBase() : storageRootDir("state");
  if (base.empty()) return "";
  return joinPath({base, "worktrees"});
}

Result<> Config::SetStorageDir(std::string_view id, std::string_view dir) {
  const storageRoot* r = findRoot(id);
  if (r == nullptr) return Failf("set storage: no root named {}", text::Q(id));
  if (!r->relocatable) return Failf("set storage: {} cannot be moved", id);
  // An entry stored now would lose to the variable, so the change is refused rather than accepted
  // without effect.
  if (std::string var = RootPinnedBy(id); !var.empty()) {
    return Failf("set storage: {} is held by {}; unset it to choose a location here", id, var);
  }
  // The expanded form is what gets stored; blank input removes the entry, which brings the default
  // back.
  std::string d = expandDirValue(dir);
  if (!d.empty()) {
    Storage[std::string(id)] = std::move(d);
  } else {
    Storage.erase(std::string(id));
  }
  return Ok();
}

std::string Config::StorageDir(std::string_view id) const {
  auto it = Storage.find(std::string(id));
  return it == Storage.end() ? "" : std::string(text::TrimSpace(it->second));
}

}  // namespace qm::config
