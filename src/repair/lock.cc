/*
 * Serializes changes to repair files across processes and moves files aside without overwriting
 * others. Paths are first reduced to one canonical text per location; the SHA-256 of that text
 * names a lock file, and the locks are taken in byte order under a single deadline. The caller
 * gets a function that releases them all. The rename helpers sort failures by system error code,
 * which lets the cleanup move tell a taken name from a vanished source. The only shared state in
 * memory is the case-rule hook, guarded by a mutex.
 */
#include "repair/lock.h"

#include <errno.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "base/context.h"
#include "config/well_known.h"
#include "filelock/filelock.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "platform/oserror.h"
#include "platform/rename.h"
#include "text/strings.h"
#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::repair {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

constexpr Duration kDefaultLockTimeout = std::chrono::seconds(5);
constexpr int kCleanupAttempts = 16;

std::mutex& caseMu() {
  static std::mutex mu;
  return mu;
}
CaseInsensitiveFunc& caseHook() {
  static CaseInsensitiveFunc fn;
  return fn;
}

bool isRoot(const fs::path& p) { return p.parent_path() == p; }

std::string lowerAll(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const text::DecodedRune d = text::DecodeRune(s.substr(i));
    if (d.size == 0) break;
    // Size 1 marks a byte that failed to decode; a genuine U+FFFD in the text takes three bytes
    // and goes through the other branch.
    if (d.rune == text::kRuneError && d.size == 1) {
      out.push_back(s[i]);  // a stray byte stays as it is
    } else {
      text::AppendRune(out, text::ToLowerRune(d.rune));
    }
    i += d.size;
  }
  return out;
}

// Gives 0 when there is no OSError to read, which matches none of the codes tested below.
int osCode(const Error& err) {
  const platform::OSError* os = As<platform::OSError>(err);
  return os ? os->code : 0;
}

}  // namespace

ScopedRepairCaseInsensitive::ScopedRepairCaseInsensitive(CaseInsensitiveFunc fn) {
  std::lock_guard lock(caseMu());
  previous_ = std::exchange(caseHook(), std::move(fn));
}
ScopedRepairCaseInsensitive::~ScopedRepairCaseInsensitive() {
  std::lock_guard lock(caseMu());
  caseHook() = std::move(previous_);
}

bool platformRepairPathCaseInsensitive(const std::string& path) {
  // The hook is copied under the mutex and called after its release, so a slow hook blocks nobody
  // and one that swaps the hook itself cannot deadlock.
  CaseInsensitiveFunc fn;
  {
    std::lock_guard lock(caseMu());
    fn = caseHook();
  }
  if (fn) return fn(path);
  return false;  // Linux folders compare names by bytes
}

std::string existingRepairPathParent(const std::string& path) {
  fs::path cur = fs::path(path).parent_path();
  while (true) {
    std::error_code ec;
    if (!cur.empty() && fs::is_directory(cur, ec)) return cur.string();
    if (cur.empty() || isRoot(cur)) return "";
    cur = cur.parent_path();
  }
}

// Resolves links in the parent only; a link at the path itself keeps its own name. Folders that do
// not resolve are put back as written: with /link pointing to /data and no folder "new",
// /link/new/f becomes /data/new/f. If nothing up to the root resolves, the path comes back
// unchanged.
std::string resolveParentSymlinkPath(const std::string& path) {
  if (path.empty()) return "";
  const fs::path p(path);
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return path;
  const fs::path last = p.filename();
  if (auto resolved = osfile::EvalSymlinks(parent)) return (*resolved / last).string();
  std::vector<fs::path> missing;  // innermost first
  fs::path cur = parent;
  while (true) {
    missing.push_back(cur.filename());
    fs::path up = cur.parent_path();
    if (up.empty() || up == cur) return path;
    cur = up;
    if (auto resolved = osfile::EvalSymlinks(cur)) {
      fs::path out = *resolved;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
      return (out / last).string();
    }
  }
}

std::string canonicalRepairPath(std::string_view raw) {
  const std::string trimmed = text::Trimmed(raw);
  if (trimmed.empty()) return "";
  std::string p = fs::path(trimmed).lexically_normal().string();
  std::error_code ec;
  if (fs::path abs = fs::absolute(p, ec); !ec) p = abs.lexically_normal().string();
  // With a trailing slash the last name would be empty and the folder itself would be resolved as
  // the parent. If it were a link, "/a/b/" and "/a/b" would then get different locks.
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string resolved = fs::path(resolveParentSymlinkPath(p)).lexically_normal().string();
  if (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
  if (platformRepairPathCaseInsensitive(resolved)) {
    // Under this rule "/S/A\B" and "/s/a/b" must give the same text, hence the same lock.
    std::replace(resolved.begin(), resolved.end(), '\\', '/');
    return lowerAll(resolved);
  }
  return resolved;
}

Result<ReleaseFunc> lockRepairMutationsTimeout(Duration timeout, const std::vector<std::string>& paths) {
  const std::string dir = config::RepairMutationLockDir();
  if (dir.empty()) return Fail(Error::New("lock repair mutations: OS user cache directory is unavailable"));
  if (auto mk = osfile::MkdirAll(dir, 0700); !mk) {
    return Fail(Error::WithCause("lock repair mutations: create lock directory: " + mk.error().Message(), mk.error()));
  }
  std::set<std::string> canonical;  // sorted by bytes, each once
  for (const auto& p : paths) {
    if (text::Trimmed(p).empty()) continue;
    canonical.insert(canonicalRepairPath(p));
  }
  if (canonical.empty()) return ReleaseFunc([] {});
  // The deadline covers the whole list: if the first lock takes 2 s of 5 s, the rest share 3 s.
  auto [ctx, cancel] = WithTimeout(Background(), timeout > Duration::zero() ? timeout : kDefaultLockTimeout);
  // std::function must be copyable, so the locks sit behind a shared pointer and copies of the
  // release function refer to the same set.
  auto held = std::make_shared<std::vector<filelock::Lock>>();
  auto releaseAll = [](std::vector<filelock::Lock>& locks) {
    for (auto it = locks.rbegin(); it != locks.rend(); ++it) it->Release();
    locks.clear();
  };
  for (const auto& c : canonical) {
    // The hash turns a path of whatever length, slashes included, into a fixed-length file name.
    auto lock = filelock::Acquire(ctx, (fs::path(dir) / (hash::Sha256Hex(c) + ".lock")).string());
    if (!lock) {
      // A failure partway must give back the locks already taken, since the caller receives no
      // release function.
      releaseAll(*held);
      cancel();
      return Fail(Error::WithCause("lock repair mutations: " + lock.error().Message(), lock.error()));
    }
    held->push_back(std::move(*lock));
  }
  cancel();
  auto once = std::make_shared<std::once_flag>();
  return ReleaseFunc([held, once, releaseAll] { std::call_once(*once, [&] { releaseAll(*held); }); });
}

bool isRenameTargetExists(const Error& err) { return osCode(err) == EEXIST || osCode(err) == ENOTEMPTY; }
bool isRenameSourceMissing(const Error& err) { return osCode(err) == ENOENT; }

Result<> renameRepairNodeNoReplace(const std::string& from, const std::string& to) {
  QM_TRY(platform::RenameNoReplace(from, to));
  // The move is durable once the folder's entries are on disk.
  (void)osfile::SyncDir(fs::path(to).parent_path());
  // A failed flush is not reported, because the move has already happened and an error would
  // suggest that the source is still in place.
  return Ok();
}

Result<std::string> moveRepairNodeToUniqueCleanup(const std::string& path) {
  for (int attempt = 0; attempt < kCleanupAttempts; ++attempt) {
    const int64_t ns = DefaultClock().Now().time_since_epoch().count();
    // The name stays in the same folder, and the attempt number makes each retry differ even if
    // the clock has not moved.
    std::string cleanup = path + ".quillmot-cleanup-" + std::to_string(ns) + "-" + std::to_string(attempt);
    auto r = renameRepairNodeNoReplace(path, cleanup);
    if (r) return cleanup;
    if (isRenameSourceMissing(r.error())) {
      // Tell a missing source from a missing folder of the target: both give ENOENT.
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link still counts as present.
      if (!fs::exists(fs::symlink_status(path, ec))) return std::string();
      return Fail(r.error());
    }
    if (isRenameTargetExists(r.error())) continue;
    return Fail(r.error());
  }
  return Fail(Error::New("remove repair node: cannot allocate cleanup path"));
}

}  // namespace qm::repair
