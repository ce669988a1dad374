#include "config/skill_path.h"

#include "config/expand.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "text/strings.h"

namespace qm::config {

std::string CanonicalSkillPath(std::string_view raw) { return CanonicalSkillPath(raw, platform::HostPathStyle()); }

std::string CanonicalSkillPath(std::string_view raw, path::PathStyle style) {
  std::string p(text::TrimSpace(raw));
  p = ExpandVars(p);
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    if (auto home = platform::UserHomeDir(); home && !home->empty()) {
      // The home folder is a real path of this host, whatever style keys are compared in.
      p = p == "~" ? *home : path::Join({*home, std::string_view(p).substr(2)}, platform::HostPathStyle());
    }
  }
  if (auto abs = fileutil::Abs(p)) p = std::move(*abs);
  if (auto real = fileutil::EvalSymlinks(p)) p = std::move(*real);
  p = path::Clean(p, style);
  // On a case-sensitive file system two spellings are two folders.
  const bool foldCase = style == path::PathStyle::Windows ||
                        (style == platform::HostPathStyle() && platform::PathsCaseInsensitive());
  return foldCase ? text::ToLower(p) : p;
}

}  // namespace qm::config
