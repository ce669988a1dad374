// What the machine offers a coding agent: short version probes of developer
// tools ("go version", "git version"...), cached in the process for five
// minutes and in a snapshot file for a day, the "## Environment" section of
// the system prompt that names them, and the version control of a folder.
//
//   auto results = environment::RunProbesWithOptions(ctx, environment::DefaultProbes(),
//                                                    {.Overrides = tools, .DenyRoots = {root}, .SnapshotDir = cache});
//   std::string section = environment::FormatSection(results, "windows/amd64", "bash",
//                                                    environment::WorkspaceVCS(root), tools);
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace qm::environment {

struct ProbeOptions {
  // Program name to the executable to run instead of searching the PATH.
  std::map<std::string, std::string> Overrides;
  // Executables inside these folders are never run.
  std::vector<std::string> DenyRoots;
  // Folder of the snapshot file; blank: no snapshot.
  std::string SnapshotDir;
  // Folder of the per-machine results, shared by every workspace: a probe
  // whose program (resolved path, size and modification time) and whose
  // folder's version files are unchanged is not started again. Blank: none.
  std::string MachineDir;
  // The folder the probes run in and whose version files (".python-version",
  // ".nvmrc", ".tool-versions", "package.json" engines...) make a result its
  // own; blank: the process's current folder.
  std::string Folder;
};

struct ProbeResult {
  std::string Command;
  std::string Binary;
  std::string Output;  // first line of the output of a successful run
  bool Found = false;
  std::string Error;  // why not

  bool operator==(const ProbeResult&) const = default;
};

// The eleven probes a runtime runs, in order.
const std::vector<std::string>& DefaultProbes();

// Found results first, then by program name; a fresh copy each call. Probes
// with the same commands, overrides and deny roots run at most once at a
// time in the process.
std::vector<ProbeResult> RunProbesWithOptions(const Context& ctx, const std::vector<std::string>& commands,
                                              const ProbeOptions& options);

// What is known without starting a program: the in-process results, a
// fresh snapshot, or for each probe its decision before running ("not
// found", "not trusted"...) or its per-machine result. Probes that would
// have to run are left out; complete says none was.
struct KnownProbes {
  std::vector<ProbeResult> results;  // sorted as RunProbesWithOptions sorts
  bool complete = false;
};
KnownProbes KnownProbeResults(const std::vector<std::string>& commands, const ProbeOptions& options);

// The "## Environment" section; empty when there is nothing to say.
std::string FormatSection(const std::vector<ProbeResult>& results, std::string_view os, std::string_view shell,
                          std::string_view vcs, const std::map<std::string, std::string>& overrides);

// "jj", "git", "hg", "svn" or empty: the nearest marker at or above folder.
std::string WorkspaceVCS(std::string_view folder);

// A leading "~/" joined to the home folder.
std::string expandHome(std::string_view path);
// The home folder shown as "~", backslashes as slashes.
std::string redactHome(std::string_view path);

// Forgets the in-process results (tests).
void resetProbeCache();

}  // namespace qm::environment
