/*
 * Resolves paths against a workspace root and performs file operations below it. With a root
 * given, the secure operations pass three stages: the path is joined to the root, cleaned and
 * checked for escapes and symbolic links; the hook runs; then the root is opened and the file is
 * addressed by its slash-separated path relative to it. An empty root means no workspace, so the
 * escape and link checks are skipped. The helpers for new files and JSON take a plain path and
 * bypass these stages. The hook is one process-wide slot, read without a lock.
 */
#include "checkpoint/paths.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/encode.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"

namespace qm::checkpoint {

const Error kSymlinkInPath = Error::Sentinel("workspace path contains symbolic link");

namespace {

using path::PathStyle;

PathStyle host() { return platform::HostPathStyle(); }

std::function<void(const std::string&)>& betweenHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void between(const std::string& abs) {
  if (auto& h = betweenHook()) h(abs);
}

bool reservedDeviceName(std::string_view elem) {
  // Only the part before the first dot counts, without trailing spaces, so "nul.txt" and "aux .c"
  // are reserved. COM and LPT need exactly one digit from 1 to 9: "com1.log" is reserved, "COM10"
  // and "COM0" are not.
  std::string_view stem = elem.substr(0, elem.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (ascii::EqualFold(stem, name)) return true;
  return stem.size() == 4 && (ascii::EqualFold(stem.substr(0, 3), "COM") || ascii::EqualFold(stem.substr(0, 3), "LPT")) &&
         stem[3] >= '1' && stem[3] <= '9';
}

// Go's filepath.IsLocal for the style: the colon and device-name rules are
// Windows' own.
bool isLocal(std::string_view rel, PathStyle style) {
  if (rel.empty() || path::IsPathSeparator(rel.front(), style) || path::IsAbs(rel, style)) return false;
  const std::string c = path::Clean(rel, style);
  // The separator is part of the comparison so that a name like "..cache" stays local while
  // "../cache" does not.
  if (c == ".." || c.starts_with(std::string("..") + path::Separator(style))) return false;
  if (style == PathStyle::Windows) {
    if (rel.find(':') != std::string_view::npos) return false;
    for (const auto& part : splitLocalPath(c, style))
      if (reservedDeviceName(part)) return false;
  }
  return true;
}

std::string joined(std::string_view root, std::string_view p, PathStyle style) {
  if (root.empty() || path::IsAbs(p, style)) return path::Clean(p, style);
  return path::Join({root, p}, style);
}

Error escapes(std::string_view p, std::string_view root) {
  return text::GoErrorf("checkpoint path %q escapes workspace %q", p, root);
}

// The strict root and the local path of an accepted absolute path.
struct confined {
  std::shared_ptr<platform::ConfinedRoot> root;
  std::string rel;
};

// With no root, the file's own parent folder serves as root and its base name as the path.
// Otherwise the path is made relative to the root and turned to slashes, the form that parentOf
// relies on.
Result<confined> confine(std::string_view root, const std::string& abs) {
  if (root.empty()) {
    auto dir = platform::ConfinedRoot::Open(path::Dir(abs, host()));
    if (!dir) return Fail(dir.error());
    return confined{*dir, path::Base(abs, host())};
  }
  QM_ASSIGN_OR_RETURN(std::string rel, workspaceRelative(root, abs));
  auto r = platform::ConfinedRoot::OpenStrict(path::Clean(root, host()));
  if (!r) return Fail(r.error());
  return confined{*r, path::ToSlash(rel, host())};
}

// Validation first (its error unchanged), then the hook, then the root.
Result<confined> checked(std::string_view root, std::string_view p, std::string* abs_out = nullptr) {
  QM_ASSIGN_OR_RETURN(std::string abs, safePath(root, p));
  between(abs);
  if (abs_out) *abs_out = abs;
  return confine(root, abs);
}

std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

}  // namespace

Result<std::string> workspaceRelative(std::string_view root, std::string_view p, PathStyle style) {
  if (root.empty()) return path::Clean(p, style);
  const std::string croot = path::Clean(root, style);
  // Compares whole components: under root "/ws", "/ws/a/../b" gives "b", while "/wsx/f" gives
  // "../wsx/f" and is refused, which a plain prefix test would let through. The root itself gives
  // "." and is accepted.
  auto rel = path::Rel(croot, path::Clean(p, style), style);
  if (!rel || !(*rel == "." || isLocal(*rel, style))) return Fail(escapes(p, root));
  return *rel;
}

Result<std::string> workspaceRelative(std::string_view root, std::string_view p) {
  return workspaceRelative(root, p, host());
}

std::vector<std::string> splitLocalPath(std::string_view rel, PathStyle style) {
  std::vector<std::string> out;
  const std::string c = path::Clean(rel, style);
  if (c == ".") return out;
  size_t start = 0;
  for (size_t i = 0; i <= c.size(); ++i) {
    if (i == c.size() || path::IsPathSeparator(c[i], style)) {
      if (i > start) out.push_back(c.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Looks at each component below the root with Lstat, which reports a link itself and not its
// target. The root's own path is not examined. The first missing component ends the walk with
// success, since nothing can exist under it; new files in new folders pass this way.
Result<> validateWorkspacePath(std::string_view root, std::string_view p) {
  if (root.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(std::string rel, workspaceRelative(root, p));
  std::string cur = path::Clean(root, host());
  for (const auto& part : splitLocalPath(rel, host())) {
    cur = path::Join({cur, part}, host());
    auto info = fileutil::osfile::Lstat(cur);
    if (!info) {
      if (fileutil::osfile::IsNotExist(info.error())) return Ok();
      return Fail(info.error());
    }
    if (info->is_symlink) return Fail(text::GoErrorf("%w: %s", kSymlinkInPath, cur));
  }
  return Ok();
}

Result<std::string> safePath(std::string_view root, std::string_view p) {
  std::string abs = joined(root, p, host());
  if (!root.empty()) QM_TRY(validateWorkspacePath(root, abs));
  return abs;
}

// Reports no error: a path outside the root comes back cleaned but otherwise as given. With root
// "/ws", "a/./b" and "/ws/a/b" both become "a/b", while "../x" stays "../x".
std::string NormalizeRelPath(std::string_view root, std::string_view p, PathStyle style) {
  if (root.empty()) return path::Clean(p, style);
  auto rel = workspaceRelative(root, joined(root, p, style), style);
  if (!rel) return path::Clean(p, style);
  std::string out = *rel;
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

std::string NormalizeRelPath(std::string_view root, std::string_view p) { return NormalizeRelPath(root, p, host()); }

Result<> writeNewFile(const std::string& p, std::string_view data, unsigned mode) {
  const std::string dir = path::Dir(p, host());
  QM_TRY(fileutil::osfile::MkdirAll(dir, 0755));
  QM_ASSIGN_OR_RETURN(auto folder, platform::ConfinedRoot::Open(dir));
  const std::string base = path::Base(p, host());
  QM_ASSIGN_OR_RETURN(auto f, folder->CreateNew(base, mode));
  auto w = f->WriteAll(data);
  if (w) w = f->Sync();
  if (!w) {
    // The handle goes first because Windows can refuse to remove an open file. A failed removal is
    // ignored so that the caller sees the write error.
    f.reset();
    (void)folder->Remove(base);
    return Fail(w.error());
  }
  return Ok();
}

Result<> writeJSONAtomic(const std::string& p, const nlohmann::ordered_json& value) {
  // Encoding finishes before the file is touched, so a value that cannot be encoded leaves the old
  // file as it was.
  QM_ASSIGN_OR_RETURN(std::string body, json::EncodeIndent(value, "", "  "));
  return fileutil::AtomicWriteFileStrict(p, body, 0600);
}

Result<> readJSONFile(const std::string& p, nlohmann::json& target) {
  QM_ASSIGN_OR_RETURN(std::string data, fileutil::osfile::ReadFile(p));
  auto j = json::Decode(data);
  if (!j) return Fail(text::GoErrorf("decode %s: %w", path::Base(p, host()), j.error()));
  // Assigned only after a full decode, so target keeps its old value when reading or decoding
  // fails.
  target = std::move(*j);
  return Ok();
}

Result<std::shared_ptr<platform::OpenedFile>> secureOpenWorkspaceFile(std::string_view root, std::string_view p) {
  QM_ASSIGN_OR_RETURN(confined c, checked(root, p));
  return c.root->OpenFile(c.rel, false);
}

namespace {

Result<std::shared_ptr<platform::OpenedFile>> writeNew(std::string_view root, std::string_view p,
                                                       std::string_view data, unsigned mode, bool sync) {
  QM_ASSIGN_OR_RETURN(confined c, checked(root, p));
  QM_TRY(c.root->MkdirAll(parentOf(c.rel), 0755));
  QM_ASSIGN_OR_RETURN(auto f, c.root->CreateNew(c.rel, mode));
  auto w = f->WriteAll(data);
  if (w && sync) w = f->Sync();
  if (!w) {
    f.reset();
    (void)c.root->Remove(c.rel);
    return Fail(w.error());
  }
  // Without sync the data may still be only in the system's cache; the open file is handed back so
  // that the caller can sync it later.
  return f;
}

}  // namespace

Result<> secureWriteNew(std::string_view root, std::string_view p, std::string_view data, unsigned mode) {
  QM_TRY(writeNew(root, p, data, mode, true));
  return Ok();
}

Result<std::shared_ptr<platform::OpenedFile>> secureWriteNewUnsynced(std::string_view root, std::string_view p,
                                                                     std::string_view data, unsigned mode) {
  return writeNew(root, p, data, mode, false);
}

Result<> secureRename(std::string_view root, std::string_view from, std::string_view to) {
  QM_ASSIGN_OR_RETURN(std::string src, safePath(root, from));
  QM_ASSIGN_OR_RETURN(std::string dst, safePath(root, to));
  between(src);
  if (root.empty()) return fileutil::osfile::Rename(src, dst);
  QM_ASSIGN_OR_RETURN(confined a, confine(root, src));
  // The target is expressed relative to the same root, so one root handle resolves both names.
  QM_ASSIGN_OR_RETURN(std::string rel, workspaceRelative(root, dst));
  return a.root->Rename(a.rel, path::ToSlash(rel, host()));
}

Result<> secureRemove(std::string_view root, std::string_view p) {
  QM_ASSIGN_OR_RETURN(confined c, checked(root, p));
  return c.root->Remove(c.rel);
}

Result<> secureChmod(std::string_view root, std::string_view p, unsigned mode) {
  QM_ASSIGN_OR_RETURN(confined c, checked(root, p));
  return c.root->Chmod(c.rel, mode);
}

Result<bool> securePathExists(std::string_view root, std::string_view p) {
  QM_ASSIGN_OR_RETURN(confined c, checked(root, p));
  auto info = c.root->Lstat(c.rel);
  if (!info) {
    // Only a missing file means false; a refused path, a root that cannot be opened or another
    // error is returned, so callers cannot take it for absence.
    if (fileutil::osfile::IsNotExist(info.error())) return false;
    return Fail(info.error());
  }
  return true;
}

Result<std::string> secureReadFile(std::string_view root, std::string_view p) {
  QM_ASSIGN_OR_RETURN(auto f, secureOpenWorkspaceFile(root, p));
  std::string out;
  for (;;) {
    // Reads up to 1 MiB at a time; a short chunk does not end the loop, only an empty one does.
    QM_ASSIGN_OR_RETURN(std::string chunk, f->ReadUpTo(size_t{1} << 20));
    if (chunk.empty()) break;
    out += chunk;
  }
  return out;
}

// Keeps the hook it replaces and puts it back on destruction, so nested scopes must end in reverse
// order.
ScopedBetweenCheckAndUse::ScopedBetweenCheckAndUse(std::function<void(const std::string&)> hook)
    : previous_(std::exchange(betweenHook(), std::move(hook))) {}
ScopedBetweenCheckAndUse::~ScopedBetweenCheckAndUse() { betweenHook() = std::move(previous_); }

}  // namespace qm::checkpoint
