/*
 * Climbs from a start folder to the nearest one holding a project marker, then lists the folders
 * below it that directly hold visible files. Each folder is read in name order, which makes the
 * result the same on each run. Read errors are not reported: they just shorten the list or leave
 * it empty.
 */
#include "control/services/project_modules.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

namespace qm::control {

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> kMarkers = {"go.mod", "package.json", ".git"};
constexpr std::array<std::string_view, 10> kSkipped = {".git",    ".github", "node_modules", "vendor", ".quillmot",
                                                       "desktop", "dist",    "build",        ".cache", "bin"};

// Looks at the entry itself without following links, so a dangling link counts as present. Any
// error counts as absent.
bool hasFile(const fs::path& folder, std::string_view name) {
  std::error_code ec;
  return fs::symlink_status(folder / name, ec).type() != fs::file_type::not_found && !ec;
}

struct entry {
  std::string name;
  bool folder;
};

// The folder's entries by name; a link is never a folder. Unreadable: none.
std::vector<entry> readDir(const fs::path& folder) {
  std::vector<entry> out;
  std::error_code ec;
  // An error in mid-walk ends the loop and keeps the entries read so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    out.push_back({it->path().filename().string(), !sec && st.type() == fs::file_type::directory});
  }
  std::sort(out.begin(), out.end(), [](const entry& a, const entry& b) { return a.name < b.name; });
  return out;
}

bool hasSourceFiles(const fs::path& folder) {
  for (const entry& e : readDir(folder))
    if (!e.folder && !e.name.starts_with('.')) return true;
  return false;
}

void walkDir(const fs::path& folder, const std::string& rel, int depth, std::vector<std::string>& out) {
  if (depth <= 0) return;
  for (const entry& e : readDir(folder)) {
    if (!e.folder || e.name.starts_with('.') || std::find(kSkipped.begin(), kSkipped.end(), e.name) != kSkipped.end()) {
      continue;
    }
    const std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    // A folder without files of its own is left out but still walked, so docs/api is found when
    // docs holds nothing else. Parents come before their children.
    if (hasSourceFiles(folder / e.name)) out.push_back(childRel);
    walkDir(folder / e.name, childRel, depth - 1, out);
  }
}

std::vector<std::string> listSourceDirs(const fs::path& root, int depth) {
  std::vector<std::string> out;
  walkDir(root, "", depth, out);
  return out;
}

// The root is its own parent, so climbing further would not move.
bool isRoot(const fs::path& p) { return p.parent_path() == p; }

class projectModules final : public ProjectModules {
 public:
  explicit projectModules(std::string root) : root_(std::move(root)) {}
  std::vector<std::string> Detect() override { return detectProjectModules(root_); }

 private:
  std::string root_;
};

}  // namespace

std::vector<std::string> detectProjectModules(std::string_view start) {
  if (start.empty()) return {};
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(start), ec).lexically_normal();
  if (ec) return {};
  // Without this, the first step up from "a/b/" would only drop the slash and use up one of the
  // three tries.
  if (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();  // "a/b/" names a/b
  // The nearest marker decides, even if its list turns out empty.
  for (int examined = 0; examined < 3 && !isRoot(dir); ++examined) {
    for (std::string_view marker : kMarkers)
      if (hasFile(dir, marker)) return listSourceDirs(dir, 2);
    dir = dir.parent_path();
  }
  return {};
}

std::shared_ptr<ProjectModules> NewProjectModules(std::string workspaceRoot) {
  return std::make_shared<projectModules>(std::move(workspaceRoot));
}

}  // namespace qm::control
