/*
 * Decides whether a folder a user typed may become a storage target, giving a refusal with a code
 * and a message, or nothing when no rule objects. The typed text is checked first, then the
 * resolved path against system folders, projects and the folders that hold settings. The first
 * match wins, so the order of the checks sets which reason the user reads. Paths are compared
 * after resolving links, so a link is judged by where it leads.
 */
#include "storage/targets_internal.h"

#include <array>
#include <filesystem>

#include "config/expand.h"
#include "config/layout.h"
#include "config/storage.h"
#include "platform/userdirs.h"
#include "text/printf.h"

namespace qm::storage {

namespace {

namespace fs = std::filesystem;

// The path with its links resolved as far as it exists.
fs::path resolved(const std::string& p) {
  std::error_code ec;
  // A target need not exist yet: the existing part is resolved and the rest appended. On an error
  // the path is only tidied as text.
  fs::path r = fs::weakly_canonical(fs::path(p), ec);
  return ec ? fs::path(p).lexically_normal() : r;
}

// "/a/b" in "/a" gives "b" and is inside; "/ab" gives "../ab" and is not, which a plain prefix
// test would get wrong. Equal paths give ".", which counts only with orEqual.
bool inside(const fs::path& inner, const fs::path& outer, bool orEqual) {
  const fs::path rel = inner.lexically_relative(outer);
  const std::string r = rel.generic_string();
  if (rel.empty() || r == ".." || r.starts_with("../")) return false;
  return orEqual || r != ".";
}

// Folders of the system, never a user's data.
constexpr std::array<std::string_view, 14> kSystemFolders = {"/bin",   "/boot",   "/dev",  "/etc", "/lib",
                                                             "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                                             "/sbin",  "/sys",    "/usr",  "/var"};

// The project above dir: the first folder from dir upwards that holds a
// repository or a project configuration.
std::string projectAbove(const fs::path& dir) {
  std::error_code ec;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    for (const char* marker : {".git", "quillmot.toml"}) {
      if (fs::exists(p / marker, ec)) return p.string();
    }
    // The parent of "/" is "/" again, so without this the loop would not end.
    if (p == p.root_path()) break;
  }
  return "";
}

}  // namespace

std::string nearestExisting(const std::string& dir) {
  std::error_code ec;
  // A relative path runs out of parents instead of reaching a root, which ends the loop with "".
  for (fs::path p(dir); !p.empty(); p = p.parent_path()) {
    if (fs::exists(p, ec)) return p.string();
    if (p == p.root_path()) break;
  }
  return "";
}

std::optional<Refusal> unsafeTarget(std::string_view typed, const std::string& expanded,
                                    const std::vector<std::string>& workspaces) {
  if (typed.find('\0') != std::string_view::npos) {
    return Refusal{"target.invalid", "a folder name cannot hold a NUL character"};
  }
  const std::string vars = config::ExpandVars(typed);
  // Tilde forms are let through separately because they are not absolute as typed.
  const bool tilde = vars == "~" || vars.starts_with("~/") || vars.starts_with("~\\");
  if (!tilde && !config::isAbsPath(vars)) {
    return Refusal{"target.relative",
                   "choose a full path: a relative folder would land in whatever folder the program runs in"};
  }
  const fs::path to = resolved(expanded);
  // Tested apart from the list, since "/" lies inside none of its folders.
  if (to == to.root_path()) return Refusal{"target.system", "that is a system folder; choose one of your own"};
  for (std::string_view sys : kSystemFolders) {
    // Where /var is a link to /private/var, a target below it resolves to /private/var/..., which
    // only the second test matches.
    if (inside(to, fs::path(sys), true) || inside(to, resolved(std::string(sys)), true)) {
      return Refusal{"target.system", "that is a system folder; choose one of your own"};
    }
  }
  std::string project = projectAbove(to);
  for (const std::string& ws : workspaces) {
    // Workspaces are consulted only when no marker was found above, and the first one that
    // contains the target is named.
    if (project.empty() && !ws.empty() && inside(to, resolved(ws), true)) project = resolved(ws).string();
  }
  if (!project.empty()) {
    return Refusal{"target.in_workspace",
                   text::Sprintf("that folder is inside the project %s, where its files can be committed and shared",
                                 project)};
  }
  const std::string homeRoot = config::storageRootDir("home");
  // The home root itself passes here; only folders below it are refused.
  if (!homeRoot.empty() && inside(to, resolved(homeRoot), false)) {
    return Refusal{"target.in_home",
                   text::Sprintf("that folder is inside %s, whose folders hold your settings, skills and plugins",
                                 homeRoot)};
  }
  if (auto home = platform::UserHomeDir(); home && !home->empty()) {
    for (const char* dot : {".quillmot", ".agents", ".agent", ".claude"}) {
      const fs::path folder = resolved((fs::path(*home) / dot).string());
      // These folders are refused themselves too, except where the target is the home root: with
      // that at ~/.quillmot, the folder passes but ~/.quillmot/x does not.
      if (inside(to, folder, true) && !(to == resolved(homeRoot))) {
        return Refusal{"target.in_home",
                       text::Sprintf("that folder is inside %s, whose folders hold your settings, skills and plugins",
                                     folder.string())};
      }
    }
  }
  return std::nullopt;
}

}  // namespace qm::storage
