// Going back: the snapshots of earlier revisions, restoring one as a new
// revision, recovering an archived fact, and the upgrade of fact files
// written before ids and revisions existed.
#include <algorithm>
#include <filesystem>
#include <set>

#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "frontmatter/frontmatter.h"
#include "memory/fact.h"
#include "memory/store_internal.h"
#include "text/printf.h"
#include "text/strconv.h"
#include "text/strings.h"

namespace qm::memory {
namespace fs = std::filesystem;
namespace {

// Regular files ending in ".md" of a folder, links left out; none when it is missing or a link.
std::vector<fs::path> regularMarkdown(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The iterator would follow a linked folder into files outside the store.
  if (fs::is_symlink(dir, ec)) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_regular_file follows links, so a link to a file passes it and needs the second test.
    if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
    if (it->path().filename().string().ends_with(".md")) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fact that moved between scopes leaves its snapshots in the folder it left, so both folders are
// read. When both hold the same revision number, the first one read wins, which is the global
// folder's.
std::vector<Memory> revisionsOf(const Store& store, const std::string& id) {
  std::vector<Memory> out;
  std::set<int64_t> seen;
  for (const std::string& dir : readingOrder(store)) {
    // The id becomes a folder name below, so one that is empty, holds a separator or is a dot name
    // yields no snapshots.
    if (id.empty() || id.find_first_of("/\\") != std::string::npos || id == "." || id == "..") break;
    for (const fs::path& p : regularMarkdown(fs::path(dir) / ".revisions" / id)) {
      auto m = LoadFact(p.string());
      // The id inside the file decides, and it is tested before the insert so that a stray file
      // cannot claim a revision number.
      if (!m || m->ID != id || !seen.insert(m->Revision).second) continue;
      if (m->Scope.empty()) m->Scope = folderScope(store, dir);
      out.push_back(std::move(*m));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) { return a.Revision > b.Revision; });
  return out;
}

struct archived {
  std::string folder;
  std::string path;
  Memory fact;
};

// Compares want, which must come from cleanAbs, with the path of each archive entry instead of
// opening it, so only a file lying directly in one of the store's .archive folders can be found.
std::optional<archived> findArchivedByPath(const Store& store, const std::string& want) {
  for (const std::string& dir : readingOrder(store)) {
    if (text::TrimSpace(dir).empty()) continue;
    const fs::path archive = fs::path(dir) / ".archive";
    std::error_code ec;
    const auto st = fs::symlink_status(archive, ec);
    if (ec || !fs::is_directory(st)) continue;
    for (fs::directory_iterator it(archive, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.ends_with(".md")) continue;
      auto joined = safeJoin(dir, ".archive/" + name);
      if (!joined || cleanAbs(*joined) != want) continue;
      std::error_code sec;
      const auto fst = fs::symlink_status(it->path(), sec);
      // The path has matched, so no other entry can: a link or an unreadable fact ends the search.
      if (sec || !fs::is_regular_file(fst)) return std::nullopt;
      auto m = LoadFact(*joined);
      if (!m) return std::nullopt;
      if (m->Scope.empty()) m->Scope = folderScope(store, dir);
      m->Name = Slug(m->Name);
      return archived{dir, *joined, std::move(*m)};
    }
  }
  return std::nullopt;
}

// Reads the archives and the id's snapshots but not the active files; 0 when the id is in neither.
// Archive files are opened one by one because the id is matched inside them, not in their names.
int64_t maxKnownRevision(const Store& store, const std::string& id) {
  int64_t best = 0;
  for (const std::string& dir : readingOrder(store)) {
    std::vector<fs::path> files = regularMarkdown(fs::path(dir) / ".archive");
    if (!id.empty() && id.find_first_of("/\\") == std::string::npos && id != "." && id != "..") {
      for (fs::path& p : regularMarkdown(fs::path(dir) / ".revisions" / id)) files.push_back(std::move(p));
    }
    for (const fs::path& p : files) {
      auto m = LoadFact(p.string());
      if (m && m->ID == id) best = std::max(best, m->Revision);
    }
  }
  return best;
}

// Both fields must hold: an id with revision "0", "x" or none still counts as not migrated.
bool alreadyMigrated(const std::map<std::string, std::string>& f) {
  auto id = f.find("id");
  auto rev = f.find("revision");
  if (id == f.end() || text::TrimSpace(id->second).empty() || rev == f.end()) return false;
  auto n = text::ParseInt(text::TrimSpace(rev->second), 10, 64);
  return n && *n >= 1;
}

}  // namespace

std::vector<Memory> Revisions(const Store& store, std::string_view ref) {
  auto found = FindActive(store, ref);
  if (!found) return {};
  return revisionsOf(store, found->Fact.ID);
}

Result<SaveResult> Restore(const Store& store, std::string_view ref, int64_t revision) {
  auto found = FindActive(store, ref);
  if (!found) return Fail(Error::New(text::Sprintf("memory %q not found", ref)));
  if (revision == found->Fact.Revision) {
    SaveResult same;
    same.Path = found->Path;
    same.Fact = found->Fact;
    return same;
  }
  std::optional<Memory> snap;
  for (Memory& m : revisionsOf(store, found->Fact.ID)) {
    if (m.Revision == revision) {
      snap = std::move(m);
      break;
    }
  }
  if (!snap) return Fail(Error::New(text::Sprintf("memory %q revision %d not found", found->Fact.ID, revision)));
  Memory m = std::move(*snap);
  m.ID = found->Fact.ID;
  // No lock is held here, because SaveWithOptions takes it and one thread cannot take its mutex
  // twice. The expected revision covers the gap: the save fails if someone wrote in between.
  // Restoring revision 2 of a fact at 5 snapshots 5 and writes 6.
  SaveOptions opts;
  opts.ExpectedRevision = found->Fact.Revision;
  opts.RequireExpectedRevision = true;
  return SaveWithOptions(store, std::move(m), opts);
}

// The checks come first, then snapshot, new file and index, and last the removal from the archive,
// so a failure on the way leaves the archived file in place.
Result<SaveResult> RestoreArchived(const Store& store, std::string_view archive_path) {
  QM_ASSIGN_OR_RETURN(writeLock lock, writeLock::Take(store, false));
  const std::string want = cleanAbs(text::Trimmed(archive_path));
  auto entry = findArchivedByPath(store, want);
  if (!entry) return Fail(Error::New("archived memory not found"));
  Memory m = entry->fact;
  // FindActive also matches by name, so the id is compared again.
  if (auto active = FindActive(store, m.ID); active && active->Fact.ID == m.ID)
    return Fail(Error::New(text::Sprintf("memory id %q is already active as %q", m.ID, active->Fact.Name)));
  Reference byName;
  byName.Raw = m.Name;
  byName.Name = m.Name;
  for (const std::string& dir : readingOrder(store)) {
    if (auto holder = findInDir(store, dir, byName))
      return Fail(Error::New(text::Sprintf("memory name %q is already active as id %q", m.Name, holder->Fact.ID)));
  }
  // Keeps the archived revision in the history under its own number before m gets a new one.
  QM_TRY(snapshotInDir(entry->folder, entry->path, m));
  m.Scope = folderScope(store, entry->folder);
  // Snapshot files are named by revision, so a number used twice would overwrite history. A fact
  // archived at 3 with a snapshot 5 known comes back as 6.
  m.Revision = std::max(maxKnownRevision(store, m.ID), m.Revision) + 1;
  const Time now = std::chrono::time_point_cast<Duration>(DefaultClock().Now());
  if (text::IsZeroTime(m.CreatedAt)) m.CreatedAt = now;
  m.UpdatedAt = now;
  QM_ASSIGN_OR_RETURN(std::string target, safeJoin(entry->folder, m.Name + ".md"));
  if (auto w = writeMemoryCreate(target, Render(m.Name, m)); !w) {
    std::error_code ec;
    // The name check above goes by the name inside each file, so a file with another inner name
    // may still sit at the target. symlink_status also sees a link that leads nowhere.
    if (fs::exists(fs::symlink_status(target, ec)))
      return Fail(Error::New(text::Sprintf("memory name %q is already active", m.Name)));
    return Fail(w.error());
  }
  SaveResult out;
  out.Path = target;
  out.Fact = m;
  if (auto r = reindexIn(entry->folder, m.Name, m); !r) return Fail(Error::Typed(out, r.error().Message(), r.error()));
  auto removed = fileutil::osfile::Remove(entry->path);
  if (!removed && !fileutil::osfile::IsNotExist(removed.error()))
    return Fail(Error::Typed(out, removed.error().Message(), removed.error()));
  return out;
}

// Files already carrying both fields are skipped, so a run that stopped halfway can be repeated.
// The id and revision written are those LoadFact returned; nothing here assigns them.
Result<MigrationReport> MigrateV2(const Store& store) {
  MigrationReport report;
  QM_ASSIGN_OR_RETURN(writeLock lock, writeLock::Take(store, false));
  for (const std::string& dir : readingOrder(store)) {
    if (text::TrimSpace(dir).empty()) continue;
    auto st = fileutil::osfile::Stat(dir);
    if (!st) {
      // A folder that was never created holds nothing to migrate; another Stat error carries the
      // count so far.
      if (fileutil::osfile::IsNotExist(st.error())) continue;
      return Fail(Error::Typed(report, st.error().Message(), st.error()));
    }
    if (!st->is_dir) return Fail(Error::New(text::Sprintf("memory store path %q is not a directory", dir)));
    for (const std::string& name : factFiles(dir)) {
      const std::string p = (fs::path(dir) / name).string();
      QM_ASSIGN_OR_RETURN(std::string raw, fileutil::osfile::ReadFile(p));
      if (alreadyMigrated(frontmatter::Split(fileutil::encoding::DecodeToUTF8(raw)).fields)) continue;
      auto m = LoadFact(p);
      if (!m) continue;
      m->Name = Slug(m->Name);
      if (m->Scope.empty()) m->Scope = folderScope(store, dir);
      // The file keeps its name; the name inside it becomes its slug.
      QM_TRY(writeMemoryAtomic(p, Render(m->Name, *m)));
      QM_TRY(reindexIn(dir, m->Name, *m));
      ++report.Migrated;
    }
  }
  return report;
}

}  // namespace qm::memory
