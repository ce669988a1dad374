/*
 * Derives a folder's identity by climbing from its resolved path to the nearest usable .git entry.
 * That entry yields two folders: the common one, shared by all worktrees, feeds the key and the
 * worktree count, while the worktree's own one supplies the branch. Without such an entry the
 * resolved path itself is digested.
 */
#include "workspaceid/workspaceid.h"

#include <filesystem>
#include <system_error>

#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::workspaceid {
namespace {

namespace fs = std::filesystem;

std::string canonical(std::string_view p) { return fileutil::ResolvePath(p); }

// The first 8 bytes of the SHA-256 of the path, "\" written as "/"; case kept.
std::string digest(std::string_view p) {
  std::string s(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return hash::Sha256Hex(s).substr(0, 16);
}

// Both are the same folder in a main checkout and differ in a linked worktree.
struct GitDirs {
  std::string common;
  std::string git;
};

// The common folder of a linked worktree's git folder: everything before its
// last element named "worktrees".
std::string CommonOf(const std::string& git_dir) {
  // From /r/.git/worktrees/wt the walk goes up one level, meets "worktrees" and returns /r/.git.
  // Without such an element it stops at the root, where Dir returns its own input, and gives back
  // git_dir.
  const path::PathStyle style = platform::HostPathStyle();
  std::string dir = git_dir;
  while (true) {
    const std::string parent = path::Dir(dir, style);
    if (parent == dir) return git_dir;
    if (path::Base(dir, style) == "worktrees") return parent;
    dir = parent;
  }
}

std::optional<GitDirs> gitDirsAt(const std::string& folder) {
  const std::string entry = path::Join({folder, ".git"}, platform::HostPathStyle());
  auto info = fileutil::osfile::Lstat(entry);
  if (!info) return std::nullopt;
  if (info->is_dir) {
    std::string c = canonical(entry);
    return GitDirs{c, c};
  }
  if (!info->is_regular) return std::nullopt;
  auto content = fileutil::osfile::ReadFile(entry);
  if (!content) return std::nullopt;
  // Lines before the first "gitdir:" are skipped; an empty value there means no repository, and
  // Describe climbs on.
  for (std::string_view line : text::Split(*content, "\n")) {
    const std::string_view t = text::TrimSpace(line);
    if (!t.starts_with("gitdir:")) continue;
    const std::string_view value = text::TrimSpace(t.substr(7));
    if (value.empty()) return std::nullopt;
    const path::PathStyle style = platform::HostPathStyle();
    const std::string joined = path::IsAbs(value, style) ? std::string(value) : path::Join({folder, value}, style);
    // Resolved before CommonOf, so the common folder is spelled as the main checkout spells it and
    // both get the same key.
    std::string git = canonical(joined);
    return GitDirs{CommonOf(git), git};
  }
  return std::nullopt;
}

// "ref: refs/heads/topic" gives "topic", and a ref outside refs/heads stays whole. An unreadable
// HEAD or a bare commit hash gives "".
std::string branchAt(const std::string& git_dir) {
  auto head = fileutil::osfile::ReadFile(path::Join({git_dir, "HEAD"}, platform::HostPathStyle()));
  if (!head) return {};
  const std::string_view t = text::TrimSpace(*head);
  if (!t.starts_with("ref:")) return {};
  std::string_view ref = text::TrimSpace(t.substr(4));
  if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
  return std::string(ref);
}

// Starts at 1 for the main checkout and adds the real folders under "worktrees"; symbolic links
// are not followed.
int countTrees(const std::string& common_dir) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(common_dir) / "worktrees", ec);
  if (ec) return 1;
  int n = 1;
  for (const auto& e : it) {
    if (e.symlink_status(ec).type() == fs::file_type::directory) ++n;
  }
  return n;
}

}  // namespace

Identity Describe(std::string_view p) {
  Identity id;
  const std::string canon = canonical(p);
  if (canon.empty()) return id;
  const path::PathStyle style = platform::HostPathStyle();
  std::string dir = canon;
  while (true) {
    if (auto dirs = gitDirsAt(dir)) {
      id.Key = "repo:" + digest(dirs->common);
      id.CommonDir = dirs->common;
      id.GitDir = dirs->git;
      id.Branch = branchAt(dirs->git);
      id.Trees = countTrees(dirs->common);
      return id;
    }
    const std::string parent = path::Dir(dir, style);
    if (parent == dir) break;
    dir = parent;
  }
  // Uses canon, since dir has reached the root by now and would give all plain folders the same
  // key.
  id.Key = "path:" + digest(canon);
  return id;
}

std::string Key(std::string_view p) { return Describe(p).Key; }

}  // namespace qm::workspaceid
