// Operating-system confinement of one child process: the whole file system
// read-only except a few writable folders, some paths hidden, the kernel's
// settings read-only, a seccomp filter over what no build or test needs, the
// network optional, a process tree of its own that ends with its parent, and
// no capability kept when the program runs as root. On Linux this is
// bubblewrap ("bwrap", found on the search path).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// A write root as it was found when it was opened: a folder reached from "/"
// without following a link on any component, known by its device and inode,
// or why it stays read-only.
struct WriteRoot {
  std::string Path;
  // "writable", or why not: "missing", "link", "not_folder", "changed",
  // "unreadable", "relative".
  std::string State;
  // A sentence that says which root and why, empty when writable.
  std::string Reason;
  uint64_t Dev = 0;
  uint64_t Ino = 0;

  bool Writable() const { return State == "writable"; }
};

// Opens path (absolute, clean) once, following no link.
WriteRoot OpenWriteRoot(std::string_view path);
// The root again: still the folder that was opened, or why it is no longer.
WriteRoot RecheckWriteRoot(const WriteRoot& opened);

struct Confinement {
  // Folders the child may change, opened at each launch; those that do not
  // exist or are reached through a link are left out.
  std::vector<std::string> WriteRoots;
  // Folders opened earlier (when the pane was built); bound only while each
  // is still the folder that was opened.
  std::vector<WriteRoot> OpenedWriteRoots;
  // Files and folders the child sees empty.
  std::vector<std::string> HiddenPaths;
  // Files and folders the child sees read-only, also inside a write root or a
  // hidden folder.
  std::vector<std::string> ReadOnlyPaths;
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

// What every confined command gets whatever its Confinement: the kernel
// interfaces it sees read-only or not at all, and the system calls refused.
struct ConfinementFloor {
  std::vector<std::string> ReadOnlyKernelPaths;
  std::vector<std::string> HiddenKernelPaths;
  std::vector<std::string> RefusedSyscalls;
  // Empty when the seccomp filter is in force; else why not.
  std::string SeccompProblem;
};
ConfinementFloor ConfinementFloorOf();

}  // namespace qm::platform
