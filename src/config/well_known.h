// The fixed paths that several subsystems agree on, computed from the storage
// roots, the environment and the file system on every call; "" when a needed
// root or system folder is not available.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

// One folder of slash-command files for the command loader; Plugin names the
// package that owns it ("" for user and project folders).
struct Root {
  std::string Path;
  std::string Plugin;
  bool operator==(const Root&) const = default;
};

// Convention folders in a workspace and the home folder, in precedence order.
inline constexpr std::string_view kConventionFolders[] = {".quillmot", ".agents", ".agent", ".claude"};

std::string userConfigPath();
std::string userConfigLoadPath();
std::string legacyOSSupportDir();
std::string legacyUserConfigPath();
std::vector<std::string> legacyXDGConfigPaths();
std::vector<std::string> userConfigCandidatePaths();
std::vector<std::string> LegacyUserConfigPaths();
std::vector<std::string> QuillmotManagedConfigPaths();
std::string legacyConfigPath();
std::vector<std::string> appendUniquePath(std::vector<std::string> list, std::string_view path);
std::string userConfigDisplayPath();

std::string UserCredentialsPath();
std::string RemoteStateDir();
std::string RemoteKnownHostsPath();
std::string MissingReasoningWarnStateDir();
std::string SessionDir();
std::string ArchiveDir();
std::string StatsDir();
std::string ProjectSessionDir(std::string_view workspace);
std::string WorkspaceLeaseDir();
std::string RepairMutationLockDir();

// The workspace path as one folder name (lower-cased on Windows), at most 255 bytes.
std::string WorkspaceSlug(std::string_view path);
// name cut to limit bytes (limit >= 17), ending in "-" and its FNV-1a hash when cut.
std::string boundFilenameComponent(std::string_view name, int64_t limit);

// base / folder / leaf for each convention folder, lowest precedence first.
std::vector<std::string> conventionSubdirsAsc(std::string_view base, std::string_view leaf);

std::vector<Root> CommandRootsForRoot(std::string_view root);
// The project file when it exists, else the user file when it exists, else "".
std::string SourcePathForRoot(std::string_view root);

// The command folders of installed plugin packages, in package order.
std::vector<Root> pluginPackageCommandRoots();

}  // namespace qm::config
