// The program's app identity and the repair of its own shortcuts. The
// process takes the identity "Quillmot"; a shortcut that starts one of the
// program's executables but carries no identity, or another, gets "Quillmot"
// written into it, so that a pinned shortcut, the running window and its
// notifications are grouped as one program. Which shortcuts are looked at
// and which targets count as the program's own is decided here for every
// system; reading and writing a shortcut is the shell's (Shell below).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "path/style.h"

namespace qm::appidentity {

using path::PathStyle;

inline constexpr std::string_view kAppUserModelID = "Quillmot";

// One shortcut file, loaded for reading and writing.
class loadedShortcut {
 public:
  virtual ~loadedShortcut() = default;
  // The program the shortcut starts, as written in it.
  virtual Result<std::string> targetPath() = 0;
  // The identity the shortcut carries; empty when none.
  virtual Result<std::string> appUserModelID() = 0;
  // Writes the identity and saves the shortcut to its own path.
  virtual Result<> setAppUserModelID(std::string_view id) = 0;
};

enum class Place { Desktop, Programs, TaskbarPins };
enum class EntryKind { Missing, Regular, Other };

struct DirEntry {
  std::string Name;
  bool Folder = false;
};

// The system's side of the repair.
class Shell {
 public:
  virtual ~Shell() = default;
  virtual PathStyle style() const = 0;
  // "Quillmot.lnk" on Windows.
  virtual std::string shortcutName() const = 0;
  // ".lnk" on Windows, compared without case.
  virtual std::string shortcutExtension() const = 0;
  // The program's executables directly in the install root, then the desktop
  // program's name, which also stands in versions/<release>/.
  virtual std::vector<std::string> rootExecutables() const = 0;
  virtual std::string desktopExecutable() const = 0;
  // The folder of a place; empty (no error) when the system has no such place.
  virtual Result<std::string> knownFolder(Place p) = 0;
  // The folder's entries; a folder that does not exist is Missing with no entries.
  virtual Result<std::vector<DirEntry>> list(const std::string& dir, bool& missing) = 0;
  // Without following links.
  virtual Result<EntryKind> inspect(const std::string& path) = 0;
  // Both exist (links followed) and are the same file on disk.
  virtual bool sameFile(const std::string& a, const std::string& b) = 0;
  virtual Result<std::unique_ptr<loadedShortcut>> loadShortcut(const std::string& path) = 0;
  virtual void notifyShortcutChanged(const std::string& path) = 0;
  // Prepares the thread for the shell's calls; the undo, which may be empty.
  virtual Result<std::function<void()>> initialize() = 0;
};

// The system's shell (on Linux: .desktop entries, see posix_shell.cc).
std::unique_ptr<Shell> SystemShell();

// Gives the process its identity "Quillmot".
Error ApplyToCurrentProcess();

// Repairs every owned shortcut among the candidates; every problem found,
// one per line, or an empty error.
Error RepairOwnedShortcuts(Shell& shell, std::string_view root);

// ---- the steps, for tests ----
std::vector<std::string> shortcutCandidates(Shell& shell, std::string_view root, std::vector<Error>& errs);
bool quillmotShortcutName(std::string_view name, std::string_view extension, PathStyle style);
Result<bool> repairOwnedShortcut(Shell& shell, const std::string& path, std::string_view root);
bool ownedShortcutTarget(Shell& shell, std::string_view target, std::string_view root);
bool sameWindowsPathOrFile(Shell& shell, std::string_view a, std::string_view b);
// "%s failed with HRESULT 0x%08X" for a negative code, else no error.
Error checkHRESULT(std::string_view operation, uint32_t code);

}  // namespace qm::appidentity
