/*
 * Turns a session path into one canonical string and deletes a transcript together with its
 * companions. The canonical functions differ in the rules they hand to canonicalSessionPathWith,
 * which cleans the path, makes it absolute, resolves links, strips a long-path prefix and folds
 * case last. On the host, resolving goes through a thread-local memo of folders while a
 * SessionFolderMemo is installed on the thread, and straight to the file system otherwise.
 */
#include "store/layout.h"

#include <filesystem>
#include <system_error>

#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/host.h"
#include "store/folder_memo.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::store {
namespace {

std::string StripLongPathPrefix(std::string s) {
  auto starts_fold = [&](std::string_view prefix) {
    return s.size() >= prefix.size() && text::EqualFold(std::string_view(s).substr(0, prefix.size()), prefix);
  };
  // Tested before the shorter prefix, which matches these paths too and would leave
  // "UNC\srv\share". Dropping 8 characters and putting two backslashes back turns
  // "\\?\UNC\srv\share" into "\\srv\share".
  if (starts_fold("\\\\?\\UNC\\")) return "\\\\" + s.substr(8);
  if (s.starts_with("\\\\?\\")) return s.substr(4);
  return s;
}

thread_local SessionFolderMemo* tSessionFolderMemo = nullptr;

std::optional<std::string> resolveSessionPathFully(std::string_view p) {
  auto out = fileutil::EvalSymlinks(p);
  if (!out) return std::nullopt;
  return *out;
}

// What resolveSessionPathFully gives, with the folders above p from the memo: a
// path that is no link resolves to its resolved folder joined with its name.
std::optional<std::string> resolveWithFolderMemo(SessionFolderMemo& memo, const std::string& p) {
  // A hit skips Lstat, so a folder replaced while the memo lives keeps its first answer.
  if (const std::string* hit = memo.find(p)) return *hit;
  auto info = fileutil::osfile::Lstat(p);
  if (!info) return std::nullopt;
  if (info->is_symlink) return resolveSessionPathFully(p);
  const path::PathStyle style = platform::HostPathStyle();
  const std::string parent = path::Dir(p, style);
  // The root is its own parent; without this stop the recursion would not end.
  if (parent == p) return resolveSessionPathFully(p);
  auto folder = resolveWithFolderMemo(memo, parent);
  if (!folder) return resolveSessionPathFully(p);
  std::string out = path::Join({*folder, path::Base(p, style)}, style);
  // Only real folders are kept: links and files are looked at again on each call.
  if (info->is_dir) memo.keep(p, out);
  return out;
}

CanonicalPathRules HostRules(bool fold_case) {
  CanonicalPathRules r;
  r.style = platform::HostPathStyle();
  r.fold_case = fold_case;
  // The memo is looked up when the rule runs, not when the rules are built, so it is that of the
  // calling thread.
  r.resolve = [](std::string_view p) -> std::optional<std::string> {
    if (tSessionFolderMemo) return resolveWithFolderMemo(*tSessionFolderMemo, std::string(p));
    return resolveSessionPathFully(p);
  };
  r.cwd = []() -> std::optional<std::string> {
    auto wd = fileutil::osfile::Getwd();
    if (!wd) return std::nullopt;
    return *wd;
  };
  return r;
}

}  // namespace

SessionFolderMemo::SessionFolderMemo() {
  // A nested memo stays uninstalled, so its destructor leaves the outer one in place.
  if (tSessionFolderMemo) return;
  tSessionFolderMemo = this;
  installed_ = true;
}

SessionFolderMemo::~SessionFolderMemo() {
  if (installed_) tSessionFolderMemo = nullptr;
}

// The pointer leads into folders_; copy the string before the next keep, as resolveWithFolderMemo
// does.
const std::string* SessionFolderMemo::find(const std::string& folder) const {
  for (const auto& [f, resolved] : folders_) {
    if (f == folder) return &resolved;
  }
  return nullptr;
}

void SessionFolderMemo::keep(std::string folder, std::string resolved) {
  folders_.emplace_back(std::move(folder), std::move(resolved));
}

std::string canonicalSessionPathWith(std::string_view p, const CanonicalPathRules& rules) {
  std::string cleaned = path::Clean(text::TrimSpace(p), rules.style);
  std::string abs = cleaned;
  if (!path::IsAbs(abs, rules.style) && rules.cwd) {
    if (auto wd = rules.cwd()) abs = path::Join({*wd, cleaned}, rules.style);
  }
  // Resolve through the deepest ancestor that exists, so a file yet to be
  // created keys the same as it will once it exists.
  std::string resolved = abs;
  if (rules.resolve) {
    // With only "/a/b" existing, "/a/b/new/x.jsonl" fails twice, rest becomes {"x.jsonl", "new"},
    // and joining it in reverse onto the resolved "/a/b" restores the order.
    std::string cur = path::Clean(abs, rules.style);
    std::vector<std::string> rest;
    for (;;) {
      if (auto r = rules.resolve(cur)) {
        std::vector<std::string> parts{*r};
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) parts.push_back(*it);
        resolved = path::Join(parts, rules.style);
        break;
      }
      std::string parent = path::Dir(cur, rules.style);
      // Not even the root resolved: the absolute path stands as it is.
      if (parent == cur) break;
      rest.push_back(path::Base(cur, rules.style));
      cur = std::move(parent);
    }
  }
  resolved = StripLongPathPrefix(std::move(resolved));
  // Folded last, so the lookups above see the real letter case.
  if (rules.fold_case) resolved = text::ToLower(resolved);
  return resolved;
}

std::string canonicalSessionSavePath(std::string_view p) {
  return canonicalSessionPathWith(p, HostRules(platform::PathsCaseInsensitive()));
}

std::string CanonicalSessionPath(std::string_view p) {
  // Without this a blank path would be joined to the current folder and get a key.
  if (text::TrimSpace(p).empty()) return "";
  return canonicalSessionSavePath(p);
}

std::string canonicalSessionLocation(std::string_view p) {
  if (text::TrimSpace(p).empty()) return "";
  return canonicalSessionPathWith(p, HostRules(false));
}

std::string sessionKeyOfLocation(std::string location) {
  // Folding is the last step of canonicalSessionPathWith, so doing it here gives the key
  // canonicalSessionSavePath would.
  if (platform::PathsCaseInsensitive()) return text::ToLower(location);
  return location;
}

Result<> RemoveSessionArtifacts(std::string_view session_path, const std::vector<std::string>& extra) {
  std::vector<Error> errs;
  auto remove_file = [&](const std::string& name) {
    if (text::TrimSpace(name).empty()) return;
    auto r = fileutil::osfile::Remove(name);
    if (!r && !fileutil::osfile::IsNotExist(r.error())) errs.push_back(Wrap(r.error(), "{}", name));
  };
  remove_file(std::string(text::TrimSpace(session_path)));
  for (const auto& e : extra) remove_file(e);
  for (const auto& f : SessionSidecarFiles(session_path)) remove_file(f);
  // The guardian's memory of the session: its transcript with that
  // transcript's own companions, and its cursor.
  const std::string guardian = SessionGuardianLog(session_path);
  // A guardian's transcript has no guardian of its own to remove.
  if (!guardian.empty() && !text::TrimSpace(session_path).ends_with(".guardian.jsonl")) {
    remove_file(guardian);
    for (const auto& f : SessionSidecarFiles(guardian)) remove_file(f);
    // Drops the 6 characters of ".jsonl": "x.guardian.jsonl" gives "x.guardian.cursor.json".
    remove_file(guardian.substr(0, guardian.size() - 6) + ".cursor.json");
  }
  for (const auto& d : SessionSidecarDirs(session_path)) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      errs.push_back(Errorf("{}: remove {}: {}", d, d, ec.message()));
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

}  // namespace qm::store
