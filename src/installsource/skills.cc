// Skills from sources: reading and checking skill files, scanning skill
// roots, the three skill actions, the folder copy and the no-overwrite
// write, and the check that an installed skill is discoverable.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <filesystem>
#include <sstream>

#include "config/edit_load.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "installsource/internal.h"
#include "platform/confined_root.h"
#include "skill/store.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Both strings stay empty when the document is not a map or a value is not a scalar. That is no
// error here: parseSkillContent then tries the split frontmatter fields and, for the name, the
// caller's fallback.
struct skillHeader : frontmatter::Record {
  std::string name, description;
  std::span<const std::string_view> KnownFields() const override {
    static constexpr std::array<std::string_view, 2> kFields = {"name", "description"};
    return kFields;
  }
  std::string_view TypeName() const override { return "skillHeader"; }
  Result<> FromYAML(const YAML::Node& root) override {
    if (!root.IsMap()) return Ok();
    // The scalar test comes first because as<std::string>() throws on a list or a map. An unquoted
    // number such as name: 42 is a scalar and reads as "42".
    if (root["name"] && root["name"].IsScalar()) name = root["name"].as<std::string>();
    if (root["description"] && root["description"].IsScalar()) description = root["description"].as<std::string>();
    return Ok();
  }
};

// Drops a leading UTF-8 byte order mark and the CR of each CRLF pair, so the frontmatter code sees
// LF line ends. A CR without a following LF stays: "a\r\nb\rc" becomes "a\nb\rc".
std::string normalizeSkillText(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i];
  }
  return out;
}

bool hasMDExt(const fs::path& p) { return text::ToLowerASCII(p.extension().string()) == ".md"; }

// Compares path text only, so links must be resolved before the call, as copyDir does. With base
// /s/a, the path /s/a/x gives "x" and passes, while /s/ab gives "../ab" and fails. A path equal to
// base gives "." and counts as inside; an empty base contains nothing.
bool isInside(const std::string& path, const std::string& base) {
  if (base.empty()) return false;
  const std::string rel = fs::path(path).lexically_relative(base).string();
  return !rel.empty() && rel != ".." && !rel.starts_with("../");
}

}  // namespace

// The name comes from the first source that is not blank: the decoded header, the split fields,
// then fallbackName. It is checked in both modes because skillCanonicalPath turns it into a folder
// name. The description has no last resort and may stay empty when strict is off.
Result<skillCandidate> parseSkillContent(std::string_view raw, std::string_view fallbackName,
                                         std::string_view sourcePath, bool strict) {
  const std::string content = normalizeSkillText(raw);
  skillHeader h;
  auto body = frontmatter::Decode(content, h, false);
  if (!body) {
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("skill frontmatter at %s is invalid YAML: %s", sourcePath,
                                                         body.error().Message())));
  }
  const frontmatter::SplitResult split = frontmatter::Split(content);
  auto field = [&](const char* k) {
    auto it = split.fields.find(k);
    return it == split.fields.end() ? std::string() : it->second;
  };
  std::string name = text::Trimmed(h.name);
  if (name.empty()) name = text::Trimmed(field("name"));
  if (name.empty()) name = text::Trimmed(fallbackName);
  if (!isValidSkillName(name))
    return Fail(newErr(ErrManifestInvalid, text::Sprintf("skill %q at %s has an invalid name", name, sourcePath)));
  std::string description = collapseSpaces(h.description);
  if (description.empty()) description = collapseSpaces(field("description"));
  // Broken YAML and a bad name fail in either mode; a missing description or a blank body fails
  // only here.
  if (strict) {
    if (description.empty())
      return Fail(newErr(ErrManifestInvalid,
                         text::Sprintf("skill %q at %s is missing description frontmatter", name, sourcePath)));
    if (text::TrimSpace(*body).empty())
      return Fail(newErr(ErrManifestInvalid, text::Sprintf("skill %q at %s has an empty body", name, sourcePath)));
  }
  skillCandidate c;
  c.Name = name;
  c.Description = description;
  c.SourcePath = std::string(sourcePath);
  // Keeps the normalized text with its frontmatter, not just the body.
  c.Content = content;
  return c;
}

Result<skillCandidate> readSkillFile(const std::string& path, std::string_view fallbackName, bool strict) {
  auto data = platform::ReadNamedFile(path, static_cast<size_t>(kFetchBodyLimit));
  if (!data) {
    // A missing file keeps its own error, so a caller can still tell it from a file that exists
    // but cannot be read.
    if (platform::IsMissing(data.error())) return Fail(data.error());
    return Fail(newErr(ErrSourceNotReadable, data.error().Message()));
  }
  return parseSkillContent(fileutil::encoding::DecodeToUTF8(*data), fallbackName, path, strict);
}

// directory_iterator promises no order, so sorting is what makes scanSkillRoot and copyDir
// repeatable. An error while opening or partway through fails the listing instead of returning
// part of it.
Result<std::vector<fs::directory_entry>> sortedEntries(const fs::path& dir) {
  std::vector<fs::directory_entry> entries;
  std::error_code e;
  for (fs::directory_iterator d(dir, e), end; !e && d != end; d.increment(e)) entries.push_back(*d);
  if (e) return Fail(Error::New(text::Sprintf("open %s: %s", dir.string(), e.message())));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  return entries;
}

// Counts parts after normalizing: "a/./b/" gives 2, "a/../b" gives 1, and "." or an empty string
// gives 0. A leading ".." that cannot be folded away counts as a part.
int pathDepth(std::string_view rel) {
  if (rel.empty() || rel == ".") return 0;
  int n = 0;
  for (const auto& part : fs::path(std::string(rel)).lexically_normal())
    if (!part.empty() && part != ".") ++n;
  return n;
}

// A skill file that cannot be read or parsed is skipped, so one bad skill does not hide the
// others. A folder that cannot be listed fails the whole scan.
Result<std::vector<skillCandidate>> scanSkillRoot(const std::string& root, bool strict) {
  std::vector<skillCandidate> out;
  // The walk in lexical order: the entries of each folder sorted by name.
  std::function<Result<>(const fs::path&, int)> walk = [&](const fs::path& dir, int depth) -> Result<> {
    QM_ASSIGN_OR_RETURN(std::vector<fs::directory_entry> entries, sortedEntries(dir));
    for (const auto& en : entries) {
      const fs::path p = en.path();
      std::error_code se;
      // symlink_status describes the link itself, so linked folders are not entered and linked
      // files fail the regular-file test below. This also keeps a cycle of links from looping.
      const fs::file_status st = fs::symlink_status(p, se);
      if (fs::is_directory(st)) {
        // The root is depth 0 and folders are walked down to depth 3: a/b/c/SKILL.md is found,
        // a/b/c/d/SKILL.md is not.
        if (depth + 1 > 3 || text::ToLowerASCII(p.filename().string()) == ".git") continue;
        QM_TRY(walk(p, depth + 1));
        continue;
      }
      if (out.size() >= kMaxSkillCandidates)
        return Fail(newErr(ErrManifestInvalid,
                           text::Sprintf("too many skills under %s; limit is %d", root, kMaxSkillCandidates)));
      if (!fs::is_regular_file(st) || !hasMDExt(p)) continue;
      const bool isSkillMD = text::ToLowerASCII(p.filename().string()) == "skill.md";
      if (isSkillMD) {
        // A SKILL.md directly in the root is passed over: it would make the root itself the skill
        // folder and put RootPath one level above the scanned root.
        if (depth == 0) continue;
        auto c = readSkillFile(p.string(), p.parent_path().filename().string(), strict);
        if (!c) continue;
        // The skill is the whole folder, so the paths move up from the file: r/foo/SKILL.md gives
        // SourcePath r/foo and RootPath r.
        c->IsDir = true;
        c->SourcePath = p.parent_path().string();
        c->RootPath = p.parent_path().parent_path().string();
        out.push_back(std::move(*c));
      } else {
        // Any other .md file stands for a skill of its own, with the file stem as fallback name:
        // r/foo.md falls back to foo, and SourcePath stays the file.
        auto c = readSkillFile(p.string(), p.stem().string(), strict);
        if (!c) continue;
        c->RootPath = p.parent_path().string();
        out.push_back(std::move(*c));
      }
    }
    return Ok();
  };
  QM_TRY(walk(fs::path(root), 0));
  // The stable sort keeps skills that share a name in walk order. Duplicates are not removed here.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

Result<std::string> toolState::skillInstallRoot(std::string_view scope) const {
  if (scope == "global") {
    if (quillmotHome.empty())
      return Fail(newErr(ErrSourceNotReadable, "global skill install requires a Quillmot home directory"));
    return (fs::path(quillmotHome) / "skills").string();
  }
  return (fs::path(root) / ".quillmot" / "skills").string();
}

// The name is checked before it becomes a path part. For foo in project scope the result is
// .quillmot/skills/foo/SKILL.md under the project root.
Result<std::string> toolState::skillCanonicalPath(std::string_view name, std::string_view scope) const {
  if (!isValidSkillName(name)) return Fail(newErr(ErrManifestInvalid, text::Sprintf("invalid skill name %q", name)));
  QM_ASSIGN_OR_RETURN(std::string dir, skillInstallRoot(scope));
  return (fs::path(dir) / std::string(name) / "SKILL.md").string();
}

// Covers both layouts that a skill of this name can occupy: for foo, the folder foo, the file
// foo/SKILL.md and the flat file foo.md beside the folder. Looking at the canonical file alone
// would miss a one-file skill.
Result<std::vector<std::string>> toolState::skillConflictTargets(std::string_view name, std::string_view scope) const {
  QM_ASSIGN_OR_RETURN(std::string canonical, skillCanonicalPath(name, scope));
  const fs::path folder = fs::path(canonical).parent_path();
  return std::vector<std::string>{folder.string(), canonical,
                                  (folder.parent_path() / (std::string(name) + ".md")).string()};
}

bool toolState::isLinkTargetSafe(std::string_view source) const {
  if (source.empty()) return false;
  const fs::path p{std::string(source)};
  if (!p.is_absolute()) return true;
  // Normalizing first folds ".." parts, so /home/u/../x is compared as /home/x and does not match
  // the base /home/u.
  const std::string clean = p.lexically_normal().string();
  for (const std::string& base : {home, root}) {
    if (base.empty()) continue;
    const std::string b = fs::path(base).lexically_normal().string();
    // The added slash makes the prefix end at a whole path part: with base /home/u, /home/u/x
    // matches but /home/user2 does not.
    if (clean == b || clean.starts_with(b + "/")) return true;
  }
  return false;
}

// Describes the step for the plan and copies or links nothing itself. It cannot report an error,
// so a config path or canonical path that fails to resolve leaves its fields as they were.
action toolState::skillAction(std::string_view mode, const request& q, const skillCandidate& c) const {
  action a;
  a.kind = "skill";
  a.step = mode == "link" ? "link_skill" : "copy_skill";
  a.scope = installScope("skill", c.SourcePath, q);
  if (auto p = configPath(a.scope)) a.configPath = *p;
  a.name = c.Name;
  a.source = c.SourcePath;
  if (auto canonical = skillCanonicalPath(c.Name, a.scope)) {
    a.target = a.canonicalPath = *canonical;
    a.installRoot = fs::path(*canonical).parent_path().parent_path().string();
  }
  a.mode = std::string(mode);
  a.skills = {c.Name};
  a.skillCount = 1;
  a.layout = "canonical_dir";
  // Link mode is tested before IsDir, so linking is rated medium or high even for a single file. A
  // copy is medium for a folder and low for one file.
  if (mode == "link") {
    a.riskLevel = "medium";
    a.riskReasons.push_back("symlink to a foreign path");
    if (!isLinkTargetSafe(c.SourcePath)) {
      a.riskLevel = "high";
      a.riskReasons.push_back("link target is an absolute path outside the project or home root");
    }
  } else if (c.IsDir) {
    a.riskLevel = "medium";
    a.riskReasons.push_back("copy of a directory");
  } else {
    a.riskLevel = "low";
  }
  a.skill = c;
  return a;
}

action toolState::skillRootAction(std::string_view rootPath, const std::vector<std::string>& names,
                                  const request& q) const {
  action a;
  a.kind = "skill";
  a.step = "register_skill_root";
  a.scope = installScope("skill", rootPath, q);
  if (auto p = configPath(a.scope)) a.configPath = *p;
  // A registered root is used where it stands, so source, target and install root are the same
  // path.
  a.source = a.target = a.installRoot = std::string(rootPath);
  a.mode = "register";
  a.skills = names;
  a.skillCount = static_cast<int>(names.size());
  a.layout = "registered_root";
  a.riskLevel = "medium";
  a.riskReasons.push_back("adds a new skill root to the active config");
  return a;
}

// Looks the skill up through a newly built store and the config as it is on disk now. Success
// therefore means that discovery finds the skill, not merely that its files were written.
Result<> toolState::verifySkill(std::string_view scope, std::string_view name, action& a) const {
  // Project scope reads quillmot.toml directly under the root. For another scope, a config path
  // that cannot be resolved means going on without custom paths.
  const std::string cfgPath =
      scope == "project" ? (fs::path(root) / "quillmot.toml").string() : configPath(scope).value_or("");
  std::vector<std::string> paths;
  if (!cfgPath.empty()) paths = config::loadForEdit(cfgPath, false).SkillCustomPaths();
  std::ostringstream warn;
  skill::Options so;
  so.HomeDir = home;
  so.QuillmotHomeDir = quillmotHome;
  so.ProjectRoot = root;
  so.CustomPaths = paths;
  // Built-ins are off so that one with the same name cannot pass for the installed skill.
  so.DisableBuiltins = true;
  so.Stderr = &warn;
  auto store = skill::New(std::move(so));
  auto found = store->Read(name);
  if (!found)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("skill %q is installed but not discoverable", name)));
  a.discoverable = true;
  // Reports where the store found the skill, which can differ from the planned path.
  a.canonicalPath = found->Path;
  // Being readable by name and being listed are recorded separately, so a skill can be
  // discoverable without being indexed.
  for (const auto& s : store->List())
    if (s.Name == name) a.indexed = true;
  // Only a warning, since an install with strict off accepts a skill without a description.
  if (text::TrimSpace(found->Description).empty())
    a.warnings.push_back(text::Sprintf(
        "skill %q has no description frontmatter; it is installed but the skills index will use a placeholder", name));
  if (std::string w = text::Trimmed(warn.str()); !w.empty()) a.warnings.push_back(w);
  return Ok();
}

Result<> writeNewFile(const std::string& path, std::string_view bytes) {
  return fileutil::AtomicCreateFile(path, bytes, 0644);
}

// A new file in a private staging tree: never over an existing one or a link.
Result<> writeFreshFile(const std::string& path, std::string_view data, mode_t mode) {
  // With O_CREAT, O_EXCL fails if the path exists in any form, even as a dangling link. The
  // process umask can still remove bits from mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::New(text::Sprintf("create %s: %s", path, std::strerror(errno))));
  // write may accept fewer bytes than asked, so off advances by the count returned, and an
  // interrupted call is repeated from the same place. Empty data skips the loop and leaves an
  // empty file.
  for (size_t off = 0; off < data.size();) {
    const ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      // Saved first because close may change errno.
      const int e = errno;
      ::close(fd);
      return Fail(Error::New(text::Sprintf("write %s: %s", path, std::strerror(e))));
    }
    off += static_cast<size_t>(w);
  }
  // close can report a write error that was delayed until now, so its result also decides success.
  if (::close(fd) != 0) return Fail(Error::New(text::Sprintf("close %s: %s", path, std::strerror(errno))));
  return Ok();
}

Result<> copyDir(const std::string& source, const std::string& destination, const copyLimits& limits) {
  std::error_code ec;
  // isInside and lexically_relative compare text, so the walk starts from the resolved path. If
  // source were itself a link, resolved targets inside it would not match the unresolved name.
  std::string real = fs::canonical(source, ec).string();
  if (ec) real = source;
  int64_t total = 0;
  std::function<Result<>(const fs::path&)> walk = [&](const fs::path& dir) -> Result<> {
    QM_ASSIGN_OR_RETURN(std::vector<fs::directory_entry> entries, sortedEntries(dir));
    for (const auto& en : entries) {
      const fs::path p = en.path();
      const fs::path target = fs::path(destination) / p.lexically_relative(real);
      std::error_code se;
      const fs::file_status st = fs::symlink_status(p, se);
      if (fs::is_directory(st)) {
        if (text::ToLowerASCII(p.filename().string()) == ".git") continue;
        // Created before descending, so folders without files are copied too.
        fs::create_directories(target, se);
        if (se) return Fail(Error::New(text::Sprintf("mkdir %s: %s", target.string(), se.message())));
        QM_TRY(walk(p));
        continue;
      }
      fs::path from = p;
      if (fs::is_symlink(st)) {
        // A link is copied as its file only when it stays inside the skill.
        std::error_code le;
        const fs::path resolved = fs::canonical(p, le);
        // Dangling links, links leading out of the skill and links to folders are skipped without
        // an error.
        if (le || !isInside(resolved.string(), real) || !fs::is_regular_file(fs::symlink_status(resolved, le)))
          continue;
        // Only the place read from changes. The target was computed from p, so the copy keeps the
        // link's own name.
        from = resolved;
      } else if (!fs::is_regular_file(st)) {
        continue;
      }
      // Opened without following links: a file swapped for a link after the
      // check above is refused, not followed.
      const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return Fail(Error::New(text::Sprintf("open %s: %s", from.string(), std::strerror(errno))));
      // Size and mode come from the open descriptor, so they describe the file being read even if
      // the path has since been replaced.
      struct stat info {};
      ::fstat(fd, &info);
      // Added before reading, so a file whose size breaks the limit is not loaded. The sum covers
      // the whole tree: with a limit of 100, files of 60 and 40 bytes pass and one more byte
      // fails.
      total += info.st_size;
      if (total > limits.maxBytes) {
        ::close(fd);
        return Fail(newErr(ErrManifestInvalid, text::Sprintf("%s exceeds %d bytes", limits.what, limits.maxBytes)));
      }
      std::string data;
      char buf[65536];
      for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
          ::close(fd);
          return Fail(Error::New(text::Sprintf("read %s: %s", from.string(), std::strerror(errno))));
        }
        if (n == 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      ::close(fd);
      fs::create_directories(target.parent_path(), se);
      // Any execute bit gives 0755 and none gives 0644, so 0700 becomes 0755 and 0600 becomes
      // 0644. Special bits such as setuid are dropped.
      const mode_t mode = (info.st_mode & 0111) ? 0755 : 0644;
      // writeFreshFile can leave a partly written file when it fails, which suits a staging tree
      // that is discarded. A destination that is read directly needs durableEach.
      if (limits.durableEach) {
        QM_TRY(fileutil::AtomicCreateFile(target, data, mode));
      } else {
        QM_TRY(writeFreshFile(target.string(), data, mode));
      }
    }
    return Ok();
  };
  return walk(fs::path(real));
}

}  // namespace qm::installsource
