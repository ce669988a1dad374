// Saving configurations: the user file edited in place (only the lines of the
// settings the save changes; a missing or empty one rendered whole), a project file saved
// as the project delta merged into its existing text, the low-level writers
// and the clean-ups of a project save. A save refuses what must not be
// written: a file whose edit load failed, the user file after a failed edit
// lock, a text that would not load.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "fileutil/atomic_staged.h"

namespace qm::config {

// The whole record rendered for the user scope (the user file, mode 0600) or
// the project scope (any other path, mode 0644).
Result<> WriteFile(const Config& config, std::string_view path);

// Saves config to path: the user file edited in place with mode 0600, any
// other path as a project file (mode 0644) merged into its text. Takes no
// lock; callers that read, change and save hold the file's edit lock, whose
// pin decides the file written.
Result<> SaveTo(const Config& config, std::string_view path);
// SaveTo in two steps, for a configuration that must not replace the file
// before other files are on the device: StageSaveTo edits and checks the
// user file's new text, then writes and flushes it beside the file (any
// thread); Commit moves it into place. A project file is saved whole at
// Commit. One never committed leaves the file as it was.
class StagedSave {
 public:
  StagedSave(StagedSave&&) noexcept = default;
  StagedSave& operator=(StagedSave&&) noexcept = default;
  // Once; SaveTo's result.
  Result<> Commit();

 private:
  friend Result<StagedSave> StageSaveTo(const Config& config, std::string_view path);
  StagedSave(fileutil::StagedAtomicWrite staged, std::string_view path) : staged_(std::move(staged)), path_(path) {}
  StagedSave(const Config& config, std::string_view path) : whole_(config), path_(path) {}

  std::optional<fileutil::StagedAtomicWrite> staged_;
  std::optional<Config> whole_;  // a project file's configuration, saved at Commit
  std::string path_;
};
Result<StagedSave> StageSaveTo(const Config& config, std::string_view path);
// The whole render of one scope ("user", "project", "full"), no merge.
Result<> SaveToScope(const Config& config, std::string_view path, std::string_view scope);
// To quillmot.toml of the current folder when it exists, else the user file
// when it exists, else a new quillmot.toml.
Result<> Save(const Config& config);
// Whether a save could replace the user file (and make the file beside it
// that the replacement goes through); a refusal in the file's words
// ("config.toml is not writable: permission denied").
Result<> CheckUserConfigWritable();
// To the root's quillmot.toml when it exists, else the user file (its folder
// made), else a new quillmot.toml.
Result<> SaveForRoot(const Config& config, std::string_view root);

// The project save to the resolved access path; the mode follows path.
Result<> saveProjectIncrementalResolved(const Config& config, std::string_view path, std::string_view access);

// The delta merged into the existing text. previous is the project render of
// what the existing text itself says: a key whose line it shares with the
// delta is left as the file writes it, a key it has and the delta lacks (the
// edit cleared it) leaves the file. Without it every delta line is written
// and nothing is removed.
std::string mergeTOMLDelta(std::string_view existing, std::string_view delta,
                           std::optional<std::string_view> previous = std::nullopt);
// Each key line of lines replaces its top-level line or is added.
std::string mergeTOMLTopLevelFields(std::string_view text, std::string_view lines);

// The [skills] keys at their default that the project file did not write at
// their default itself, in the fixed order.
std::vector<std::string_view> projectSkillsKeysAtDefault(const Config& config);
bool projectSkillsKeysToRemove(std::string_view existing, const Config* config);
std::string cleanupProjectSkillsKeys(std::string_view text, const Config* config);
// [sandbox] bash = enforce where the bash sandbox of goos is always off.
bool shouldRemoveIneffectiveProjectSandboxBash(std::string_view existing, const Config* config,
                                               std::string_view goos);

}  // namespace qm::config
