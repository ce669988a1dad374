// Writing skill files: creation in the product's own folders, and edits and
// deletions of a discovered skill confined to the roots of its scope.
#include <filesystem>
#include <system_error>

#include "fileutil/atomic.h"
#include "skill/store.h"
#include "text/printf.h"

namespace qm::skill {
namespace fs = std::filesystem;
namespace {

Error fsError(std::string_view op, const fs::path& p, const std::error_code& ec) {
  return Error::New(text::Sprintf("%s %s: %s", op, p.string(), ec.message()));
}

// The relative path from root to p, or nullopt when p is not below root.
std::optional<fs::path> below(const fs::path& root, const fs::path& p) {
  // Works on the text alone without touching the disk, so callers normalize both paths first. From
  // root /w/skills, /w/skills/a/SKILL.md gives a/SKILL.md and /w/other gives ../other, which is
  // refused. The root itself gives "." and is accepted, so callers must handle that case.
  const fs::path rel = p.lexically_relative(root);
  if (rel.empty()) return std::nullopt;
  auto first = rel.begin();
  if (first != rel.end() && *first == "..") return std::nullopt;
  return rel;
}

std::string templateFor(std::string_view name) {
  const std::string n(name);
  return "---\nname: " + n + "\ndescription: One-liner — what does this skill do?\n---\n\n# " + n +
         "\n\nReplace this body with the playbook the model should follow when this skill is invoked.\n\nTips:\n"
         "- Reference tools by name (bash, edit_file, grep, read_file, ...)\n- Add `runAs: subagent` to frontmatter "
         "to spawn an isolated subagent loop\n- Add `allowed-tools: read_file, grep` to scope a subagent's tools\n";
}

}  // namespace

// A configured home folder is used directly, without the .quillmot step that the user's home
// folder needs.
std::string Store::globalSkillsRoot() const {
  if (!quillmotHomeDir_.empty()) return (fs::path(quillmotHomeDir_) / "skills").string();
  return (fs::path(homeDir_) / ".quillmot" / "skills").string();
}

Result<std::string> Store::Create(std::string_view name, std::string_view scope) const {
  // The template is built before the name is checked. An invalid name is still refused in
  // CreateWithContent before anything is written.
  return CreateWithContent(name, scope, templateFor(name));
}

Result<std::string> Store::CreateWithContent(std::string_view name, std::string_view scope,
                                             std::string_view content) const {
  // Must come before the name is joined into a path, since it becomes both a folder name and a
  // file name below.
  if (!IsValidName(name))
    return Fail(Error::New(text::Sprintf("invalid skill name %q — use letters, digits, '_', '-', '.'", name)));
  fs::path folder;
  if (scope == "project") {
    if (projectRoot_.empty())
      return Fail(Error::New(
          "project scope requires a workspace — run from a project directory, or use global scope"));
    folder = fs::path(projectRoot_) / ".quillmot" / "skills";
    // Reached without a link, as an edit checks: else the skill would land
    // outside the workspace while its path says inside.
    fs::path step = projectRoot_;
    // Tests .quillmot first and then .quillmot/skills, each as the entry itself rather than what
    // it points to. The workspace folder is the starting point and is not tested.
    for (const char* part : {".quillmot", "skills"}) {
      step /= part;
      std::error_code lec;
      const auto st = fs::symlink_status(step, lec);
      if (lec || !fs::exists(st)) break;  // created below, inside the workspace
      if (fs::is_symlink(st))
        return Fail(text::GoErrorf("skill %q cannot be created: path uses symbolic link %s", name, step.string()));
    }
  } else {
    folder = globalSkillsRoot();
  }
  const std::string n(name);
  // A skill can live as name.md or as name/SKILL.md. New ones use the folder form, but either
  // existing form blocks the name.
  const fs::path flat = folder / (n + ".md");
  const fs::path file = folder / n / "SKILL.md";
  // Looks at the entry without following links, so even a link whose target is gone counts as
  // taken.
  auto exists = [&](const fs::path& p) {
    std::error_code ec;
    (void)fs::symlink_status(p, ec);
    return !ec;
  };
  for (const fs::path& p : {flat, file})
    if (exists(p)) return Fail(Error::New(text::Sprintf("skill %q already exists at %s", name, p.string())));
  std::error_code ec;
  // An existing folder is no error here, so a folder without a SKILL.md can still be filled.
  fs::create_directories(folder / n, ec);
  if (ec) return Fail(fsError("mkdir", folder / n, ec));
  // Sets the mode explicitly because the process's umask may have narrowed it. The result is not
  // examined, so a failure does not stop the creation.
  fs::permissions(folder / n, fs::perms(0755), fs::perm_options::replace, ec);
  // Published whole or not at all: a failed write leaves nothing under the name.
  if (auto r = fileutil::AtomicCreateFile(file, content, 0644); !r) {
    // Someone else may have created the file since the check above. Looking again turns that
    // failure into the same "already exists" message.
    if (exists(file)) return Fail(Error::New(text::Sprintf("skill %q already exists at %s", name, file.string())));
    return Fail(r.error());
  }
  return file.string();
}

// Acts on the skill the name resolves to, not on a search within the scope: if the name resolves
// to a project skill, a request for the global one is refused.
Result<Skill> Store::mutableSkill(std::string_view name, std::string_view scope, std::string_view verb) const {
  auto found = Read(name);
  if (!found) return Fail(Error::New(text::Sprintf("skill %q not found", name)));
  if (found->Scope != scope)
    return Fail(Error::New(text::Sprintf("skill %q resolves at scope %q, not %q — refusing to %s a different scope's "
                                         "file",
                                         name, found->Scope, scope, verb)));
  if (found->Path.empty() || found->Path == "(builtin)" || found->Path.starts_with("(builtin:"))
    return Fail(Error::New(text::Sprintf("skill %q has no file to %s", name, verb == "edit" ? "update" : verb)));
  return *found;
}

// Confines in two steps: first by the path's text, testing each component below the root for
// links, then by the resolved paths on disk. The file must exist, and the first root of the scope
// that contains the path decides.
Result<> Store::validateMutablePath(const std::string& path, std::string_view scope) const {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec).lexically_normal();
  if (ec) return Fail(fsError("abs", path, ec));
  for (const Root& r : Roots()) {
    if (r.Scope != scope) continue;
    const fs::path root = fs::absolute(r.Dir, ec).lexically_normal();
    if (ec) continue;
    auto rel = below(root, abs);
    if (!rel) continue;
    fs::path step = root;
    // With "." the loop below has no component to test, so the root's existence is checked here.
    if (*rel == ".") {
      (void)fs::symlink_status(step, ec);
      if (ec) return Fail(fsError("lstat", step, ec));
    }
    for (const fs::path& part : *rel) {
      if (part == ".") continue;
      step /= part;
      const auto st = fs::symlink_status(step, ec);
      if (ec) return Fail(fsError("lstat", step, ec));
      if (fs::is_symlink(st)) return Fail(Error::New(text::Sprintf("path uses symbolic link %s", step.string())));
    }
    // Both sides are resolved, so a link in the folders above the root changes both alike and does
    // not cause a false refusal.
    const fs::path realRoot = fs::canonical(root, ec);
    if (ec) return Fail(fsError("realpath", root, ec));
    const fs::path realFile = fs::canonical(abs, ec);
    if (ec) return Fail(fsError("realpath", abs, ec));
    if (!below(realRoot, realFile))
      return Fail(Error::New(text::Sprintf("resolved path is outside scope root %s", root.string())));
    return Ok();
  }
  return Fail(Error::New(text::Sprintf("path is outside configured %s skill roots", scope)));
}

Result<> Store::UpdateContent(std::string_view name, std::string_view scope, std::string_view content) const {
  if (scope == "builtin") return Fail(Error::New(text::Sprintf("skill %q is built in and cannot be edited", name)));
  QM_ASSIGN_OR_RETURN(Skill s, mutableSkill(name, scope, "edit"));
  if (auto ok = validateMutablePath(s.Path, scope); !ok)
    return Fail(text::GoErrorf("skill %q cannot be edited: %w", name, ok.error()));
  std::error_code ec;
  // The file keeps its permission bits through the replacement. The mask drops special bits, so
  // 04755 is written back as 0755.
  const auto st = fs::status(s.Path, ec);
  if (ec) return Fail(fsError("stat", s.Path, ec));
  return fileutil::AtomicWriteFile(s.Path, content, static_cast<unsigned>(st.permissions()) & 0777);
}

Result<> Store::Delete(std::string_view name, std::string_view scope) const {
  if (scope == "builtin") return Fail(Error::New(text::Sprintf("skill %q is built in and cannot be deleted", name)));
  QM_ASSIGN_OR_RETURN(Skill s, mutableSkill(name, scope, "delete"));
  // The same confinement as an edit: a skill reached through a link is not
  // removed, nor anything outside the roots of its scope.
  if (auto ok = validateMutablePath(s.Path, scope); !ok)
    return Fail(text::GoErrorf("skill %q cannot be deleted: %w", name, ok.error()));
  // Made absolute and normalized as in validateMutablePath, so the comparison with the roots below
  // works on the same form.
  const fs::path file = fs::absolute(s.Path).lexically_normal();
  const fs::path folder = file.parent_path();
  // A folder goes only when it is a skill folder strictly below a root; a
  // SKILL.md lying in a root itself is removed alone, never the root.
  bool removeFolder = false;
  if (file.filename() == "SKILL.md" && IsValidName(folder.filename().string())) {
    std::error_code ec;
    for (const Root& r : Roots()) {
      if (r.Scope != scope) continue;
      const fs::path root = fs::absolute(r.Dir, ec).lexically_normal();
      if (ec) continue;
      // Roots may be nested, so this overrides an earlier match. With roots /a and /a/b and the
      // file /a/b/SKILL.md, /a sets the flag, then /a/b clears it, and the break keeps a later
      // root from setting it again.
      if (root == folder) {
        removeFolder = false;
        break;
      }
      if (below(root, folder)) removeFolder = true;
    }
  }
  std::error_code ec;
  if (removeFolder) {
    // Takes everything in the skill's folder along, not just SKILL.md.
    fs::remove_all(folder, ec);
    if (ec) return Fail(fsError("remove", folder, ec));
  } else {
    fs::remove(file, ec);
    if (ec) return Fail(fsError("remove", file, ec));
  }
  return Ok();
}

}  // namespace qm::skill
