// The /migrate command: the full legacy rescue, or the session import from a
// folder the user names, each step reported as a notice and ended with a
// summary. Like the start-up imports it never overwrites anything.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/migrate/migrate_legacy.h"
#include "event/sink.h"
#include "migration/migration.h"

namespace qm::migration {

struct RescueResult {
  std::optional<config::MigrationResult> ConfigMigration;
  Error ConfigErr;
  std::vector<MemoryImport> MemoryImports;
  std::vector<Error> MemoryWarnings;
  std::vector<SessionImport> SessionImports;
  std::vector<Error> SessionWarnings;

  std::string Summary() const;
};

// args: the rest of the command line after "/migrate", "" or "--from <dir>".
RescueResult RunLegacyRescueCommand(std::string_view args, const event::SinkPtr& sink);
RescueResult RunLegacyRescue(const event::SinkPtr& sink);
RescueResult RunLegacySessionImportFrom(std::string_view folder, const event::SinkPtr& sink);

struct rescueArgs {
  std::string folder;
  bool given = false;
  Error err;
};
rescueArgs parseLegacyRescueArgs(std::string_view args);
std::string trimMatchingQuotes(std::string_view s);

struct explicitSessionSource {
  std::string dir, label;
};
Result<std::vector<explicitSessionSource>> explicitLegacySessionSources(std::string_view folder);
bool dirLooksLikeLegacySessionDir(const std::string& folder);
bool legacySessionArtifactName(std::string_view name);

}  // namespace qm::migration
