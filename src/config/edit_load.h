// Loading one configuration file for editing: that file alone on top of the
// defaults, normalised as a runtime load normalises it, so that what is saved
// back is the current form of every setting. No other layer, side file,
// merge by name or credential takes part.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/decode.h"

namespace qm::config {

// The file's own content normalised; the one-file merge's error unchanged.
// With loadEnv the credentials file is loaded into the process first.
Result<Config> loadForEditStrict(std::string_view path, bool loadEnv);
// Never fails: a file that does not load is logged and replaced by the
// last-known-good copy (user file) or the defaults, with editLoadErr set so
// that a save of it is refused.
Config loadForEdit(std::string_view path, bool loadEnv);

// What the edit load hands out when the file does not load.
Config recoveredForEdit(std::string_view path, const Error& err);

// Loads the credentials file for the folder of path (the current folder for
// the user file); the project expansion values read on the way are dropped.
void loadDotEnvForEditPath(std::string_view path);

// Each answers whether it changed something a write-back should keep: the
// retired auto plan and compaction keys and the counted catalog upgrades.
bool normalizeConfigForEdit(Config& config);
bool normalizeRetiredAutoPlan(Config& config);
bool normalizeRetiredMultiThresholdCompaction(Config& config);
// Marks the [skills] keys a project file sets to their empty value, so a
// save keeps them instead of dropping them as defaults.
void markExplicitDefaultProjectSkillKeys(Config& config, std::string_view path, const Metadata& metadata);

}  // namespace qm::config
