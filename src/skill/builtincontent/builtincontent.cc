/*
 * Turns Markdown files with front matter into skill records. Text is first normalized, then split
 * into header fields and body, and the name is settled before anything else is filled in. All and
 * loadSkill both read the embedded set and share ParseSkillMarkdown, so a skill comes out the same
 * whether it is listed or fetched by path.
 */
#include "skill/builtincontent/builtincontent.h"

#include <algorithm>

#include "frontmatter/frontmatter.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::skill::builtincontent {
namespace {

// A missing key and a blank value both give an empty string, so callers cannot tell them apart.
std::string field(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? "" : text::Trimmed(it->second);
}

bool isSkillFile(std::string_view path) {
  // Only the last path segment counts, in any case: "a/skill.md" passes and "a/notes.md" does not.
  const size_t slash = path.rfind('/');
  return text::EqualFold(slash == std::string_view::npos ? path : path.substr(slash + 1), "SKILL.md");
}

}  // namespace

std::string NormalizeText(std::string_view raw) {
  std::string content;
  content.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only the CR of a CR LF pair is skipped; a lone CR stays, so "a\r\nb\rc" becomes "a\nb\rc".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    content += raw[i];
  }
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  return content;
}

Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view raw) {
  const std::string content = NormalizeText(raw);
  frontmatter::SplitResult split = frontmatter::Split(content);
  SkillMarkdown md;
  md.Name = field(split.fields, "name");
  if (md.Name.empty()) {
    std::string_view dir = path;
    const size_t slash = dir.rfind('/');
    // "a/b/SKILL.md" gives the folder "a/b" and the name "b". A bare "SKILL.md" has no folder, and
    // "./SKILL.md" gives ".", which is no name either, so both fail below.
    dir = slash == std::string_view::npos ? std::string_view() : dir.substr(0, slash);
    while (dir.ends_with('/')) dir.remove_suffix(1);
    if (!dir.empty() && dir != ".") {
      const size_t last = dir.rfind('/');
      md.Name = std::string(last == std::string_view::npos ? dir : dir.substr(last + 1));
    }
  }
  if (md.Name.empty()) return Fail(Error::New(text::Sprintf("embedded skill %s: missing name", path)));
  md.Description = field(split.fields, "description");
  md.RunAs = field(split.fields, "runas");
  md.Context = field(split.fields, "context");
  md.Agent = field(split.fields, "agent");
  md.Body = text::Trimmed(split.body);
  md.Path = std::string(path);
  // The map is moved out last, because the field lookups above still read it.
  md.Frontmatter = std::move(split.fields);
  return md;
}

Result<SkillMarkdown> loadSkill(std::string_view path) {
  for (const File& f : EmbeddedFiles())
    if (f.name == path) return ParseSkillMarkdown(path, f.content);
  return Fail(Error::New(text::Sprintf("embedded skill %s: file does not exist", path)));
}

std::pair<std::vector<SkillMarkdown>, Error> allOf(std::vector<File> files) {
  // Names compare byte by byte, so upper case sorts before lower case: "SKILL.md" comes ahead of
  // "a/skill.md".
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.name < b.name; });
  std::vector<SkillMarkdown> out;
  for (const File& f : files) {
    if (!isSkillFile(f.name)) continue;
    auto md = ParseSkillMarkdown(f.name, f.content);
    if (!md) return {std::move(out), md.error()};
    out.push_back(std::move(*md));
  }
  return {std::move(out), Error()};
}

std::pair<std::vector<SkillMarkdown>, Error> All() { return allOf(EmbeddedFiles()); }

}  // namespace qm::skill::builtincontent
