// The five storage roots under which every file outside a workspace lives,
// resolved from an environment variable, then the [storage] table of the
// user file, then a built-in default. Lookups never fail: a root that cannot
// be determined is "" and callers treat "" as not available.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// "home", "state", "cache", "worktrees" or "locks" (case-sensitive).
using RootID = std::string;

struct storageRoot {
  std::string id;
  std::string env;  // variable that pins the root, "" when none can
  bool relocatable = false;
  std::function<std::string()> fallback;
  std::vector<std::string> owns;
};

// The resolved directory of a root, absolute and cleaned, or "".
std::string storageRootDir(std::string_view id);
std::optional<storageRoot> lookupRoot(std::string_view id);
std::vector<RootID> RootIDs();
std::vector<std::string> RootOwns(std::string_view id);
// The variable that currently pins the root, or "".
std::string RootPinnedBy(std::string_view id);
// The [storage] directory of a relocatable root, or "".
std::string configuredRootDir(std::string_view id);
// The cleaned [storage] entries of a configuration file, or nothing.
std::optional<StringMap> readStorageDirs(std::string_view configPath);
// Forgets the cached [storage] table.
void InvalidateStorageDirs();

std::string cleanEnvDir(std::string_view name);
std::string expandDirValue(std::string_view value);
std::string cleanConfiguredDir(std::string_view value);
// Both made absolute and cleaned, then compared byte for byte; false for "".
bool samePath(std::string_view a, std::string_view b);
// base / leaf, or the first non-empty fallback when base is "".
std::string joinRoot(std::string_view base, std::string_view leaf,
                     const std::vector<std::function<std::string()>>& fallbacks = {});
std::string pinnedStateDir();

std::string defaultHomeDir();
std::string osCacheBase();
std::string defaultCacheDir();
std::string defaultWorktreeDir();

}  // namespace qm::config
