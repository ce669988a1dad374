// The layered load: defaults, the user file, the project file, the side
// sources, then the load-time normalisations and resolved credentials. A bad
// file never fails a load; it becomes a warning in the result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// loadForRoot(".", true).
Result<Config> Load();

// While one lives, a load with the same root and kind as an earlier
// successful load made under it gives that result again, until a
// configuration file is written through this package (noteConfigWritten).
// Start-up holds one: several of its steps read the same configuration
// within milliseconds of each other.
class LoadReuse {
 public:
  LoadReuse();
  ~LoadReuse();
  LoadReuse(const LoadReuse&) = delete;
  LoadReuse& operator=(const LoadReuse&) = delete;
};
// Forgets the loads kept for reuse; every write of a file a load reads calls it.
void noteConfigWritten();
// The same for a copy a load only falls back on (the last-known-good one):
// the loads go, but the count of writes below stays, as no file the user
// edits changed.
void forgetReusedLoads();
// How many times this process has written a configuration file (each
// noteConfigWritten counts): a watcher tells the program's own saves from
// the user's edits by it.
uint64_t ConfigWritesByThisProcess();
// Fails only when the user or project file path cannot be resolved safely.
Result<Config> loadForRoot(std::string_view root, bool runtime);

// One catalog normalisation run by every load, in list order; answers
// whether it changed the configuration.
struct LoadPass {
  std::string_view name;
  std::function<bool(Config&)> run;
};
// The catalog normalisations, in the order a load runs them.
const std::vector<LoadPass>& catalogLoadPasses();
// The effort normalisation run after them.
const LoadPass& providerEffortLoadPass();

// Puts back what a project file may not loosen (approval modes, allow rules,
// write roots and the workspace root, the bash sandbox and its network,
// program paths and commands, plan-mode read-only commands, [serve],
// [network], [bot], language servers); one warning per ignored key, naming
// the key and the file.
// workspace is the project's root folder.
void enforceProjectTightening(Config& config, const Config& user, std::string_view projectPath,
                              const std::vector<std::vector<std::string>>& projectKeys, std::string_view workspace);

// Whether a write root (expanded; relative to the workspace) is the workspace
// or a folder inside it once symbolic links are resolved; blank is the
// workspace.
bool workspaceRootInside(std::string_view value, std::string_view workspace);

// The reviewers that approve risky calls: a project's guardian_model or
// recovery_model stands only when it names a model of a provider that is not
// the project's own; else the user's value comes back, with a warning.
void keepReviewersOffProjectProviders(Config& config, const Config& user, std::string_view projectPath,
                                      const std::vector<std::vector<std::string>>& projectKeys);

// Sets default_model back to the user's value when the project's does not
// resolve and the user's does.
// Without the user's trust of the workspace (its routing entries in the trust
// record), project-defined providers are dropped and a project default_model
// that selects one falls back to the user's, each with a load warning.
void ignoreUntrustedProjectRouting(Config& config, std::string_view userDefault, std::string_view projectPath,
                                   const std::vector<std::vector<std::string>>& keys, std::string_view workspace);

// Without the user's trust of the workspace, a project's skills.paths entry
// that is not the user's own and lies outside the workspace (after ~, ${VAR}
// and symbolic links) is dropped, with a load warning naming it.
void ignoreUntrustedProjectSkillPaths(Config& config, const Config& user, std::string_view projectPath,
                                      const std::vector<std::vector<std::string>>& keys, std::string_view workspace);

void restoreUnresolvableProjectDefaultModel(Config& config, std::string_view userDefault);

}  // namespace qm::config
