// The installed plugin packages of a user: the rows of plugin-packages.json
// in the home folder, each naming a package folder and whether it is enabled.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "filelock/filelock.h"

namespace qm::pluginpkg {

inline constexpr std::string_view kStateFileName = "plugin-packages.json";
inline constexpr std::string_view kStatusDisabledIncompatible = "disabled_incompatible";

// An ASCII letter or digit, then up to 63 letters, digits, ".", "_" or "-"
// (after trimming). Also the rule for MCP server names of manifests.
bool IsValidName(std::string_view name);

struct InstalledPlugin {
  std::string Name;
  std::string Source;
  std::string Root;  // relative to the home folder with "/", or absolute
  std::string Version;
  std::string Description;
  std::string ManifestKind;
  bool Enabled = false;
  std::string Commit;
  std::string Status;
  std::string StatusReason;
  bool operator==(const InstalledPlugin&) const = default;
};

struct State {
  int64_t Version = 1;
  std::vector<InstalledPlugin> Plugins;  // ascending by name
};

// The process-wide lock of the state file, held by every read-modify-write.
std::mutex& stateMutex();

// The state lock: the process mutex, then the file lock on
// "plugin-packages.json.lock" beside the state (5 s deadline, 20 ms retry),
// so that two processes changing the state keep both changes.
class StateLock {
 public:
  static Result<StateLock> Take(std::string_view home);
  StateLock(StateLock&&) = default;
  ~StateLock();

 private:
  StateLock(std::unique_lock<std::mutex> mu, filelock::Lock file) : mu_(std::move(mu)), file_(std::move(file)) {}
  std::unique_lock<std::mutex> mu_;
  filelock::Lock file_;
};

std::string statePath(std::string_view home);
// home/plugins/name.
std::string InstallRoot(std::string_view home, std::string_view name);
// An absolute root cleaned; otherwise joined to the home folder.
std::string ResolveRoot(std::string_view home, std::string_view root);
// The root to record for a folder: relative to the home folder with "/"
// when it lies strictly inside it, else the folder cleaned.
std::string RelativeRoot(std::string_view home, std::string_view folder);

// A missing file is version 1 with no rows; read and decode errors are returned.
Result<State> LoadState(std::string_view home);
Result<> SaveState(std::string_view home, const State& state);

// The changes of one row, each under the state lock from load to save.
Result<> Upsert(std::string_view home, const InstalledPlugin& row);
struct Removed {
  InstalledPlugin row;
  bool found = false;
};
Result<Removed> Remove(std::string_view home, std::string_view name);
Result<> SetEnabled(std::string_view home, std::string_view name, bool enabled);

}  // namespace qm::pluginpkg
