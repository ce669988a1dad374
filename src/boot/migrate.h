// The one-time migrations a runtime build runs: retired configuration keys
// before the configuration loads (their notices once the model is known),
// and the import of data older installations kept elsewhere.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/migrate/migrate_legacy.h"
#include "event/sink.h"

namespace qm::boot {

struct migrationOutcome {
  bool changed = false;
  Error err;
};

struct legacyMigrations {
  config::LegacyMigration config;  // the import of an older installation
  migrationOutcome deepSeek;
  migrationOutcome stepLimits, redactToolOutput, memoryCompiler, compaction;
};

// Each runs whatever the others returned; none fails the build.
legacyMigrations runLegacyMigrations(std::string_view root);

// When the load warnings were handled, a DeepSeek migration that only failed
// to parse the file (the warnings said so) reports nothing more.
void dropHandledDeepSeekParseError(legacyMigrations& m, bool warningsHandled);

// The notices of the migrations, in order, into sink.
void emitMigrationNotices(const legacyMigrations& m, const config::Config& cfg, event::Sink& sink);

// The quiet imports of legacy memory and sessions, state folders left in the
// home root, then the stamps of relocated roots. rebuild: skipped.
void migrateLegacySources(const event::SinkPtr& sink, bool rebuild);

}  // namespace qm::boot
