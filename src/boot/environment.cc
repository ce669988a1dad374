#include "boot/environment.h"

#include "config/storage.h"
#include "environment/environment.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::boot {

std::string hostPlatform() { return std::string(platform::HostOS()) + "/" + std::string(platform::HostArch()); }

std::string environmentShellLabel(const config::Config& cfg, const sandbox::Shell& shell) {
  if (!text::Trimmed(cfg.Tools.Shell.Path).empty()) return shell.Path;
  return shell.Kind == sandbox::ShellKind::PowerShell ? "powershell" : "bash";
}

std::string environmentSection(const Context& ctx, const config::Config& cfg, std::string_view root,
                               const sandbox::Shell& shell, std::string_view platform) {
  if (!cfg.EnvironmentEnabled()) return "";
  const std::map<std::string, std::string> overrides(cfg.Environment.Tools.begin(), cfg.Environment.Tools.end());
  environment::ProbeOptions o;
  o.Overrides = overrides;
  o.DenyRoots = {std::string(root)};
  o.SnapshotDir = config::storageRootDir("cache");
  auto results = environment::RunProbesWithOptions(ctx, environment::DefaultProbes(), o);
  return environment::FormatSection(results, platform, environmentShellLabel(cfg, shell),
                                    environment::WorkspaceVCS(root), overrides);
}

}  // namespace qm::boot
