// Imports of data older installations kept elsewhere (the legacy folder
// ~/.quillmot, folders beside older user configuration files, state folders
// left in the home root): copied into the current storage roots, never over
// anything that exists. The quiet start-up runs report only what they
// brought; their failures are silent.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "event/sink.h"

namespace qm::migration {

struct MemoryImport {
  std::string Source;
  std::string Destination;
  int Count = 0;
};
using SessionImport = MemoryImport;

// Nothing when QUILLMOT_HOME or QUILLMOT_STATE_HOME is set.
std::vector<MemoryImport> MigrateLegacyMemorySources(const event::SinkPtr& sink);
std::vector<SessionImport> MigrateLegacySessionSources(const event::SinkPtr& sink);
// The state folders "appearance", "themes" and "repair" still in the home
// root while the state root lives elsewhere; the names brought across.
std::vector<std::string> AdoptRelocatedStateEntries(const event::SinkPtr& sink);

// Copies what is missing below source to destination; the number of files copied.
struct copyResult {
  int count = 0;
  Error err;
};
copyResult copyMissingTree(const std::string& source, const std::string& destination);
copyResult copyFileIfMissing(const std::string& source, const std::string& destination);

}  // namespace qm::migration
