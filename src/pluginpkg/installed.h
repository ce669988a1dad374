// The enabled installed packages of a home folder, parsed afresh on every
// call, for the configuration, the hook loader and the extension runtime.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace qm::pluginpkg {

struct InstalledPackage {
  InstalledPlugin Installed;
  pluginpkg::Package Package;
  std::vector<std::string> Warnings;
};

struct LoadedPackages {
  std::vector<InstalledPackage> packages;  // ascending by installed name
  std::vector<std::string> warnings;
};

// Never fails: an unreadable state file, a package that does not parse and a
// status that cannot be saved become warnings. A package that does not parse
// is marked disabled_incompatible in the state file with the reason.
// Managed packages whose manifest predates version 2 are migrated in place.
LoadedPackages LoadInstalled(std::string_view home);

// Whether a package may be migrated automatically: the installer's copy below
// home/plugins, reached without links, its manifest no link either.
bool managedPluginRoot(std::string_view home, std::string_view folder, const InstalledPlugin& row);

// The user's migration of one installed package's pre-version-2 manifest,
// by its installed name: the manifest rewritten as version 2 beside a ".bak"
// of the old bytes. The answer says what was done.
Result<std::string> MigrateInstalledToV2(std::string_view home, std::string_view name);

}  // namespace qm::pluginpkg
