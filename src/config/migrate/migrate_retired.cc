/*
 * Strips retired settings out of the user's configuration file and then out of the workspace's
 * quillmot.toml. Each public function pairs one strip function, which works on text, with the
 * words that open its error message, and hands both to a shared walk over the two files. The walk
 * gathers a changed flag and an error, which are folded into one Result at the end.
 */
#include "config/migrate/migrate_retired.h"

#include <algorithm>
#include <string>
#include <vector>

#include "config/edit_migrate.h"
#include "config/well_known.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"

namespace qm::config {

namespace {

// The user file, then the project file; one file is handled once. A failure
// stops at that file and keeps whether an earlier one changed.
struct retiredMigration {
  bool changed = false;
  Error err;
};

retiredMigration migrateRetiredKeysForRoot(std::string_view root, StripResult (*strip)(std::string_view),
                                           std::string_view prefix) {
  const auto style = platform::HostPathStyle();
  const std::string r = (root.empty() || root == ".") ? std::string(".") : path::Clean(root, style);
  std::vector<std::string> paths;
  if (std::string user = userConfigLoadPath(); !user.empty()) paths.push_back(user);
  // A root of "." gives the bare file name, so an error then reads "in quillmot.toml".
  paths.push_back(r == "." ? std::string("quillmot.toml") : path::Join({r, "quillmot.toml"}, style));
  retiredMigration out;
  std::vector<std::string> seen;
  for (const auto& p : paths) {
    // Paths are compared cleaned, so two spellings that clean to the same path count as one file.
    // The path that is opened and named in errors stays uncleaned.
    const std::string key = path::Clean(p, style);
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    auto changed = migrateRetiredConfigKeysFile(p, strip);
    if (!changed) {
      out.err = text::GoErrorf("%s in %s: %w", prefix, p, changed.error());
      return out;
    }
    out.changed = out.changed || *changed;
  }
  return out;
}

Result<bool> asResult(retiredMigration m) {
  // The error takes precedence: when the project file fails, the caller is not told that the user
  // file had already changed.
  if (m.err) return Fail(std::move(m.err));
  return m.changed;
}

}  // namespace

Result<bool> MigrateLegacyAgentStepLimitsForRoot(std::string_view root) {
  return asResult(
      migrateRetiredKeysForRoot(root, stripLegacyAgentStepLimitLines, "migrate deprecated agent step limits"));
}

Result<bool> MigrateLegacyRedactToolOutputForRoot(std::string_view root) {
  return asResult(
      migrateRetiredKeysForRoot(root, stripLegacyRedactToolOutputLines, "migrate deprecated redact_tool_output"));
}

Result<bool> MigrateLegacyMemoryCompilerForRoot(std::string_view root) {
  return asResult(migrateRetiredKeysForRoot(root, stripLegacyMemoryCompilerLines, "migrate deprecated memory_compiler"));
}

Result<bool> MigrateLegacyMultiThresholdCompactionForRoot(std::string_view root) {
  return asResult(migrateRetiredKeysForRoot(root, stripLegacyMultiThresholdCompactionLines,
                                            "migrate deprecated multi-threshold compaction keys"));
}

}  // namespace qm::config
