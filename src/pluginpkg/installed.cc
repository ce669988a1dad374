#include "pluginpkg/installed.h"

#include <algorithm>

#include "text/strings.h"

namespace qm::pluginpkg {

LoadedPackages LoadInstalled(std::string_view home) {
  LoadedPackages out;
  std::lock_guard lock(stateMutex());
  auto state = LoadState(home);
  if (!state) {
    out.warnings.push_back(state.error().Message());
    return out;
  }
  bool changed = false;
  for (InstalledPlugin& row : state->Plugins) {
    if (!row.Enabled) continue;
    auto parsed = ParseDir(ResolveRoot(home, row.Root));
    if (!parsed) {
      const std::string reason = parsed.error().Message();
      if (row.Status != kStatusDisabledIncompatible || row.StatusReason != reason) {
        row.Status = std::string(kStatusDisabledIncompatible);
        row.StatusReason = reason;
        changed = true;
      }
      // Older native manifests are not migrated here: the user runs the migration.
      const std::string remedy = Is(parsed.error(), ErrMissingAPIVersion)
                                     ? fmt::format("quillmot plugin migrate {} --to-v2", row.Name)
                                     : "repair or reinstall the plugin";
      out.warnings.push_back(
          fmt::format("{}: {}: {}; remediation: {}", row.Name, kStatusDisabledIncompatible, reason, remedy));
      continue;
    }
    if (!row.Status.empty() || !row.StatusReason.empty()) {
      row.Status.clear();
      row.StatusReason.clear();
      changed = true;
    }
    out.packages.push_back(InstalledPackage{row, std::move(parsed->package), std::move(parsed->warnings)});
  }
  if (changed) {
    if (auto saved = SaveState(home, *state); !saved) {
      out.warnings.push_back("persist plugin compatibility status: " + saved.error().Message());
    }
  }
  std::stable_sort(out.packages.begin(), out.packages.end(), [](const InstalledPackage& a, const InstalledPackage& b) {
    return a.Installed.Name < b.Installed.Name;
  });
  return out;
}

}  // namespace qm::pluginpkg
