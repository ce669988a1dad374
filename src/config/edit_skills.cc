/*
 * Reduces the different spellings of a folder to one string by steps that each work on the last
 * one's result. Variables are expanded before the "~" test, so a variable that holds "~/x" is
 * handled too.
 */
#include "config/edit_skills.h"

#include "config/expand.h"
#include "fileutil/paths.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/userdirs.h"
#include "text/strings.h"

namespace qm::config {

std::string CanonicalSkillPath(std::string_view raw) {
  const path::PathStyle style = platform::HostPathStyle();
  std::string p(text::TrimSpace(raw));
  p = ExpandVars(p);
  if (p == "~" || p.starts_with("~/") || p.starts_with("~\\")) {
    if (auto home = platform::UserHomeDir(); home && !home->empty()) {
      // Dropping two characters removes "~/" and leaves a relative rest to join; a form such as
      // "~bob" is not touched.
      p = p == "~" ? *home : path::Join({*home, std::string_view(p).substr(2)}, style);
    }
  }
  if (auto abs = fileutil::Abs(p)) p = std::move(*abs);
  if (auto real = fileutil::EvalSymlinks(p)) p = std::move(*real);
  p = path::Clean(p, style);
  // On a case-sensitive file system two spellings are two folders.
  return platform::PathsCaseInsensitive() ? text::ToLower(p) : p;
}

}  // namespace qm::config
