/*
 * Loads the enabled plugins of a home folder, records in the state file which of them do not
 * parse, and rewrites old manifests to version 2 during a load or on request. Both ways ask for
 * the state lock first, then read the state, migrate, and save changed statuses last. A load goes
 * on without the file lock but then writes nothing, while a requested migration fails without it.
 * Warnings about automatic migrations live in a map shared by the whole process and keyed by
 * plugin folder.
 */
#include "pluginpkg/installed.h"

#include <algorithm>
#include <map>

#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "pluginpkg/migrate.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::pluginpkg {
namespace {

// The three steps of an automatic migration; any failure is returned.
Result<> migrateManaged(const std::string& folder) {
  // The write comes last, so a manifest that cannot be read or converted returns its error before
  // anything is replaced.
  QM_ASSIGN_OR_RETURN(ParsedPackage old, ParseNativeForMigrate(folder));
  QM_ASSIGN_OR_RETURN(std::string doc, MigrateManifestToV2(old.package));
  return WriteMigratedManifestV2(folder, doc);
}

// The packages this process migrated, with their warning: every later load in
// the process repeats it, so the runtime's own configuration load shows it
// even when an earlier load of the process did the rewrite. Guarded by stateMutex.
std::map<std::string, std::string>& migratedHere() {
  static std::map<std::string, std::string> m;
  return m;
}

}  // namespace

bool managedPluginRoot(std::string_view home, std::string_view folder, const InstalledPlugin& row) {
  const path::PathStyle style = platform::HostPathStyle();
  const std::string_view root = text::TrimSpace(row.Root);
  // The tests after IsAbs catch forms that the host's own path style may not call absolute, such
  // as "C:\x" on a POSIX host. A drive-relative "C:x" is refused too, because its second character
  // is a colon.
  if (path::IsAbs(root, style) || (root.size() >= 2 && root[1] == ':') || root.starts_with("\\") ||
      root.starts_with("/")) {
    return false;
  }
  const std::string plugins = path::Join({home, "plugins"}, style);
  const std::string pkg = path::Clean(folder, style);
  auto rel = path::Rel(plugins, pkg, style);
  // The package must lie strictly below plugins: the folder itself gives "." and anything outside
  // it starts with "..". The separator is part of the prefix test, so a folder named "..x" is not
  // mistaken for a step upwards.
  if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || rel->starts_with("..\\")) return false;
  // Every folder on the way down is a real folder, never a link.
  std::string at = plugins;
  // Checks one component at a time: for "a/b" it looks at plugins/a and then plugins/a/b. Checking
  // only the last one would miss a link higher up.
  for (std::string_view rest = *rel; !rest.empty();) {
    const size_t sep = rest.find(style == path::PathStyle::Windows ? '\\' : '/');
    at = path::Join({at, rest.substr(0, sep)}, style);
    auto info = fileutil::osfile::Lstat(at);
    if (!info || info->is_symlink || !info->is_dir) return false;
    rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
  }
  auto manifest = fileutil::osfile::Lstat(path::Join({pkg, kManifestFileName}, style));
  return manifest && !manifest->is_symlink && manifest->is_regular;
}

LoadedPackages LoadInstalled(std::string_view home) {
  LoadedPackages out;
  // Without the file lock nothing is written: no migration, no status save.
  auto lock = StateLock::Take(home);
  std::unique_lock<std::mutex> readOnly;
  // The map of migrated packages still needs guarding when the file lock could not be had. The
  // guard is declared outside this branch so that it is held until the function returns.
  if (!lock) readOnly = std::unique_lock(stateMutex());
  auto state = LoadState(home);
  if (!state) {
    out.warnings.push_back(state.error().Message());
    return out;
  }
  // A failed lock is worth a warning only when there are plugins it could matter to.
  if (!lock && !state->Plugins.empty()) out.warnings.push_back(lock.error().Message());
  bool changed = false;
  for (InstalledPlugin& row : state->Plugins) {
    if (!row.Enabled) continue;
    const std::string folder = ResolveRoot(home, row.Root);
    auto parsed = ParseDir(folder);
    // Migration is tried only for a missing API version, under the file lock, and for a managed
    // folder. Other parse failures go straight to the marking below.
    if (!parsed && lock && Is(parsed.error(), ErrMissingAPIVersion) && managedPluginRoot(home, folder, row)) {
      if (auto migrated = migrateManaged(folder); !migrated) {
        // The migration's error replaces the parse error, so it becomes the recorded status
        // reason.
        parsed = Fail(Wrap(migrated.error(), "automatic managed-plugin migration failed"));
      } else {
        // The rewritten manifest has to parse as well before the migration is announced.
        parsed = ParseDir(folder);
        if (parsed) {
          migratedHere()[folder] = fmt::format("{}: automatically migrated managed manifest to {} (backup: {}.bak)",
                                               row.Name, PluginAPIVersionV2, kManifestFileName);
        }
      }
    }
    if (auto it = migratedHere().find(folder); parsed && it != migratedHere().end()) out.warnings.push_back(it->second);
    if (!parsed) {
      const std::string reason = parsed.error().Message();
      // The state counts as changed only when status or reason differ, so a plugin that stays
      // broken for the same reason does not cause a save on every load.
      if (row.Status != kStatusDisabledIncompatible || row.StatusReason != reason) {
        row.Status = std::string(kStatusDisabledIncompatible);
        row.StatusReason = reason;
        changed = true;
      }
      const std::string remedy = Is(parsed.error(), ErrMissingAPIVersion)
                                     ? fmt::format("quillmot plugin migrate {} --to-v2", row.Name)
                                     : "repair or reinstall the plugin";
      out.warnings.push_back(
          fmt::format("{}: {}: {}; remediation: {}", row.Name, kStatusDisabledIncompatible, reason, remedy));
      continue;
    }
    // Cleared before the row is copied into the result, so callers do not see a status from an
    // earlier failure.
    if (!row.Status.empty() || !row.StatusReason.empty()) {
      row.Status.clear();
      row.StatusReason.clear();
      changed = true;
    }
    out.packages.push_back(InstalledPackage{row, std::move(parsed->package), std::move(parsed->warnings)});
  }
  if (changed && lock) {
    if (auto saved = SaveState(home, *state); !saved) {
      out.warnings.push_back("persist plugin compatibility status: " + saved.error().Message());
    }
  }
  std::stable_sort(out.packages.begin(), out.packages.end(), [](const InstalledPackage& a, const InstalledPackage& b) {
    return a.Installed.Name < b.Installed.Name;
  });
  return out;
}

Result<std::string> MigrateInstalledToV2(std::string_view home, std::string_view name) {
  // Under the state lock, so that no load migrates or marks it meanwhile.
  QM_ASSIGN_OR_RETURN(StateLock lock, StateLock::Take(home));
  QM_ASSIGN_OR_RETURN(State state, LoadState(home));
  auto row = std::find_if(state.Plugins.begin(), state.Plugins.end(),
                          [&](const InstalledPlugin& p) { return p.Name == name; });
  if (row == state.Plugins.end()) return Failf("plugin {} is not installed", text::Quote(name));
  const std::string folder = ResolveRoot(home, row->Root);
  // Neither managedPluginRoot nor the Enabled flag is consulted here: the user named the package,
  // so a root outside home/plugins may be migrated too.
  QM_TRY(migrateManaged(folder));
  // A status the old manifest earned is stale now; the next load judges afresh.
  if (!row->Status.empty() || !row->StatusReason.empty()) {
    row->Status.clear();
    row->StatusReason.clear();
    // The manifest is already rewritten at this point, so this error means only that the old
    // status remains in the state file.
    if (auto saved = SaveState(home, state); !saved) return Fail(Wrap(saved.error(), "migrate: save plugin state"));
  }
  return fmt::format("{}: migrated {} to {} (backup: {}.bak)", row->Name, kManifestFileName, PluginAPIVersionV2,
                     kManifestFileName);
}

}  // namespace qm::pluginpkg
