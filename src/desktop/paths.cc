/*
 * Sorts request paths into API, hub and pane-prefixed ones by text alone, and finds the front
 * end's folder on disk. The path checks share one rule, that a single trailing slash does not
 * matter.
 */
#include "desktop/paths.h"

#include <unistd.h>

#include <array>
#include <filesystem>

namespace qm::desktop {

namespace fs = std::filesystem;

namespace {

// Matched whole: "/workspaces" is here but "/workspaces/x" is no API path. The array size must
// equal the number of entries, because a larger one leaves empty views at the end, and these would
// match "/" once its slash is dropped.
constexpr std::array<std::string_view, 63> kAPIPaths = {
    "/events",        "/events/replay",  "/history",         "/context",      "/status",
    "/sessions",      "/checkpoints",    "/branches",        "/models",       "/submit",
    "/cancel",        "/approve",        "/answer",          "/plan",         "/preset",
    "/model",         "/effort",         "/goal",            "/resume",       "/compact",
    "/new",           "/rewind",         "/fork",            "/summarize",    "/forget",
    "/tool-approval-mode", "/auto-approve-tools", "/bypass", "/provider-setup", "/delete-session",
    "/inbox",         "/inbox/items",    "/trajectory",      "/slash",        "/complete",
    "/workspace",     "/workspaces",     "/mcp",             "/skills",       "/capability-scope",
    "/account",       "/hooks",          "/memory",          "/network",      "/shell",
    "/todos",         "/providers",      "/changes",         "/attachments",  "/drop",
    "/roles",         "/themes",         "/extensions",      "/plugins",      "/surfaces",
    "/welcome",       "/appearance",     "/permissions",     "/sandbox",      "/storage",
    "/usage",         "/config/problem", "/config/repair",
};

// For paths with something below these names. Here too the size must fit: an empty prefix would
// match every path.
constexpr std::array<std::string_view, 15> kAPIPrefixes = {
    "/mcp/",       "/skills/",     "/inbox/",  "/account/", "/hooks/",      "/memory/",  "/network/", "/providers/",
    "/rewind/",    "/extensions/", "/themes/", "/plugins/", "/appearance/", "/storage/", "/changes/",
};

std::string_view dropSlash(std::string_view p) {
  if (p.ends_with('/')) p.remove_suffix(1);
  return p;
}

bool indexIn(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "index.html", ec);
}

}  // namespace

// For "/rt/r2/submit" rest is "r2/submit" and cut is 2. "/rt/" gives an empty id with "/", while
// "/rt" lacks the prefix and comes back as it is.
std::pair<std::string, std::string> splitRuntimePath(std::string_view path) {
  if (!path.starts_with("/rt/")) return {"", std::string(path)};
  std::string_view rest = path.substr(4);
  size_t cut = rest.find('/');
  if (cut == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, cut)), "/" + std::string(rest.substr(cut + 1))};
}

bool isAPIPath(std::string_view path) {
  std::string_view p = dropSlash(path);
  for (std::string_view exact : kAPIPaths) {
    if (p == exact) return true;
  }
  const std::string slashed = std::string(p) + "/";
  for (std::string_view prefix : kAPIPrefixes) {
    // "/rewind/abc" becomes "/rewind/abc/" and matches; "/mcp" becomes "/mcp/", equal to the
    // prefix itself, and so is left to the exact list above.
    if (slashed.starts_with(prefix) && slashed != prefix) return true;
  }
  return false;
}

bool isHubPath(std::string_view path) {
  std::string_view p = dropSlash(path);
  for (std::string_view base : {"/runtimes", "/tree", "/remotes"}) {
    if (p == base) return true;
    // The byte after the base must be a slash, which takes "/remotes/h/tree" and refuses
    // "/runtimesx".
    if (p.starts_with(base) && p.size() > base.size() && p[base.size()] == '/') return true;
  }
  return false;
}

Result<std::string> frontendAssetsFrom(std::string_view exe_dir, std::string_view cwd) {
  const fs::path candidates[] = {
      fs::path(std::string(exe_dir)) / "frontend-next" / "dist",
      fs::path(std::string(cwd)) / ".." / "frontend-next" / "dist",
      fs::path(std::string(cwd)) / "frontend-next" / "dist",
  };
  for (const auto& c : candidates) {
    // The path is normalised for the caller: "/a/b/../frontend-next/dist" becomes
    // "/a/frontend-next/dist".
    if (indexIn(c)) return c.lexically_normal().string();
  }
  return Fail(Errorf("{}", kFrontendMissing));
}

Result<std::string> frontendAssets() {
  std::error_code ec;
  // The link gives the program's real path however it was started. Failing to read it or the
  // current folder ends the search before any candidate is tried.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Errorf("executable path: {}", ec.message()));
  fs::path cwd = fs::current_path(ec);
  if (ec) return Fail(Errorf("current folder: {}", ec.message()));
  return frontendAssetsFrom(exe.parent_path().string(), cwd.string());
}

}  // namespace qm::desktop
