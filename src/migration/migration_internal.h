// What the start-up imports and the /migrate command share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "event/event.h"
#include "event/sink.h"
#include "migration/migration.h"
#include "store/legacy.h"

namespace qm::migration {

void notice(const event::SinkPtr& sink, std::string text, event::Level level = event::Level::kInfo);
// Trimmed, made absolute and cleaned; "" for a blank path.
std::string cleanAbs(std::string_view p);
// Both cleanAbs forms non-empty and equal, letter case significant.
bool samePath(std::string_view a, std::string_view b);
bool isDir(const std::string& p);
// ~/.quillmot, or "" when the user's home folder is unknown.
std::string legacyHomeFolder();
store::WorkspaceSessionResolver resolver();
std::string sessionNotice(int count, const std::string& label);

struct importRun {
  std::vector<MemoryImport> imports;
  std::vector<Error> warnings;
};
// verbose: warnings and the "nothing needed" line are reported too.
importRun migrateLegacyMemorySources(const event::SinkPtr& sink, bool verbose);
importRun migrateLegacySessionSources(const event::SinkPtr& sink, bool verbose);

}  // namespace qm::migration
