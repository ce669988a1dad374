/*
 * Starts a downloaded installer and works out where the running program is installed. RunInstaller
 * checks its input before asking the platform to start it, and turns a failed start into a
 * readable error. Here passes the running executable to layoutFor, which finds the root and
 * launcher by looking at the disk.
 */
#include "desktop/update/install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "installlayout/installlayout.h"
#include "platform/installer.h"

namespace qm::desktop::update {

namespace fs = std::filesystem;

Error installerStartError(uint32_t code, std::string_view systemText) {
  switch (code) {
    case 0: return Errorf("update: start installer failed");
    case 1223: return Errorf("update: the administrator prompt was dismissed; the installed version is unchanged");
    // File not found and path not found. RunInstaller has just seen the file, so it vanished in
    // between.
    case 2:
    case 3:
      return Errorf(
          "update: the downloaded installer was gone before it started; security software may have quarantined it");
    case 5: return Errorf("update: Windows or security software denied starting the installer");
    default: {
      Error cause = Error::New(std::string(systemText));
      return Error::WithCause(fmt::format("update: start installer: Windows error {} ({})", systemText, systemText),
                              cause);
    }
  }
}

Result<> Line::RunInstaller(std::string_view path) const {
  if (!ElevatedInstaller) return Failf("update: this line declares no elevated installer to run");
  if (path.empty()) return Failf("update: no installer to run");
  struct stat st {};
  // stat needs a terminated string, which a string_view does not promise.
  const std::string p(path);
  if (::stat(p.c_str(), &st) != 0) {
    Error cause = Errorf("stat {}: {}", p, std::strerror(errno));
    return Fail(Error::WithCause("update: installer is unreadable: " + cause.Message(), cause));
  }
  platform::InstallerStart started = platform::StartInstaller(p, true);
  if (!started.Started) return Fail(installerStartError(started.WindowsCode, started.SystemText));
  return {};
}

Layout layoutFor(const Line& line, const std::string& exe) {
  Layout l;
  if (exe.empty()) return l;
  l.Executable = exe;
  // Symbolic links are resolved so that the root is sought from the real location; if that fails,
  // the given path is kept.
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (!ec) l.Executable = resolved.string();
  const std::string exeDir = fs::path(l.Executable).parent_path().string();
  auto root = installlayout::ResolveInstallRoot(l.Executable);
  l.Root = root && !root->empty() ? *root : exeDir;
  // All names are tried in the root before the executable's own folder, so a later name in the
  // root beats the first name beside the executable.
  for (const std::string& dir : {l.Root, exeDir}) {
    for (const auto& name : line.Launchers) {
      fs::path candidate = fs::path(dir) / name;
      if (fs::exists(candidate, ec)) {
        l.Launcher = candidate.string();
        return l;
      }
    }
  }
  // With no launcher found, the executable serves as its own launcher.
  l.Launcher = l.Executable;
  return l;
}

Layout Here(const Line& line) { return layoutFor(line, platform::ExecutablePath()); }

}  // namespace qm::desktop::update
