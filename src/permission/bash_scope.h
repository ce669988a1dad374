// Where bash commands that run outside the OS sandbox may change files, and
// what a git command there would start: the workspace's roots, with
// relative operands taken from every folder the command line may have moved
// to with cd, pushd or popd.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shellsafe/shellsafe.h"

namespace qm::permission {

// An operand is inside when its cleaned path lies under a root, no existing
// entry between the root and it is a link, and it goes through no ".git"
// folder (whose configuration and hooks name programs).
class BashScope final : public shellsafe::WriteScope {
 public:
  BashScope(std::string work_dir, std::vector<std::string> roots);
  bool Inside(std::string_view operand) const override;

  // The scope after a cd, pushd or popd command (its words, the program
  // first; known false when they are not all static). Later relative
  // operands must be inside from the folder before and after it alike; a
  // target that is not known (none, "-", "~", a stack entry, a CDPATH
  // look-up) leaves them inside nowhere. Null for any other command.
  std::shared_ptr<const BashScope> AfterChangeDir(const std::vector<std::string>& words, bool known) const;

  // Whether a git command (its words, "git" first) runs in a repository
  // whose configuration names a program (filters, textconv, a monitor,
  // helpers), has submodules, or cannot be read; also when the folder it
  // runs in is not known.
  bool GitMayStartConfiguredProgram(const std::vector<std::string>& words) const;

 private:
  BashScope() = default;
  bool insideFrom(const std::string& full) const;

  // The folders the command may be in; empty entries for one not known.
  std::vector<std::optional<std::string>> dirs_;
  std::vector<std::string> roots_;
};

}  // namespace qm::permission
