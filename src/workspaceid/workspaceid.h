// A workspace folder's stable identity: every worktree and sub-folder of one
// git repository shares "repo:" + a digest of the repository's common git
// folder; a folder outside any repository is "path:" + a digest of its path.
#pragma once

#include <string>
#include <string_view>

namespace qm::workspaceid {

struct Identity {
  std::string Key;        // "repo:" or "path:" + 16 hex digits; "" for an empty path
  std::string CommonDir;  // the repository's common git folder ("" outside one)
  std::string GitDir;     // the git folder of the worktree holding the path
  std::string Branch;     // the checked-out branch, or ""
  int Trees = 1;          // worktrees of the repository, at least 1
};

// Never fails: file-system errors fall back (path kept, no git folder, empty
// branch, one worktree).
Identity Describe(std::string_view path);

std::string Key(std::string_view path);

}  // namespace qm::workspaceid
