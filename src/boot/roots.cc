/*
 * Works out which folders a runtime uses and which paths must not be read. Paths are compared by a
 * key, the absolute, link-free and possibly lower-cased form, while the lists keep the spelling
 * they were given after cleaning. The workspace root comes from the request or from a walk up to a
 * git marker, and additional folders are resolved against that root. The forbidden lists are built
 * in two steps: the configured roots with the credentials file, then a wider list for confined
 * commands that extends whatever list it is handed.
 */
#include "boot/roots.h"

#include <sys/stat.h>
#include <set>

#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

namespace {

// When no absolute form can be found, the path is only cleaned and may stay relative.
std::string absOrClean(std::string_view p, path::PathStyle style) {
  auto abs = fileutil::Abs(p);
  if (!abs) return path::Clean(p, style);
  return path::Clean(*abs, style);
}

// Folds only A to Z; other bytes, such as those of accented letters in UTF-8, stay as they are.
std::string lowerASCII(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool isGitMarker(std::string_view p) {
  // lstat: a ".git" that is a link does not count.
  struct stat st {};
  if (::lstat(std::string(p).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

std::pair<std::string, bool> nearestGitRoot(std::string_view dir) {
  const auto style = platform::HostPathStyle();
  std::string cur = absOrClean(dir, style);
  // From /a/b the walk tests /a/b/.git, /a/.git and /.git. It ends because the parent of the top
  // folder is that folder itself.
  for (;;) {
    if (isGitMarker(path::Join({cur, ".git"}, style))) return {cur, true};
    std::string parent = path::Dir(cur, style);
    if (parent == cur) return {"", false};
    cur = std::move(parent);
  }
}

std::string resolveWorkspaceRoot(std::string_view requested) {
  // Returned untouched: not trimmed, made absolute or checked for existence.
  if (!requested.empty()) return std::string(requested);
  auto wd = fileutil::osfile::Getwd();
  if (!wd) return "";
  auto [root, ok] = nearestGitRoot(*wd);
  return ok ? root : *wd;
}

std::string pathComparisonKey(std::string_view p, path::PathStyle style, bool fold_case) {
  std::string key = absOrClean(path::Clean(p, style), style);
  // Links can be resolved only for a path that exists; for others the cleaned absolute form is the
  // key, so a missing path can still be compared.
  if (auto real = fileutil::EvalSymlinks(key)) key = path::Clean(*real, style);
  return fold_case ? lowerASCII(std::move(key)) : key;
}

std::string pathComparisonKey(std::string_view p) {
  return pathComparisonKey(p, platform::HostPathStyle(), platform::PathsCaseInsensitive());
}

std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base, const std::vector<std::string>& more,
                                           path::PathStyle style, bool fold_case) {
  std::vector<std::string> out = base;
  std::set<std::string, std::less<>> seen;
  // The base only seeds the keys, so repeats within it stay in the result.
  for (const auto& b : base) seen.insert(pathComparisonKey(b, style, fold_case));
  for (const auto& m : more) {
    std::string cleaned = path::Clean(m, style);
    // The key decides whether the path is new, but the cleaned spelling is stored, so the first
    // spelling of a folder wins.
    if (seen.insert(pathComparisonKey(cleaned, style, fold_case)).second) out.push_back(std::move(cleaned));
  }
  return out;
}

std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base, const std::vector<std::string>& more) {
  return appendUniquePaths(base, more, platform::HostPathStyle(), platform::PathsCaseInsensitive());
}

Result<std::vector<std::string>> normalizeAdditionalDirs(std::string_view root, const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  if (dirs.empty()) return out;
  const auto style = platform::HostPathStyle();
  // Relative entries hang off this base and not the current folder: with root /w, "src" becomes
  // /w/src. A blank root means the current folder.
  std::string base = text::Trimmed(root);
  if (base.empty()) base = ".";
  if (!path::IsAbs(base, style)) {
    auto abs = fileutil::Abs(base);
    if (!abs) return Fail(text::GoErrorf("resolve workspace root: %w", abs.error()));
    base = *abs;
  }
  for (const auto& raw : dirs) {
    std::string entry = text::Trimmed(raw);
    if (entry.empty()) continue;
    std::string p = path::IsAbs(entry, style) ? entry : path::Join({base, entry}, style);
    auto abs = fileutil::Abs(path::Clean(p, style));
    if (!abs) return Fail(text::GoErrorf("resolve additional directory %q: %w", raw, abs.error()));
    // Resolving comes before the folder check and the de-duplication, so a link to a folder is
    // stored as its target, and "src" and "./src" give one entry. A path that does not exist
    // already fails here.
    auto real = fileutil::EvalSymlinks(*abs);
    if (!real) return Fail(text::GoErrorf("resolve additional directory %q: %w", raw, real.error()));
    auto info = fileutil::osfile::Stat(*real);
    if (!info) return Fail(text::GoErrorf("inspect additional directory %q: %w", raw, info.error()));
    if (!info->is_dir) return Fail(text::GoErrorf("additional path %q is not a directory", raw));
    out = appendUniquePaths(out, {path::Clean(*real, style)});
  }
  return out;
}

std::vector<std::string> RuntimeForbidReadRoots(const config::Config* cfg, std::string_view root) {
  if (!cfg) return {};
  secrets::RegisterCredentialEnvKeys(cfg->CredentialEnvNames());
  std::vector<std::string> roots = cfg->ForbidReadRootsForRoot(root);
  const std::string creds = config::UserCredentialsPath();
  if (!creds.empty()) {
    // The credentials file is added only if it exists and is not a folder; if its links cannot be
    // resolved, the path is added as configured.
    auto info = fileutil::osfile::Stat(creds);
    if (info && !info->is_dir) {
      auto real = fileutil::EvalSymlinks(creds);
      roots = appendUniquePaths(roots, {real ? *real : creds});
    }
  }
  return roots;
}

std::vector<std::string> SandboxForbidReadRoots(const std::vector<std::string>& forbidRead, bool protectSensitive) {
  std::vector<std::string> out = forbidRead;
  std::vector<std::string> own;
  if (std::string creds = config::UserCredentialsPath(); !creds.empty()) own.push_back(std::move(creds));
  if (const std::string home = config::storageRootDir("home"); !home.empty()) {
    own.push_back(path::Join({home, "serve-token"}, platform::HostPathStyle()));
    own.push_back(path::Join({home, "mcp-state"}, platform::HostPathStyle()));
  }
  // The program's own folders whole: configuration with its secrets, every
  // session of every project, trust and approval records.
  for (const char* id : {"home", "state", "cache", "worktrees", "locks"}) {
    // An empty folder name means there is none, and is skipped. Unlike the credentials check
    // above, nothing here asks whether the path exists.
    if (std::string dir = config::storageRootDir(id); !dir.empty()) own.push_back(std::move(dir));
  }
  // The user's session sockets (ssh agent, D-Bus, keyring) live here.
  if (std::string run = platform::Getenv("XDG_RUNTIME_DIR"); !run.empty() && path::IsAbs(run, platform::HostPathStyle()))
    own.push_back(std::move(run));
  // A relative value is skipped, as it names no fixed place.
  if (std::string agent = platform::Getenv("SSH_AUTH_SOCK"); !agent.empty() &&
                                                            path::IsAbs(agent, platform::HostPathStyle()))
    own.push_back(std::move(agent));
  // The caller's list is the base, so its entries come first and unchanged, and own paths already
  // in it are not repeated.
  out = appendUniquePaths(out, own);
  if (protectSensitive) {
    if (auto home = platform::UserHomeDir(); home && !home->empty()) {
      out = appendUniquePaths(out, secrets::SensitiveHomePaths(*home));
    }
  }
  return out;
}

}  // namespace qm::boot
