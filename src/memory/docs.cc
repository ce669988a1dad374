// The small write paths into instruction files: a quick note appended under
// "## Notes", and the replacement of a file the memory set recognises.
#include <filesystem>

#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "fileutil/paths.h"
#include "instruction/document.h"
#include "memory/fact.h"
#include "memory/memory.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// An instruction file past this is not read back for a quick note.
constexpr int64_t kMaxDocBytes = 8 << 20;

// Both sides of a path comparison go through here, so two spellings of one path can compare equal.
// If Abs fails, the path is only cleaned up as text and may stay relative.
std::string absOf(std::string_view p) {
  auto abs = fileutil::Abs(p);
  return abs ? *abs : fs::path(p).lexically_normal().string();
}

// The order of names is their priority. The link itself is looked at, not its target, so a
// dangling symlink counts as existing and is then refused on writing instead of being passed over
// for a later name.
std::string firstExisting(const std::string& dir, const std::vector<std::string>& names, std::string_view fallback) {
  for (const std::string& n : names) {
    std::error_code ec;
    const fs::path p = fs::path(dir) / n;
    if (fs::exists(fs::symlink_status(p, ec))) return p.string();
  }
  return (fs::path(dir) / fallback).string();
}

Result<> ensureDestinationNotSymlink(const std::string& p) {
  auto st = fileutil::osfile::Lstat(p);
  if (!st) {
    // A missing file is fine, because the write will create it. Other errors stop the write, since
    // the kind of entry is unknown.
    if (fileutil::osfile::IsNotExist(st.error())) return {};
    return Fail(st.error());
  }
  if (st->is_symlink) return Fail(Error::New(text::Sprintf("refusing to write %q through a symlink", p)));
  return {};
}

// The link check comes first so that a refused path leaves no new folders behind, and is repeated
// because the path may have changed while they were made.
Result<> writeDocBytes(const std::string& p, std::string_view data) {
  QM_TRY(ensureDestinationNotSymlink(p));
  const fs::path parent = fs::path(p).parent_path();
  if (!parent.empty()) QM_TRY(fileutil::osfile::MkdirAll(parent, 0755));
  QM_TRY(ensureDestinationNotSymlink(p));
  return fileutil::AtomicWriteFile(p, data, 0644);
}

std::string trimTrailingNewlines(std::string_view s) {
  while (s.ends_with("\n")) s.remove_suffix(1);
  return std::string(s);
}

// Adds line at the end of the heading's section, which ends at the next line starting with "#",
// whatever its level. With "- b", the text "## Notes\n\n- a\n\n## Next" becomes "## Notes\n\n-
// a\n- b\n\n## Next": end first stops at index 4, then steps back over the blank line to 3.
std::string insertUnderHeading(std::string_view text_in, std::string_view heading, std::string_view line) {
  std::vector<std::string> lines;
  for (std::string_view l : text::Split(text_in, "\n")) lines.emplace_back(l);
  size_t at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text::TrimSpace(lines[i]) == heading) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) return trimTrailingNewlines(text_in) + "\n\n" + std::string(line) + "\n";
  size_t end = at + 1;
  while (end < lines.size() && !text::TrimSpace(lines[end]).starts_with("#")) ++end;
  while (end > at + 1 && text::TrimSpace(lines[end - 1]).empty()) --end;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(end), std::string(line));
  return text::Join(lines, "\n");
}

}  // namespace

std::string Set::DocPath(std::string_view scope) const {
  // An empty result means there is no user folder. A scope other than "user" and "local" is
  // treated as the project.
  if (scope == "user") {
    if (UserDir.empty()) return "";
    return firstExisting(UserDir, instruction::ProjectNames(), "AGENTS.md");
  }
  if (scope == "local") return firstExisting(CWD, instruction::LocalNames(), "AGENTS.local.md");
  return firstExisting(CWD, instruction::ProjectNames(), "AGENTS.md");
}

Result<std::string> Set::WriteDoc(std::string_view path, std::string_view content) const {
  if (text::TrimSpace(path).empty()) return Fail(Error::New("no path given"));
  const std::string want = absOf(path);
  bool known = false;
  for (std::string_view scope : {"user", "project", "local"}) {
    if (std::string p = DocPath(scope); !p.empty() && absOf(p) == want) known = true;
  }
  // Documents already in the set are accepted even where DocPath would pick another file.
  for (const instruction::Document& d : Docs) {
    if (absOf(d.Path) == want) known = true;
  }
  if (!known) return Fail(Error::New(text::Sprintf("refusing to write %q: not a recognized memory file", path)));
  QM_TRY(writeDocBytes(std::string(path), trimTrailingNewlines(content) + "\n"));
  return std::string(path);
}

Result<> AppendDoc(std::string_view path_in, std::string_view note_in) {
  // On one line the note stays a single list item and cannot start a heading of its own.
  const std::string note = OneLine(note_in);
  if (note.empty()) return {};
  const std::string p(path_in);
  QM_TRY(ensureDestinationNotSymlink(p));
  if (const fs::path parent = fs::path(p).parent_path(); !parent.empty())
    QM_TRY(fileutil::osfile::MkdirAll(parent, 0755));
  QM_TRY(ensureDestinationNotSymlink(p));
  auto raw = fileutil::osfile::ReadFileLimited(p, kMaxDocBytes);
  // A file that is there but cannot be read would be replaced by the note alone.
  if (!raw && !fileutil::osfile::IsNotExist(raw.error())) return Fail(raw.error());
  const std::string existing = raw ? fileutil::encoding::DecodeToUTF8(*raw) : std::string();
  const std::string bullet = "- " + note;
  std::string out;
  // A file holding nothing but blanks is treated like a missing one and gets the full skeleton.
  if (text::TrimSpace(existing).empty()) {
    out = "# Project memory\n\n## Notes\n\n" + bullet + "\n";
  } else if (existing.find("## Notes") == std::string::npos) {
    out = trimTrailingNewlines(existing) + "\n\n## Notes\n\n" + bullet + "\n";
  } else {
    out = insertUnderHeading(existing, "## Notes", bullet);
  }
  return writeDocBytes(p, out);
}

}  // namespace qm::memory
