// The one-time import of an older installation's settings: the JSON file of
// the first releases or an older TOML file becomes the user configuration,
// credentials kept in older files or the system credential store move to
// the credentials file, and support data beside an older TOML file is
// copied. The old files are never changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "json/record.h"

namespace qm::config {

struct MigrationResult {
  std::string From;  // the legacy file
  std::string To;    // the user configuration written
  bool KeyToEnv = false;
  int Plugins = 0;
  std::vector<std::string> Warnings;

  // The text shown to the user.
  std::string Notice() const;
};

// Both may be present: the configuration was written and storing the
// credentials failed.
struct LegacyMigration {
  std::optional<MigrationResult> Migrated;
  Error Err;
};

// Nothing when QUILLMOT_HOME is set; an existing user configuration is never
// replaced (the credential import still runs).
LegacyMigration MigrateLegacyIfNeededForRoot(std::string_view root);

// The MCP servers of the legacy JSON record, disabled ones kept without
// auto start; a later same-named server replaces an earlier one in place.
std::vector<PluginEntry> legacyPlugins(const nlohmann::json& legacy);
std::string normalizeLegacyTransport(std::string_view t);
std::vector<std::string> mergeUniqueTrimmed(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace qm::config
