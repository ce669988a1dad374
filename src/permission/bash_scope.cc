#include "permission/bash_scope.h"

#include <algorithm>

#include "base/ascii.h"
#include "path/path.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "platform/host.h"
#include "platform/pathstat.h"
#include "text/strings.h"

namespace qm::permission {

namespace {

// Folders climbed while looking for a repository, and the size of a
// configuration file worth reading; a larger one counts as naming a program.
constexpr int kMaxRepoClimb = 64;
constexpr size_t kMaxGitConfigBytes = 1 << 20;
constexpr size_t kMaxGitLinkBytes = 4096;

path::PathStyle style() { return platform::HostPathStyle(); }

std::string absFrom(const std::string& dir, std::string_view p) {
  return path::Clean(path::IsAbs(p, style()) ? std::string(p) : path::Join({dir, p}, style()), style());
}

// Whether a file that may be missing holds text that names a program;
// a file that exists but cannot be read counts as one.
bool configNamesProgram(const std::string& file) {
  if (!platform::LstatPath(file)) return false;
  auto text = platform::ReadNamedFile(file, kMaxGitConfigBytes);
  if (!text) return !platform::IsMissing(text.error());
  return shellsafe::GitConfigNamesProgram(*text);
}

// The folder a ".git" file or "commondir" file points at, from its folder.
std::optional<std::string> pointedDir(const std::string& file, std::string_view prefix) {
  auto text = platform::ReadNamedFile(file, kMaxGitLinkBytes);
  if (!text) return std::nullopt;
  std::string_view t = text::TrimSpace(*text);
  if (!t.starts_with(prefix)) return std::nullopt;
  t = text::TrimSpace(t.substr(prefix.size()));
  if (t.empty() || t.find('\n') != std::string_view::npos) return std::nullopt;
  return absFrom(path::Dir(file, style()), t);
}

// Whether the repository whose git folder is git_dir (and whose working
// tree top is top, when known) configures a program.
bool gitDirNamesProgram(const std::string& git_dir, const std::optional<std::string>& top) {
  auto st = platform::LstatPath(git_dir);
  if (!st || !st->isDir) return true;
  for (const char* name : {"config", "config.worktree"})
    if (configNamesProgram(path::Join({git_dir, name}, style()))) return true;
  const std::string common = path::Join({git_dir, "commondir"}, style());
  if (platform::LstatPath(common)) {
    auto dir = pointedDir(common, "");
    if (!dir || configNamesProgram(path::Join({*dir, "config"}, style()))) return true;
    if (platform::LstatPath(path::Join({*dir, "modules"}, style()))) return true;
  }
  // A submodule's configuration is its own, and git enters it.
  if (platform::LstatPath(path::Join({git_dir, "modules"}, style()))) return true;
  if (top && platform::LstatPath(path::Join({*top, ".gitmodules"}, style()))) return true;
  return false;
}

// A folder that is itself a git folder (a bare repository).
bool looksLikeGitDir(const std::string& dir) {
  auto head = platform::LstatPath(path::Join({dir, "HEAD"}, style()));
  auto objects = platform::LstatPath(path::Join({dir, "objects"}, style()));
  return head && !head->isDir && objects && objects->isDir;
}

// git's discovery from dir upwards: the first ".git" entry or git folder.
bool repositoryNamesProgram(const std::string& dir) {
  std::string at = dir;
  for (int i = 0; i < kMaxRepoClimb; i++) {
    const std::string dot = path::Join({at, ".git"}, style());
    if (auto st = platform::LstatPath(dot)) {
      if (st->isSymlink) return true;
      if (st->isDir) return gitDirNamesProgram(dot, at);
      auto pointed = pointedDir(dot, "gitdir:");
      return !pointed || gitDirNamesProgram(*pointed, at);
    }
    if (looksLikeGitDir(at)) return gitDirNamesProgram(at, std::nullopt);
    const std::string up = path::Dir(at, style());
    if (up == at) break;
    at = up;
  }
  return false;
}

}  // namespace

BashScope::BashScope(std::string work_dir, std::vector<std::string> roots) {
  dirs_.emplace_back(path::Clean(work_dir, style()));
  for (auto& r : roots)
    if (!r.empty()) roots_.push_back(absFrom(*dirs_.front(), r));
}

bool BashScope::insideFrom(const std::string& full) const {
  for (const auto& root : roots_) {
    if (!path::HasPrefixPath(full, root, style())) continue;
    auto rel = path::Rel(root, full, style());
    if (!rel) return false;
    std::string at = root;
    bool linked = false;
    // Named: the parts are views into it, and a temporary would be gone before the loop reads them.
    const std::string relSlash = path::ToSlash(*rel, style());
    bool exists = true;
    for (const auto& part : text::Split(relSlash, "/")) {
      if (part.empty() || part == ".") continue;
      if (part == ".git") return false;
      if (!exists) continue;
      at = path::Join({at, part}, style());
      auto st = platform::LstatPath(at);
      if (!st) {
        exists = false;  // what does not exist yet is made inside
        continue;
      }
      if (st->isSymlink) {
        linked = true;
        break;
      }
    }
    if (!linked) return true;
  }
  return false;
}

bool BashScope::Inside(std::string_view operand) const {
  // "~" and "-" mean the home and standard input or output to most programs.
  if (operand.empty() || operand.starts_with("~")) return false;
  if (path::IsAbs(operand, style())) return insideFrom(path::Clean(operand, style()));
  for (const auto& dir : dirs_)
    if (!dir || !insideFrom(absFrom(*dir, operand))) return false;
  return !dirs_.empty();
}

std::shared_ptr<const BashScope> BashScope::AfterChangeDir(const std::vector<std::string>& words, bool known) const {
  if (words.empty()) return nullptr;
  const std::string program = shellsafe::ExecutableBase(words[0]);
  if (program != "cd" && program != "pushd" && program != "popd") return nullptr;
  std::optional<std::string> target;
  if (known && program != "popd") {
    size_t k = 1;
    for (; k < words.size(); k++) {
      const std::string& a = words[k];
      if (a == "--") {
        k++;
        break;
      }
      if (a.size() < 2 || (a[0] != '-' && a[0] != '+')) break;
      if (program == "pushd" && a != "-n") break;  // +N and -N pick from the stack
    }
    if (k + 1 == words.size()) target = words[k];
  }
  // "-" is the previous folder, "~" the home, +N a stack entry; a bare name
  // may be found along CDPATH.
  if (target) {
    const std::string& t = *target;
    const bool explicitRelative = t == "." || t == ".." || t.starts_with("./") || t.starts_with("../");
    if (t.empty() || t == "-" || t.starts_with("~") || t.starts_with("+") ||
        (!path::IsAbs(t, style()) && !explicitRelative && !platform::Getenv("CDPATH").empty()))
      target.reset();
  }
  auto next = std::shared_ptr<BashScope>(new BashScope());
  next->roots_ = roots_;
  next->dirs_ = dirs_;
  for (const auto& dir : dirs_) {
    std::optional<std::string> moved;
    if (dir && target) moved = absFrom(*dir, *target);
    if (std::find(next->dirs_.begin(), next->dirs_.end(), moved) == next->dirs_.end()) next->dirs_.push_back(moved);
  }
  return next;
}

bool BashScope::GitMayStartConfiguredProgram(const std::vector<std::string>& words) const {
  std::vector<std::string> at;
  std::optional<std::string> git_dir;
  bool unknown = false;
  for (const auto& d : dirs_) {
    if (d) {
      at.push_back(*d);
    } else {
      unknown = true;
    }
  }
  size_t k = 1;
  for (; k < words.size(); k++) {
    const std::string& a = words[k];
    if (!a.starts_with("-")) break;
    auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=') return a.substr(name.size() + 1);
      if (a != name) return std::nullopt;
      if (k + 1 >= words.size()) return std::string();
      return words[++k];
    };
    if (a == "-C") {
      if (k + 1 >= words.size()) return true;
      const std::string& to = words[++k];
      for (auto& d : at) d = absFrom(d, to);
    } else if (auto v = value("--git-dir")) {
      git_dir = *v;
    } else if (a == "-c" || a == "--namespace" || a == "--super-prefix" || a == "--exec-path" || a == "--work-tree" ||
               a == "--config-env") {
      k++;
    }
  }
  if (unknown || at.empty()) return true;
  for (const auto& d : at) {
    if (git_dir) {
      if (git_dir->empty() || gitDirNamesProgram(absFrom(d, *git_dir), std::nullopt)) return true;
    } else if (repositoryNamesProgram(d)) {
      return true;
    }
  }
  return false;
}

}  // namespace qm::permission
