/*
 * Turns a configuration path as given into the real path to open, and reads the text behind it. A
 * path is trimmed, made absolute and freed of links; a project path must then still lie under the
 * real form of its own folder, a test that user paths skip. readConfigText does no such test
 * itself, so callers resolve first and pass it the result. Resolved paths and decoded texts are
 * kept in one per-thread memo, which is in use only while a ConfigTextMemo lives.
 */
#include "config/config_paths.h"

#include <map>
#include <vector>

#include "config/edit_lock.h"
#include "config/toml_bounds.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/host.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

path::PathStyle Host() { return platform::HostPathStyle(); }

}  // namespace

namespace {

// depth counts the live ConfigTextMemo objects, so nested ones share these maps. texts is keyed by
// resolved path, resolved by the path exactly as the caller spelled it.
struct textMemo {
  int depth = 0;
  std::map<std::string, std::string> texts;
  std::map<std::string, std::string, std::less<>> resolved;
};
thread_local textMemo memo;

Result<std::string> evalSymlinksAllowMissingUnmemoized(std::string_view p);

}  // namespace

// Within one load the same few paths are resolved for every layer.
Result<std::string> evalSymlinksAllowMissing(std::string_view p) {
  if (memo.depth == 0) return evalSymlinksAllowMissingUnmemoized(p);
  if (auto it = memo.resolved.find(p); it != memo.resolved.end()) return it->second;
  auto r = evalSymlinksAllowMissingUnmemoized(p);
  // Failures are not kept, so the next call tries again.
  if (r) memo.resolved.emplace(std::string(p), *r);
  return r;
}

namespace {

Result<std::string> evalSymlinksAllowMissingUnmemoized(std::string_view p) {
  const std::string cleaned = path::Clean(p, Host());
  std::string current = cleaned;
  std::vector<std::string> missing;
  // Climbs to the nearest existing ancestor. With only /a/link present, /a/link/x/f.toml leaves
  // current at /a/link and missing as {f.toml, x}, hence the reversed loop below. Lstat makes a
  // dangling link count as existing, not as a missing name.
  while (true) {
    auto info = fileutil::osfile::Lstat(current);
    if (info) break;
    if (!fileutil::osfile::IsNotExist(info.error())) return Fail(info.error());
    const std::string parent = path::Dir(current, Host());
    if (parent == current) return cleaned;
    missing.push_back(path::Base(current, Host()));
    current = parent;
  }
  QM_ASSIGN_OR_RETURN(std::string resolved, fileutil::EvalSymlinks(current));
  std::vector<std::string> parts{resolved};
  for (size_t i = missing.size(); i-- > 0;) parts.push_back(missing[i]);
  return path::Join(parts, Host());
}

}  // namespace

bool pathWithinRoot(std::string_view root, std::string_view p) {
  auto rel = path::Rel(root, p, Host());
  if (!rel) return false;
  if (path::IsAbs(*rel, Host())) return false;
  if (*rel == "..") return false;
  const std::string up = std::string("..") + path::Separator(Host());
  // The separator matters: under root /w, the file /w/..cfg gives "..cfg" and is inside, while /v
  // gives "../v" and is not.
  return !rel->starts_with(up);
}

Result<std::string> resolveConfigAccessPathUnpinned(std::string_view raw, bool userFile) {
  const std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return Failf("config path is empty");
  auto abs = fileutil::Abs(path::Clean(trimmed, Host()));
  if (!abs) return Fail(Wrap(abs.error(), "resolve config path {}", text::Q(trimmed)));
  auto real = evalSymlinksAllowMissing(*abs);
  if (!real) {
    return Fail(Wrap(real.error(), "resolve {} config path {}", userFile ? "user" : "project", text::Q(*abs)));
  }
  const std::string file = path::Clean(*real, Host());
  if (userFile) return file;
  // Taken from the path before its links were resolved; the folder of the resolved file would
  // always contain it. If /w/quillmot.toml links to /etc/x.toml, the root stays /w and the file is
  // refused.
  const std::string folder = path::Dir(*abs, Host());
  auto realFolder = evalSymlinksAllowMissing(folder);
  if (!realFolder) return Fail(Wrap(realFolder.error(), "resolve project root {}", text::Q(folder)));
  const std::string rootDir = path::Clean(*realFolder, Host());
  if (!pathWithinRoot(rootDir, file)) {
    return Failf("project config path {} resolves outside project root {}: {}", text::Q(*abs), text::Q(rootDir),
                 text::Q(file));
  }
  return file;
}

Result<std::string> resolveConfigAccessPath(std::string_view p, bool userFile) {
  // A pinned path is returned as it stands, with no new resolution.
  if (auto pinned = pinnedConfigEditPath(p)) return *pinned;
  return resolveConfigAccessPathUnpinned(p, userFile);
}

Result<std::string> resolveConfigReadPath(std::string_view p) {
  return resolveConfigAccessPath(p, isUserConfigPath(p));
}

Result<ConfigStat> statConfigPath(std::string_view p) {
  QM_ASSIGN_OR_RETURN(std::string real, resolveConfigReadPath(p));
  auto info = fileutil::osfile::Stat(real);
  if (info) return ConfigStat{real, true};
  // A missing file is a normal answer that still carries its resolved path; other failures are
  // errors.
  if (fileutil::osfile::IsNotExist(info.error())) return ConfigStat{real, false};
  return Fail(info.error());
}

ConfigTextMemo::ConfigTextMemo() { ++memo.depth; }
ConfigTextMemo::~ConfigTextMemo() {
  if (--memo.depth == 0) forgetConfigTextMemo();
}
// Leaves depth alone, so a memo still alive starts filling again from fresh reads.
void forgetConfigTextMemo() {
  memo.texts.clear();
  memo.resolved.clear();
}

Result<std::string> readConfigText(const std::string& resolved) {
  if (memo.depth > 0) {
    if (auto it = memo.texts.find(resolved); it != memo.texts.end()) return it->second;
  }
  // A project's file with other hard links is another file's name, not the project's.
  const bool project = path::Base(resolved, Host()) == "quillmot.toml" && !isUserConfigPath(resolved);
  QM_ASSIGN_OR_RETURN(std::string data, project ? platform::ReadSoleRegularFile(resolved, kMaxTOMLBytes)
                                                : platform::ReadRegularFile(resolved, kMaxTOMLBytes));
  std::string text = fileutil::encoding::DecodeToUTF8(data);
  if (memo.depth > 0) memo.texts.emplace(resolved, text);
  return text;
}

}  // namespace qm::config
