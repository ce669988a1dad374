// Which files of a workspace folder differ from git's view, and the diff of
// one of them. Only changes inside the folder are listed, with paths relative
// to it, even when the folder is a sub-folder of its repository. Every git
// process is built by gitcmd.
//
//   auto st = gitstatus::Status(ctx, "/src/app/web");
//   auto d = gitstatus::Diff(ctx, "/src/app/web", "index.ts");
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "path/style.h"

namespace qm::gitstatus {

// One changed path.
struct Change {
  std::string Path;     // relative to the folder, "/" separated
  std::string OldPath;  // a rename's or copy's former path; empty when it lies outside the folder
  std::string Status;   // the porcelain v1 two-column code, trimmed; "??" untracked

  bool Added() const;
  bool Deleted() const;
  bool operator==(const Change&) const = default;
};
// {"path", "oldPath" (left out when empty), "status"}.
nlohmann::ordered_json ToJSON(const Change& c);

// The diff path names something outside the folder (compared by identity).
extern const Error ErrOutsideTree;

// The most diff text one answer carries.
inline constexpr size_t kMaxDiffBytes = 524288;

struct RepoStatus {
  std::vector<Change> Changes;
  bool Repo = false;  // dir lies inside a repository
};

// The changes inside dir in git's order. A blank dir or one outside any
// repository gives no changes and no error; a failing status is the error.
Result<RepoStatus> Status(const Context& ctx, std::string_view dir);

// git's NUL-separated porcelain v1 status, records in input order; paths as given.
std::vector<Change> ParsePorcelainZ(std::string_view output);

// path relative to dir with "/" separators; empty when it is outside dir.
std::string RelPath(std::string_view dir, std::string_view path, path::PathStyle style);

struct DiffResult {
  std::string Text;
  bool Truncated = false;
};
// The diff of one path (tracked: against HEAD, else against the index; new:
// the whole file as added), cut to kMaxDiffBytes.
Result<DiffResult> Diff(const Context& ctx, std::string_view root, std::string_view path);

// ---- internal, for tests ----
// A repository path (relative to the top) made relative to dir, whose prefix
// inside the repository is prefix; empty when it lies outside dir.
std::string relFromPrefix(std::string_view dir, std::string_view prefix, std::string_view path, path::PathStyle style);
// The cleaned relative path ("/" separated) or ErrOutsideTree.
Result<std::string> safeRel(std::string_view root, std::string_view path, path::PathStyle style);

}  // namespace qm::gitstatus
