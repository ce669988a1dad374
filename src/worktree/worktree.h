// Managed git worktrees: whether a folder can be moved into an isolated copy
// of its repository, making that copy (on a branch of its own, inside the
// program's worktree storage) and whether a folder lies in that storage.
// All git work runs as child processes built by gitcmd.
//
//   auto wt = worktree::Create(ctx, "/src/app/web", storage);
//   // wt->Workspace is ".../<key>/<id>/app/web"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "path/style.h"

namespace qm::worktree {

struct RepoStatus {
  bool Available = false;
  std::string Reason;  // the failed check's message when not available
  std::string Root;    // the repository's top folder
  std::string Branch;  // empty on a detached HEAD
  bool Dirty = false;  // changes, untracked files included
};

struct Worktree {
  std::string Workspace;  // the project folder inside the new worktree
  std::string Path;       // the new worktree's top folder
  std::string RepoRoot;
  std::string Branch;
  std::string BaseCommit;
  bool SourceDirty = false;
};

// Never fails: a failed check gives Available false with the Reason.
RepoStatus Inspect(const Context& ctx, std::string_view dir);
// A new worktree of the repository holding dir, inside storage.
Result<Worktree> Create(const Context& ctx, std::string_view dir, std::string_view storage);
// Whether path lies strictly inside storage.
bool IsManagedPath(std::string_view path, std::string_view storage);
bool isManagedPathWith(std::string_view path, std::string_view storage, path::PathStyle style);

// A folder name safe on every system; "repository" when nothing is left.
std::string safePathComponent(std::string_view name);
// ": " and the trimmed text, cut to 500 bytes and "…"; empty for none.
std::string stderrSuffix(std::string_view text);
// The branch of a new worktree made now with the id.
std::string branchName(std::string_view id);

}  // namespace qm::worktree
