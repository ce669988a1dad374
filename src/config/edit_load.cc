/*
 * Merges one configuration file over the defaults and normalizes retired settings, giving a Config
 * that can be edited and saved. loadForEditStrict passes a read or parse failure on, while
 * loadForEdit answers it with a recovered Config that carries the error in editLoadErr. For a file
 * other than the user's, the keys it defines are recorded before normalization.
 */
#include "config/edit_load.h"

#include <filesystem>

#include "config/config_paths.h"
#include "config/credential_resolve.h"
#include "config/edit_lock.h"
#include "config/last_known_good.h"
#include "config/load.h"
#include "config/merge.h"
#include "config/plugin_command.h"
#include "fileutil/encoding/encoding.h"
#include "log/log.h"
#include "text/strings.h"

namespace qm::config {
namespace {

Result<std::string> readText(const std::string& path) { return readConfigText(path); }

// The dotted key paths a project file defines, so that a save keeps a value
// the file wrote even when it equals the default (a project "ask" over a
// user's "allow" must survive a save).
void recordProjectKeys(Config& config, std::string_view path, const Metadata& metadata) {
  if (isUserConfigPath(path)) return;
  for (const auto& key : metadata.Keys()) config.projectScopedKeys.insert(schema::JoinKeyPath(key));
}

}  // namespace

void loadDotEnvForEditPath(std::string_view pathIn) {
  const std::string_view path = text::TrimSpace(pathIn);
  // The user file and an empty path use the working directory's environment file, other files the
  // one in their own directory.
  if (path.empty() || isUserConfigPath(path)) {
    (void)loadDotEnvForRoot(".");
    return;
  }
  // A bare file name has an empty parent path, which stands for the working directory.
  std::string dir = std::filesystem::path(std::string(path)).parent_path().string();
  (void)loadDotEnvForRoot(dir.empty() ? "." : dir);
}

bool normalizeRetiredAutoPlan(Config& c) {
  // Compared before the fields are overwritten, so a second run on the same Config answers false.
  const bool changed = c.Agent.AutoPlan != "off" || !c.Agent.AutoPlanClassifier.empty();
  c.Agent.AutoPlan = "off";
  c.Agent.AutoPlanClassifier.clear();
  return changed;
}

bool normalizeRetiredMultiThresholdCompaction(Config& c) {
  const bool changed = c.Agent.SoftCompactRatio != 0 || c.Agent.ToolResultSnipRatio != 0 ||
                       c.Agent.CompactForceRatio != 0 || c.Agent.ColdResumePrune.has_value() ||
                       !c.Agent.ContextEditing.empty() || c.Agent.CompactRatio <= 0;
  c.Agent.SoftCompactRatio = 0;
  c.Agent.ToolResultSnipRatio = 0;
  c.Agent.CompactForceRatio = 0;
  c.Agent.ColdResumePrune.reset();
  c.Agent.ContextEditing.clear();
  // A positive ratio is the user's own and stays.
  if (c.Agent.CompactRatio <= 0) c.Agent.CompactRatio = Default().Agent.CompactRatio;
  return changed;
}

void markExplicitDefaultProjectSkillKeys(Config& c, std::string_view path, const Metadata& md) {
  if (isUserConfigPath(path)) return;
  const SkillsConfig& s = c.Skills;
  // The flag is true when the value is the empty or zero one. A file with max_depth = 0 gets its
  // key recorded, one with max_depth = 3 does not.
  const std::pair<std::string_view, bool> keys[] = {
      {"paths", s.Paths.empty()},
      {"excluded_paths", s.ExcludedPaths.empty()},
      {"disabled_skills", s.DisabledSkills.empty()},
      {"disable_implicit_invocation", !s.DisableImplicitInvocation},
      {"max_depth", s.MaxDepth == 0},
  };
  for (const auto& [key, empty] : keys) {
    if (!empty || !md.IsDefined({"skills", key})) continue;
    c.explicitProjectSkillKeys.insert(std::string(key));
  }
}

bool normalizeConfigForEdit(Config& c) {
  normalizePluginCommandLines(c.Plugins);
  normalizeLegacyEffort(c);
  c.Agent.MaxSteps = 0;
  c.Agent.PlannerMaxSteps = 0;
  // Only the steps whose upgrade is worth writing back count; the passes
  // answer false for the ones that don't.
  bool changed = normalizeRetiredAutoPlan(c);
  // The call stands left of || so that it runs even when changed is already true; the loop below
  // depends on the same order.
  changed = normalizeRetiredMultiThresholdCompaction(c) || changed;
  for (const LoadPass& pass : catalogLoadPasses()) changed = pass.run(c) || changed;
  providerEffortLoadPass().run(c);
  return changed;
}

Result<Config> loadForEditStrict(std::string_view path, bool loadEnv) {
  if (loadEnv) loadDotEnvForEditPath(path);
  Config c = Default();
  Metadata md;
  QM_TRY(mergeFileSnapshotWithRead(c, path, readText, &md));
  // Must come before normalizeConfigForEdit, so that emptiness is judged on the values as merged.
  markExplicitDefaultProjectSkillKeys(c, path, md);
  recordProjectKeys(c, path, md);
  normalizeConfigForEdit(c);
  return c;
}

Config recoveredForEdit(std::string_view path, const Error& err) {
  Config c = Default();
  std::string_view source = "defaults";
  if (isUserConfigPath(path)) {
    // Loaded into a separate Config, so a failed attempt leaves c at plain defaults.
    Config copy = Default();
    if (loadLastKnownGoodUserConfig(copy)) {
      c = std::move(copy);
      source = "last-known-good";
    }
  }
  normalizeConfigForEdit(c);
  // Keeps the failure and the source of the recovered values with the Config, since the caller
  // gets no error result.
  c.editLoadErr = asUnparsedFile(path, err, source);
  return c;
}

Config loadForEdit(std::string_view path, bool loadEnv) {
  auto loaded = loadForEditStrict(path, loadEnv);
  if (loaded) return std::move(*loaded);
  log::Warn("config: load for edit failed, recovering", {{"path", std::string(path)}, {"err", loaded.error()}});
  if (loadEnv) loadDotEnvForEditPath(path);
  return recoveredForEdit(path, loaded.error());
}

}  // namespace qm::config
