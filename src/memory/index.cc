// The two index texts of the fact store (each folder's "MEMORY.md" and the
// background index every session carries) and the archive: forgetting moves
// a fact into its folder's ".archive", where it stays listed for recovery.
#include <re2/re2.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "memory/fact.h"
#include "memory/store_internal.h"
#include "platform/confined_root.h"
#include "platform/oserror.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kIndexFile = "MEMORY.md";
// A folder index larger than this is read as empty (and rewritten whole).
constexpr int64_t kMaxIndexBytes = 4 << 20;

const RE2& indexLinePattern() {
  static const RE2 re(R"(^\s*-\s\[.+?\]\(([^)]+)\.md\)\s*—\s.*$)");
  return re;
}

// The blanks of RE2's \s, which does not include the vertical tab. The hand-written match depends
// on this being the same set.
bool reSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::optional<std::string> indexKey(std::string_view line) { return indexLineKey(line); }

// The folder index as text; unchanged is true when its bytes on disk are
// that text exactly (so writing the same text again would change nothing).
struct indexText {
  std::string text;
  bool exact = false;
};

indexText readIndexText(const std::string& folder) {
  auto raw = fileutil::osfile::ReadFileLimited((fs::path(folder) / kIndexFile).string(), kMaxIndexBytes);
  if (!raw) return {};
  indexText out{fileutil::encoding::DecodeToUTF8(*raw), false};
  // False when decoding changed the bytes. flushIndexText then writes the file again as UTF-8 even
  // if no line differs.
  out.exact = out.text == *raw;
  return out;
}

std::string readIndex(const std::string& folder) { return readIndexText(folder).text; }

std::string chompCR(std::string_view line) {
  if (line.ends_with("\r")) line.remove_suffix(1);
  return std::string(line);
}

bool isErrno(const Error& e, int code) {
  const auto* os = As<platform::OSError>(e);
  return os && os->code == code;
}

// ENOTDIR counts too: when a parent in the path is a plain file, nothing can exist below it.
bool notExist(const Error& e) { return isErrno(e, ENOENT) || isErrno(e, ENOTDIR); }

// Gives a UTC stamp and the name, such as "20240305-070809.045-build". The stamp is fixed at 19
// characters, and archiveTimeFromName relies on the "-" at index 19, so the two must change
// together.
std::string archiveStem(Time t, std::string_view name) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t days = ms / 86400000, rem = ms % 86400000;
  // Division rounds towards zero, so times before 1970 need a borrowed day: -1 ms gives rem
  // 86399999 and day -1, the last millisecond of 1969.
  if (rem < 0) rem += 86400000, --days;
  int64_t y = 0;
  int mo = 0, d = 0;
  text::CivilFromDays(days, y, mo, d);
  return text::Sprintf("%04d%02d%02d-%02d%02d%02d.%03d-%s", y, mo, d, rem / 3600000, rem / 60000 % 60,
                       rem / 1000 % 60, rem % 1000, name);
}

// ".archive/<stem>.md", or "<stem>-1.md", "-2"… when taken.
Result<std::string> archivePath(const platform::ConfinedRoot& root, std::string_view name, Time t) {
  const std::string stem = ".archive/" + archiveStem(t, name);
  // Taken names are skipped so that an earlier archived copy is not replaced. An error other than
  // absence ends the search, since it would not show whether the name is free.
  for (int i = 0;; ++i) {
    const std::string candidate = i == 0 ? stem + ".md" : text::Sprintf("%s-%d.md", stem, i);
    auto st = root.Lstat(candidate);
    if (!st && notExist(st.error())) return candidate;
    if (!st) return Fail(st.error());
  }
}

// rel "." is the fact folder itself, changed by its own path.
void repairOwnerWrite(const platform::ConfinedRoot& root, const std::string& folder, std::string_view rel,
                      bool is_folder) {
  // A folder also needs the execute bit to be entered. The bits are added to the present mode, so
  // other permissions stay. Failures are ignored, because the second rename shows whether the
  // repair helped.
  const unsigned add = is_folder ? 0700 : 0600;
  if (rel == ".") {
    // Lstat does not follow a link, so the mode is changed only when the path itself is a folder.
    if (auto st = fileutil::osfile::Lstat(folder); st && st->is_dir)
      (void)fileutil::osfile::Chmod(folder, (static_cast<unsigned>(st->mode) & 0777) | add);
    return;
  }
  auto st = root.Lstat(rel);
  if (!st) return;
  (void)root.Chmod(rel, (st->mode & 0777) | add);
}

Result<> renameMemoryFile(const platform::ConfinedRoot& root, const std::string& folder, std::string_view from,
                          std::string_view to) {
  auto r = root.Rename(from, to);
  // A file that is already gone counts as moved, so forgetting it twice is no error.
  if (r || notExist(r.error())) return {};
  if (!isErrno(r.error(), EACCES) && !isErrno(r.error(), EPERM)) return r;
  // The parent of "build.md" is "." and that of ".archive/x.md" is ".archive".
  auto parent = [](std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string(".") : std::string(p.substr(0, slash));
  };
  // A rename changes both folders, so write permission is restored on each as well as on the file.
  // This happens only after a permission error, and the rename is retried once.
  repairOwnerWrite(root, folder, from, false);
  repairOwnerWrite(root, folder, parent(from), true);
  repairOwnerWrite(root, folder, parent(to), true);
  r = root.Rename(from, to);
  if (r || notExist(r.error())) return {};
  return r;
}

// The time an archive file name starts with, else its modification time.
Time archiveTimeFromName(const std::string& name, const fs::path& p) {
  if (name.size() >= 20 && name[19] == '-') {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    // All seven numbers must be read and lie in range, otherwise the name is not taken for a
    // stamp. A second of 60 is let through for leap seconds.
    if (std::sscanf(name.c_str(), "%4d%2d%2d-%2d%2d%2d.%3d", &y, &mo, &d, &h, &mi, &s, &ms) == 7 && mo >= 1 &&
        mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s < 61) {
      return Time(std::chrono::duration_cast<Duration>(std::chrono::hours(24) * text::DaysFromCivil(y, mo, d) +
                                                       std::chrono::hours(h) + std::chrono::minutes(mi) +
                                                       std::chrono::seconds(s) + std::chrono::milliseconds(ms)));
    }
  }
  auto st = fileutil::osfile::Stat(p);
  return st ? st->mod_time : text::kZeroTime;
}

}  // namespace

// A folder index has a line per fact, and every save reads it whole: the
// match is done by hand, as the pattern below would (the tests hold the two
// side by side).
std::optional<std::string> indexLineKey(std::string_view line) {
  // Returns the file stem between "](" and ".md)": "- [Build](build.md) — [project/project] Steps"
  // gives "build". Anything else gives nothing, and the index code then treats the line as free
  // text.
  size_t i = 0;
  while (i < line.size() && reSpace(line[i])) ++i;
  if (i + 3 > line.size() || line[i] != '-' || !reSpace(line[i + 1]) || line[i + 2] != '[') return std::nullopt;
  // The search for "](" begins one byte after this, because the title must have at least one
  // character.
  const size_t open = i + 3;
  // The title is lazy: each later "](" is tried in turn.
  for (size_t at = line.find("](", open + 1); at != std::string_view::npos; at = line.find("](", at + 1)) {
    if (line.find('\n', open) < at) return std::nullopt;  // "." stops at a line feed
    const size_t from = at + 2;
    // The key cannot contain ")", so the first one after the link opens decides this attempt.
    const size_t close = line.find(')', from);
    if (close == std::string_view::npos) continue;
    // Four bytes are the least that fit: one for the stem and three for ".md".
    if (close - from < 4 || line.substr(close - 3, 3) != ".md") continue;
    size_t j = close + 1;
    while (j < line.size() && reSpace(line[j])) ++j;
    // The dash takes three bytes in UTF-8, so the blank that must follow it is at j + 3.
    if (line.substr(j, 3) != "\u2014" || j + 3 >= line.size() || !reSpace(line[j + 3])) continue;
    // Starts after that blank, which may itself be a line feed; the text behind it may not hold
    // one.
    if (line.find('\n', j + 4) != std::string_view::npos) continue;
    return std::string(line.substr(from, close - 3 - from));
  }
  return std::nullopt;
}

// Must give the same answer as indexLineKey for every line, so a change to the accepted form
// belongs in both.
std::optional<std::string> indexLineKeyByPattern(std::string_view line) {
  std::string key;
  if (!RE2::FullMatch(line, indexLinePattern(), &key)) return std::nullopt;
  return key;
}

// ---- The folder index file ----

std::string renderIndexLine(std::string_view name, const Memory& m) {
  // The result must be a line indexLineKey accepts, or later updates would not find it again. A
  // global feedback fact without an activation gives "- [Build steps](build-steps.md) —
  // [global/feedback pinned] Run tests first". The title and description are put on one line so
  // that a fact cannot spread over several.
  return text::Sprintf("- [%s](%s.md) — [%s/%s%s] %s", DisplayTitle(m), name, NormalizeFactScope(m.Scope),
                       NormalizeType(m.Type), ResolveActivation(m) == "pinned" ? " pinned" : "",
                       OneLine(m.Description));
}

namespace {

std::map<std::string, std::string> indexLinesExcept(const std::string& content, std::string_view name) {
  std::map<std::string, std::string> out;
  for (std::string_view raw : text::Split(content, "\n")) {
    std::string line = chompCR(raw);
    auto key = indexKey(line);
    // If a key occurs twice, its last line wins.
    if (key && *key != name) out[*key] = std::move(line);
  }
  return out;
}

Result<> flushIndexText(const std::string& folder, const indexText& old,
                        const std::map<std::string, std::string>& lines);

}  // namespace

std::map<std::string, std::string> indexLinesExceptIn(const std::string& folder, std::string_view name) {
  return indexLinesExcept(readIndex(folder), name);
}

// A folder index that cannot be read counts as not containing the name.
bool indexContainsIn(const std::string& folder, std::string_view name) {
  auto raw = fileutil::osfile::ReadFileLimited((fs::path(folder) / kIndexFile).string(), kMaxIndexBytes);
  if (!raw) return false;
  const std::string content = fileutil::encoding::DecodeToUTF8(*raw);
  for (std::string_view line : text::Split(content, "\n")) {
    if (auto key = indexKey(chompCR(line)); key && *key == name) return true;
  }
  return false;
}

Result<> flushIndexIn(const std::string& folder, const std::map<std::string, std::string>& lines) {
  return flushIndexText(folder, readIndexText(folder), lines);
}

namespace {

// Merges lines into the old text. Free text keeps its place, a known fact line is replaced where
// it stands, a line whose key is missing from the map is removed, and new keys go to the end in
// byte order. Hand-written headings and remarks in the index therefore survive an update.
Result<> flushIndexText(const std::string& folder, const indexText& old,
                        const std::map<std::string, std::string>& lines) {
  std::string out;
  bool content = false;
  std::set<std::string> written;
  for (std::string_view raw : text::Split(old.text, "\n")) {
    // Lines are written back with a plain line feed, so an index with CRLF endings is converted
    // and counts as changed.
    const std::string line = chompCR(raw);
    if (auto key = indexKey(line)) {
      auto it = lines.find(*key);
      if (it == lines.end()) continue;
      out += it->second + "\n";
      written.insert(*key);
      content = true;
      continue;
    }
    out += line + "\n";
    if (!text::TrimSpace(line).empty()) content = true;
  }
  std::vector<std::string> add;
  for (const auto& [key, line] : lines)
    if (!written.contains(key)) add.push_back(key);  // the map keeps byte order
  // The heading is written only when nothing but blank lines was kept, so a heading already there
  // is not doubled.
  if (!content && !add.empty()) out = "# Memory\n\n";
  for (const std::string& key : add) out += lines.at(key) + "\n";
  while (out.ends_with("\n")) out.pop_back();
  if (!out.empty()) out += "\n";
  // An update that leaves every line as it was (a new body under the same
  // title and description) has nothing to write.
  if (old.exact && out == old.text && !out.empty()) return {};
  return writeMemoryAtomic((fs::path(folder) / kIndexFile).string(), out);
}

}  // namespace

// One read of the folder index serves both the lines kept and the rewrite.
Result<> reindexIn(const std::string& folder, std::string_view name, const Memory& m) {
  const indexText old = readIndexText(folder);
  // The old line of name is left out of the map and then set anew. Its key is still in the old
  // text, so flushIndexText puts the new line in the same position.
  auto lines = indexLinesExcept(old.text, name);
  lines[std::string(name)] = renderIndexLine(name, m);
  return flushIndexText(folder, old, lines);
}

Result<> dropIndexLineIn(const std::string& folder, std::string_view name) {
  const indexText old = readIndexText(folder);
  return flushIndexText(folder, old, indexLinesExcept(old.text, name));
}

// ---- Archive ----

Result<std::string> archiveInDir(const std::string& folder, const std::string& name) {
  // An empty path means there was nothing to archive: no folder, no name or no such file. Callers
  // tell this apart from an error.
  if (folder.empty() || name.empty()) return std::string();
  auto opened = platform::ConfinedRoot::OpenStrict(folder);
  if (!opened) {
    if (notExist(opened.error())) return std::string();
    return Fail(opened.error());
  }
  const platform::ConfinedRoot& root = **opened;
  const std::string from = name + ".md";
  // Looked up before ".archive" is made, so a miss does not leave an empty archive folder.
  auto st = root.Lstat(from);
  if (!st) {
    if (notExist(st.error())) return std::string();
    return Fail(st.error());
  }
  QM_TRY(root.MkdirAll(".archive", 0755));
  QM_ASSIGN_OR_RETURN(std::string to, archivePath(root, name, DefaultClock().Now()));
  QM_TRY(renameMemoryFile(root, folder, from, to));
  return safeJoin(folder, to);
}

Result<std::string> archiveMemoryInDir(const std::string& folder, const std::string& name) {
  // The file moves first. If that fails, the index line stays and still points at a fact that is
  // in place.
  QM_ASSIGN_OR_RETURN(std::string archived, archiveInDir(folder, name));
  // The index is also cleaned when the file was already gone but its line remained. A folder with
  // neither is not rewritten.
  if (!archived.empty() || indexContainsIn(folder, name)) QM_TRY(dropIndexLineIn(folder, name));
  return archived;
}

Result<std::string> Archive(const Store& store, std::string_view ref_text) {
  if (!store.Available()) return Fail(Error::New(std::string(kUnavailable)));
  // Held until return, so the lookup, the moves and the index updates happen under one write lock.
  QM_ASSIGN_OR_RETURN(writeLock lock, writeLock::Take(store, false));
  const Reference ref = ParseReference(ref_text);
  std::string name;
  std::string last;
  if (auto f = FindActive(store, ref_text)) {
    // The file that was found, under its own stem: a header name that differs
    // from the file name must not leave the fact in place.
    const std::string folder = fs::path(f->Path).parent_path().string();
    const std::string stem = fs::path(f->Path).stem().string();
    QM_ASSIGN_OR_RETURN(last, archiveMemoryInDir(folder, stem));
    // An id or a scoped reference means one fact, so the work ends here. A bare name goes on to
    // the loop below and is archived in each folder that has it.
    if (ref.Raw == f->Fact.ID || ref.Scoped) return last;
    name = Slug(f->Fact.Name);
  } else if (ref.Scoped) {
    if (ref.Name.empty()) return Fail(Error::New("memory needs a name"));
    return archiveMemoryInDir(dirForScope(store, ref.Scope), ref.Name);
  } else {
    name = ref.Name;
  }
  if (name.empty()) return Fail(Error::New("memory needs a name"));
  // The folder handled above no longer has the file if the stem was the same. The path returned is
  // that of the last fact moved, and it is empty, without an error, when none was found.
  for (const std::string& dir : readingOrder(store)) {
    QM_ASSIGN_OR_RETURN(std::string p, archiveMemoryInDir(dir, name));
    if (!p.empty()) last = p;
  }
  return last;
}

std::vector<ArchivedMemory> ListArchived(const Store& store) {
  std::vector<ArchivedMemory> out;
  for (const std::string& dir : readingOrder(store)) {
    const fs::path archive = fs::path(dir) / ".archive";
    std::error_code ec;
    // A linked archive is passed over, so that files from elsewhere are not listed.
    if (fs::is_symlink(archive, ec)) continue;
    const std::string scope = folderScope(store, dir);
    // A missing archive sets ec, so the loop does not start and the next folder follows.
    for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // is_regular_file follows links, so links have to be ruled out separately.
      if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".md")) continue;
      auto m = LoadFact(it->path().string());
      if (!m) continue;
      // parseFact leaves the scope empty when the header has none; the folder supplies it.
      if (m->Scope.empty()) m->Scope = scope;
      out.push_back(ArchivedMemory{std::move(*m), cleanAbs(it->path().string()), archiveTimeFromName(name, it->path())});
    }
  }
  // Newest first, with name and then path settling equal times so that the order is repeatable.
  std::stable_sort(out.begin(), out.end(), [](const ArchivedMemory& a, const ArchivedMemory& b) {
    if (a.ArchivedAt != b.ArchivedAt) return a.ArchivedAt > b.ArchivedAt;
    return std::tie(a.Fact.Name, a.Path) < std::tie(b.Fact.Name, b.Path);
  });
  return out;
}

// ---- The background index ----

std::string IndexAt(const std::vector<Memory>& all, Time now) {
  // Expired facts go before overrides are looked for, so an expired project fact cannot mark a
  // global one as overridden.
  std::vector<Memory> facts;
  for (const Memory& m : all)
    if (Freshness(now, m) != "expired") facts.push_back(m);
  std::map<std::string, std::string> overriddenBy;
  // emplace keeps the first entry for an id, so later overrides of the same global fact are not
  // named.
  for (const Override& o : FindOverrides(facts)) overriddenBy.emplace(o.Global.ID, ProviderReference(o.Project));
  std::stable_sort(facts.begin(), facts.end(), [](const Memory& a, const Memory& b) {
    if (a.Name != b.Name) return a.Name < b.Name;
    // Under the same name the project fact comes before the global one.
    return NormalizeFactScope(a.Scope) == "project" && NormalizeFactScope(b.Scope) != "project";
  });
  std::string out;
  std::set<std::string> written;
  for (const Memory& m : facts) {
    const std::string ref = ProviderReference(m);
    // Names with the same slug and scope share a reference, as "My Fact" and "my-fact" do. The
    // first in sorted order is listed and the rest are skipped, so a reference appears once.
    if (!written.insert(ref).second) continue;
    out += "- [" + DisplayTitle(m) + "](" + ref + ") — [" + NormalizeFactScope(m.Scope) + "/" +
           NormalizeType(m.Type) + (ResolveActivation(m) == "pinned" ? " pinned" : "") + "] " +
           OneLine(m.Description);
    if (NormalizeFactScope(m.Scope) == "global") {
      if (auto it = overriddenBy.find(m.ID); it != overriddenBy.end()) out += " (overridden by " + it->second + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace qm::memory
