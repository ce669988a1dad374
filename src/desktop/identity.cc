/*
 * Applies the app identity to the process, then repairs the shortcuts under the install root; a
 * failure of the first does not prevent the second.
 */
#include "desktop/identity.h"

#include <filesystem>

namespace qm::desktop {

void applyAppIdentity(std::ostream& writer, appidentity::Shell& shell, const InstallRootResolver& resolve) {
  if (Error err = appidentity::ApplyToCurrentProcess()) {
    writer << "quillmot-next: apply app identity: " << err.Message() << "\n";
  }
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !resolve) return;
  auto root = resolve(exe.string());
  // An unresolved root ends the work without a log line.
  if (!root) return;
  if (Error err = appidentity::RepairOwnedShortcuts(shell, *root)) {
    writer << "quillmot-next: repair shortcut identity: " << err.Message() << "\n";
  }
}

}  // namespace qm::desktop
