/*
 * Finds the output styles a user can pick and merges the chosen one into a base prompt. Dirs works
 * out the folders, List reads them through parseFile on top of the built-in styles, Resolve picks
 * one by name from that list, and Apply builds the prompt text. Styles meet in a map keyed by
 * lower-cased name, so the order in which folders and files are visited decides who wins a clash.
 * Nothing is cached: each List or Resolve call that gets as far as searching reads the folders
 * again.
 */
#include "outputstyle/outputstyle.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include "fileutil/encoding/encoding.h"
#include "frontmatter/frontmatter.h"
#include "platform/confined_root.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "text/strings.h"

namespace qm::outputstyle {
namespace {

namespace fs = std::filesystem;

// The order is the precedence: List lets a later folder override an earlier one of the same group,
// so for two user files of one name the one under .quillmot wins over the one under .claude.
constexpr const char* kDotFolders[] = {".claude", ".agent", ".agents", ".quillmot"};

std::vector<OutputStyle> builtins() {
  return {
      {"explanatory", "Explain non-obvious implementation choices as you go",
       "Communication style — Explanatory: as you work, surface the reasoning behind non-obvious choices. After a "
       "substantive change, add a short \"## Insight\" note covering the key trade-off or why an alternative was "
       "rejected. Teach the why, not just the what; keep it brief.",
       true, true, ""},
      {"learning", "Collaborate and leave TODO(human) stubs for the user to complete",
       "Communication style — Learning: work collaboratively rather than doing everything. When a meaningful "
       "implementation decision comes up, pause and ask the user to make the call. For the most instructive "
       "pieces, write the surrounding code but leave a small, clearly-marked `TODO(human)` stub with a one-line "
       "description for the user to implement themselves.",
       true, true, ""},
      {"concise", "Terse replies: minimal prose, code and bullets only",
       "Communication style — Concise: keep replies terse. No preamble or postamble, no restating the request. "
       "Prefer code and short bullet points over paragraphs; answer in the fewest words that are still clear.",
       true, true, ""},
  };
}

std::string field(const std::map<std::string, std::string>& f, const char* key) {
  auto it = f.find(key);
  return it == f.end() ? std::string() : it->second;
}

}  // namespace

// A style file larger than this is no style.
constexpr size_t kMaxStyleFileBytes = 1 << 20;

bool isFalse(std::string_view s) {
  const std::string v = text::ToLower(text::TrimSpace(s));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

Folders Dirs(std::string_view root) {
  Folders out;
  // A non-empty QUILLMOT_HOME drops the user folders alone; the workspace folders are still listed
  // below.
  if (platform::Getenv("QUILLMOT_HOME").empty()) {
    if (auto home = platform::UserHomeDir(); home && !home->empty()) {
      for (const char* dot : kDotFolders) out.User.push_back((fs::path(*home) / dot / "output-styles").string());
    }
  }
  // With an empty root the results are relative, such as ".claude/output-styles", and so depend on
  // the current folder of the process.
  const fs::path base = root.empty() ? fs::path() : fs::path(root);
  for (const char* dot : kDotFolders) out.Workspace.push_back((base / dot / "output-styles").string());
  return out;
}

std::optional<OutputStyle> parseFile(const std::string& dir, const std::string& path) {
  // A style with other hard links is another file's name: skipped.
  auto bytes = platform::ReadSoleFileBelow(dir, path, kMaxStyleFileBytes);
  if (!bytes) return std::nullopt;
  const std::string raw = fileutil::encoding::DecodeToUTF8(*bytes);
  const frontmatter::SplitResult split = frontmatter::Split(raw);
  OutputStyle s;
  s.Name = text::Trimmed(field(split.fields, "name"));
  // Without a name in the front matter the file name serves: "terse.md" gives "terse".
  if (s.Name.empty()) {
    s.Name = fs::path(path).filename().string();
    if (s.Name.ends_with(".md")) s.Name.resize(s.Name.size() - 3);
  }
  s.Description = text::Trimmed(field(split.fields, "description"));
  const std::string keep = field(split.fields, "keep-coding-instructions");
  // Nothing but a recognised false word drops the base prompt. A missing key, a blank value or an
  // unknown word such as "nope" keeps it.
  s.KeepCoding = text::TrimSpace(keep).empty() || !isFalse(keep);
  s.Body = text::Trimmed(split.body);
  // Rejecting a blank body here also keeps an empty user file from replacing a built-in style in
  // List.
  if (s.Body.empty()) return std::nullopt;
  s.Path = path;
  return s;
}

std::vector<OutputStyle> List(const Folders& dirs) {
  std::map<std::string, OutputStyle> byName;
  for (OutputStyle& s : builtins()) byName[text::ToLower(s.Name)] = std::move(s);
  auto scan = [](const std::string& dir, auto&& take) {
    std::error_code ec;
    std::vector<fs::path> files;
    // A folder that is missing or cannot be opened sets ec, so the loop does not run and the
    // folder adds no styles. An error midway ends the walk but keeps the files found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Kept apart from ec, which the loop condition tests: a failed check on one entry must not
      // end the whole scan.
      std::error_code sec;
      if (it->is_directory(sec)) continue;
      if (it->path().filename().string().ends_with(".md")) files.push_back(it->path());
    }
    // Directory order is unspecified, and the last file taken wins a clash. Sorting makes that
    // repeatable: if a.md and b.md both name themselves "x", b.md wins.
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      if (auto s = parseFile(dir, f.string())) take(std::move(*s));
    }
  };
  for (const std::string& dir : dirs.User) {
    scan(dir, [&](OutputStyle s) { byName[text::ToLower(s.Name)] = std::move(s); });
  }
  // Workspace styles gather apart from byName so that the check below sees just built-in and user
  // names. A later workspace file can then still replace an earlier one, which it could not if the
  // earlier one were already in byName.
  std::map<std::string, OutputStyle> added;
  for (const std::string& dir : dirs.Workspace) {
    scan(dir, [&](OutputStyle s) {
      std::string key = text::ToLower(s.Name);
      if (byName.contains(key)) return;
      s.KeepCoding = true;
      added[key] = std::move(s);
    });
  }
  // No key is in both maps, since clashing names were turned away above, so merge moves every
  // entry over.
  byName.merge(added);
  std::vector<OutputStyle> out;
  for (auto& [_, s] : byName) out.push_back(std::move(s));
  // The map is ordered by lower-cased key, whereas this compares the names as written: "Zed" comes
  // before "concise" because capitals sort first in ASCII.
  std::stable_sort(out.begin(), out.end(), [](const OutputStyle& a, const OutputStyle& b) { return a.Name < b.Name; });
  return out;
}

std::optional<OutputStyle> Resolve(std::string_view name, const Folders& dirs) {
  const std::string want = text::ToLower(text::TrimSpace(name));
  if (want.empty() || want == "default") return std::nullopt;
  for (OutputStyle& s : List(dirs)) {
    if (text::ToLower(s.Name) == want) return std::move(s);
  }
  return std::nullopt;
}

std::string Apply(std::string_view base, const OutputStyle& style) {
  if (text::TrimSpace(style.Body).empty()) return std::string(base);
  // A blank base is dropped, so the prompt does not begin with empty lines.
  if (!style.KeepCoding || text::TrimSpace(base).empty()) return style.Body;
  return std::string(base) + "\n\n" + style.Body;
}

}  // namespace qm::outputstyle
