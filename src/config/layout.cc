/*
 * Decides whose path rules the configuration follows: the host's, or those of a system named by a
 * live ScopedLayout. The helpers ask for the style on each call, and one mutex guards the
 * replacement.
 */
#include "config/layout.h"

#include <mutex>
#include <optional>

#include "fileutil/osfile.h"
#include "path/path.h"
#include "platform/host.h"

namespace qm::config {
namespace {

std::mutex layout_mu;
std::optional<std::string>& Override() {
  static std::optional<std::string> os;
  return os;
}

}  // namespace

std::string layoutOS() {
  std::lock_guard lock(layout_mu);
  if (Override()) return *Override();
  return std::string(platform::HostOS());
}

bool layoutWindows() { return layoutOS() == "windows"; }

// Every name other than "windows" gives the Posix style.
path::PathStyle layoutStyle() { return layoutWindows() ? path::PathStyle::Windows : path::PathStyle::Posix; }

ScopedLayout::ScopedLayout(std::string_view goos) {
  // The destructor puts back what is found here, so nested scopes must end in reverse order.
  std::lock_guard lock(layout_mu);
  had_prev_ = Override().has_value();
  if (had_prev_) prev_ = *Override();
  Override() = std::string(goos);
}

ScopedLayout::~ScopedLayout() {
  std::lock_guard lock(layout_mu);
  if (had_prev_)
    Override() = prev_;
  else
    Override().reset();
}

std::string joinPath(std::initializer_list<std::string_view> elems) { return path::Join(elems, layoutStyle()); }

std::string cleanPath(std::string_view p) { return path::Clean(p, layoutStyle()); }

bool isAbsPath(std::string_view p) { return path::IsAbs(p, layoutStyle()); }

std::string dirOf(std::string_view p) { return path::Dir(p, layoutStyle()); }

Result<std::string> absPath(std::string_view p) {
  // Taken once, so the test and the join below use the same style.
  const path::PathStyle style = layoutStyle();
  if (path::IsAbs(p, style)) return path::Clean(p, style);
  QM_ASSIGN_OR_RETURN(std::string wd, fileutil::osfile::Getwd());
  return path::Join({wd, p}, style);
}

}  // namespace qm::config
