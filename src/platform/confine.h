// Operating-system confinement of one child process: the whole file system
// read-only except a few writable folders, some paths hidden, the network
// optional, a process tree of its own that ends with its parent, and no
// capability kept when the program runs as root. On Linux this is bubblewrap
// ("bwrap", found on the search path).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace qm::platform {

struct Confinement {
  // Folders the child may change; those that do not exist are left out.
  std::vector<std::string> WriteRoots;
  // Files and folders the child sees empty.
  std::vector<std::string> HiddenPaths;
  bool Network = true;
};

struct ConfinementSupport {
  // This system has an OS-level confinement facility at all.
  bool Supported = false;
  // Confinement can be had now.
  bool Available = false;
  // When not available: a sentence that says why.
  std::string Why;
  // When not available: "sandbox.bubblewrap_missing", "sandbox.userns_disabled"...
  std::string WhyCode;
  // The confining program, when one was found.
  std::string Program;
};

// What this host can give now. The first call for a confining program runs
// one probe sandbox; later calls reuse its answer.
ConfinementSupport HostConfinement();

// argv wrapped so that it runs under c; fails when the host cannot confine.
Result<std::vector<std::string>> ConfineArgv(const Confinement& c, const std::vector<std::string>& argv);

}  // namespace qm::platform
