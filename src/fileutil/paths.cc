/*
 * Combines the host's path rules with file system lookups; the resolving form falls back step by
 * step, so it gives a usable path even when a lookup fails.
 */
#include "fileutil/paths.h"

#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::fileutil {

Result<std::string> Abs(std::string_view p) {
  const path::PathStyle style = platform::HostPathStyle();
  if (path::IsAbs(p, style)) return path::Clean(p, style);
  // The current folder is asked for only when the path is relative, so an absolute path cannot
  // fail here.
  QM_ASSIGN_OR_RETURN(std::string wd, osfile::Getwd());
  return path::Join({wd, p}, style);
}

Result<std::string> EvalSymlinks(std::string_view p) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path resolved, osfile::EvalSymlinks(std::filesystem::path(p)));
  return path::Clean(resolved.string(), platform::HostPathStyle());
}

std::string ResolvePath(std::string_view raw) {
  const std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return {};
  std::string p(trimmed);
  // On failure p keeps its last good value and the next step works on that.
  if (auto abs = Abs(p)) p = std::move(*abs);
  if (auto real = EvalSymlinks(p)) p = std::move(*real);
  return path::Clean(p, platform::HostPathStyle());
}

}  // namespace qm::fileutil
