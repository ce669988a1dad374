// Write claims: the paths a writer may change, either named files and
// folders under a workspace root or the whole workspace. The scheduler
// compares them to keep writers apart, a writing sub-agent's tools are
// confined to its claim, and the parent reserves one for each writing call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "path/style.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent::subagent {

struct WritePathSet {
  // Absolute real paths, each a file or a folder holding everything below
  // it, unique by their comparison key, in the order first given.
  std::vector<std::string> Paths;
  bool WholeWorkspace = false;
  std::string WorkspaceRoot;  // empty only in the empty claim
  path::PathStyle Style = path::PathStyle::Posix;

  bool Empty() const { return !WholeWorkspace && Paths.empty(); }
  bool Overlaps(const WritePathSet& other) const;
  bool AllowsPath(std::string_view path) const;
  std::vector<std::string> Roots() const;
  // Same flag, root and paths in the same order.
  bool operator==(const WritePathSet& o) const {
    return WholeWorkspace == o.WholeWorkspace && WorkspaceRoot == o.WorkspaceRoot && Paths == o.Paths;
  }
};

// The host's style: tests of the Windows rules pass PathStyle::Windows.
Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root, const std::vector<std::string>& paths);
Result<WritePathSet> NormalizeWritePaths(std::string_view workspace_root, const std::vector<std::string>& paths,
                                         path::PathStyle style);
Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root);
Result<WritePathSet> WholeWorkspaceWriteClaim(std::string_view workspace_root, path::PathStyle style);

// The seven built-in tools that write files named in their arguments.
bool IsWriterTool(std::string_view name);

// The paths one writer-tool call writes, relative ones joined to work_dir.
Result<std::vector<std::string>> extractWritePathsFromArgs(std::string_view tool_name, std::string_view work_dir,
                                                           std::string_view args,
                                                           path::PathStyle style = path::PathStyle::Posix);

// The claim of one parent tool call: a writer tool's paths, falling back to
// the whole workspace when they cannot be claimed; bash and direct MCP
// tools claim the whole workspace.
Result<WritePathSet> parentWriteReservation(std::string_view workspace_root, std::string_view tool_name,
                                            std::string_view args);

// The claim of a parent call that writes paths: the whole workspace when
// there are none or they cannot be claimed.
Result<WritePathSet> parentWriteClaim(std::string_view workspace_root, const std::vector<std::string>& paths);

struct BoundRegistry {
  std::shared_ptr<tool::Registry> registry;
  std::vector<std::string> dropped;
};

// A registry confined to the claim: read-only tools unchanged, writer tools
// checked against it, use_capability restricted to proven read-only calls,
// bash rebound to the claim's roots when confinement is enforced (dropped
// otherwise), everything else dropped.
BoundRegistry BindWritePaths(const tool::Registry* registry, const WritePathSet& claim, std::string_view work_dir,
                             bool bash_confinement);

// ---- Pieces, for tests ----

// Whether base holds target, by comparison key, on cleaned paths.
bool pathWithinFold(std::string_view base, std::string_view target, path::PathStyle style);
// The real path of a path that may not exist yet: its deepest existing
// folder resolved, the missing elements appended.
Result<std::string> realPathForClaim(std::string_view p, path::PathStyle style);

}  // namespace qm::agent::subagent
