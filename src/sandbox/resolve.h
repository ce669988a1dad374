// Which shell runs the agent's commands: the configured [tools.shell] choice
// checked against what is installed, the check made before a choice is saved,
// and the list of usable shells for the settings view.
#pragma once

#include <functional>
#include <string>
#include <memory>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sandbox/shell.h"

namespace qm::sandbox {

// A sink for warning lines (each ends in a line feed).
using WarningSink = std::function<void(std::string_view)>;

// Never fails: a machine without any shell gets bash by its bare name.
Shell ResolveShell(std::string_view prefer, std::string_view path, const WarningSink& warnings = nullptr);
// Validation of a shell setting before it is saved.
Error VerifyShell(std::string_view prefer, std::string_view path);
// Every usable shell of the machine, first occurrence of a path only.
std::vector<Shell> DetectShells();

// The probes a resolution of this choice makes, started early on a thread of
// their own; a later ResolveShell waits for one still running instead of
// starting it again. Destroying the warm-up waits for the thread.
class ShellWarmup {
 public:
  ShellWarmup();
  ~ShellWarmup();
  ShellWarmup(ShellWarmup&&) noexcept;
  ShellWarmup& operator=(ShellWarmup&&) noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
  friend ShellWarmup PrewarmShell(std::string_view prefer, std::string_view path);
};
ShellWarmup PrewarmShell(std::string_view prefer, std::string_view path);

}  // namespace qm::sandbox
