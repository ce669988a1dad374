/*
 * Moves the data of one storage root to another folder and makes the user config name the new
 * place. PlanMove inspects and collects refusals without changing anything, ClaimMove takes the
 * lock that keeps a second move out, and Move does the work without locking for itself. Move
 * copies, compares digests, writes the marker, records the location and then clears the old
 * folder, in that order, so the source stays whole until its copy is verified and recorded. A
 * journal file carries the phase across runs, which lets a stopped move be taken up again.
 */
#include "storage/move.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/render/write.h"
#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "json/decode.h"
#include "json/encode.h"
#include "platform/host.h"
#include "platform/localzone.h"
#include "storage/storage.h"
#include "storage/survey.h"
#include "storage/targets_internal.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::storage {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

const Error ErrMoveInterrupted = Error::Sentinel("storage: move interrupted before commit");
// Stands for two cases in ClaimMove: the lock is held, or a different move stopped halfway and has
// to be finished first.
const Error ErrMoveRunning = Error::Sentinel("a move is already running");

namespace {

constexpr int64_t kMaxJournalBytes = 1 << 20;

Error errorf(std::string_view format, const auto&... args) { return text::GoErrorf(format, args...); }

// Joins the sentinel with the context's own error, so a caller sees that the move stopped and also
// why.
Error interrupted(const Context& ctx) { return Error::Join({ErrMoveInterrupted, ctx.Err()}); }

// Paths compare as this platform's folders do (by bytes here).
bool samePath(const std::string& a, const std::string& b) {
  // An empty path is the same as nothing, not even another empty one, so an unset folder does not
  // pass for a match.
  if (a.empty() || b.empty()) return false;
  const std::string x = cleanDirPath(a), y = cleanDirPath(b);
  return platform::PathsCaseInsensitive() ? text::ToLower(x) == text::ToLower(y) : x == y;
}

// Compares path parts, not text, and follows no links. "/a/b" in "/a" gives "b" and is inside;
// "/ab" gives "../ab" and is not, though it starts with the same letters. A folder counts as
// within itself, so PlanMove checks samePath first.
bool within(const std::string& inner, const std::string& outer) {
  if (inner.empty() || outer.empty()) return false;
  const fs::path rel = fs::path(cleanDirPath(inner)).lexically_relative(cleanDirPath(outer));
  const std::string r = rel.generic_string();
  if (rel.empty() || r == ".." || r.starts_with("../")) return false;
  return true;
}

void report(const Progress& p, std::string_view phase, int64_t handled, int64_t total, int64_t files,
            std::string_view detail = {}) {
  if (p) p(phase, handled, total, files, detail);
}

// The offset is the one in force at t, not now, so a time from before a clock change keeps its
// own.
std::string stamp(Time t) { return text::RFC3339WithOffset(t, platform::LocalZoneAt(t).offset_seconds); }

// Planning creates nothing: the folder, or the nearest one above it that
// exists, must be a folder this process may write in.
Error probeWritable(const std::string& dir) {
  const std::string at = nearestExisting(dir);
  if (at.empty()) return errorf("mkdir %s: no folder above it exists", dir);
  std::error_code ec;
  if (!fs::is_directory(at, ec)) return errorf("mkdir %s: %s is not a folder", dir, at);
  // Making an entry in a folder takes both write and search permission on it.
  if (::access(at.c_str(), W_OK | X_OK) != 0) {
    return errorf("%s: %s", at, std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

// Tells a half-filled target of this same move from a folder that holds something else. PlanMove
// asks it before it refuses an occupied target; without it a stopped move could not be taken up
// again.
bool resumes(const Plan& plan) {
  Journal j;
  return PendingMove(j) && j.Root == plan.Root && samePath(j.To, plan.To);
}

// Sets Updated in the caller's journal, then replaces the file as a whole, so that a stop in the
// middle of writing does not leave half a journal.
Error writeJournal(Journal& j) {
  const std::string path = journalPath();
  if (path.empty()) return Error::New("storage: nowhere to record the move");
  j.Updated = DefaultClock().Now();
  auto w = fileutil::AtomicWriteFile(path, encodeJournal(j) + "\n", 0600);
  return w ? Error() : w.error();
}

// A journal that is already gone, or has no place to be, counts as cleared.
Error clearJournal() {
  const std::string path = journalPath();
  if (path.empty()) return {};
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return errorf("remove %s: %s", path, ec.message());
  return {};
}

Result<std::string> fileDigest(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errorf("open %s: %s", path, std::error_code(errno, std::generic_category()).message()));
  hash::Sha256Hasher h;
  std::string buf(1 << 16, '\0');
  // The last read usually comes up short and ends the stream, yet its bytes still count, so gcount
  // decides what is hashed, not the stream's state.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.Update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  // The end of the file sets other flags than a read error; without this check a file read in part
  // would get a digest as if it were whole.
  if (in.bad()) return Fail(errorf("read %s: input/output error", path));
  return h.SumHex();
}

// The entries a move carries: the owned names present in From, or "" for a
// root that owns its whole folder.
std::vector<std::string> presentEntries(const Plan& plan) {
  // An empty list of owned names means that the root owns its whole folder, which the single entry
  // "" stands for from here on.
  std::vector<std::string> names = config::RootOwns(plan.Root);
  if (names.empty()) names.push_back("");
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::error_code ec;
    const fs::path p = n.empty() ? fs::path(plan.From) : fs::path(plan.From) / n;
    // Looks at the entry itself, so a link whose target is gone still counts as present.
    if (fs::exists(fs::symlink_status(p, ec))) out.push_back(n);
  }
  return out;
}

// A lease or lock belongs to the process holding it where it is: a copy
// would claim a session elsewhere for a holder that never took it there.
bool leaseOrLock(const std::string& name) { return name.ends_with(".lock") || name.ends_with(".lease.json"); }

// The live files of an open SQLite catalog change under the copy; the
// catalogs are projections, built again where they are missing.
bool liveCatalog(const std::string& name) {
  for (std::string_view end : {".sqlite", ".sqlite-wal", ".sqlite-shm", ".sqlite-journal"}) {
    if (name.ends_with(end)) return true;
  }
  return false;
}

// What a walk of one entry leaves out: the marker at the top of the folder,
// for a whole folder what belongs to other roots, and the files that stay
// with their holders (passOver).
struct walkRules {
  bool top = false;  // the entry is the whole folder
  bool catalogs = false;  // the root holds disposable SQLite catalogs
  std::vector<std::string> foreign;
  // Takes the path relative to the entry and compares it whole: a file with the marker's name
  // deeper down is ordinary data and is carried along.
  bool skip(const std::string& rel) const {
    if (!top) return false;
    if (rel == kMarkerName) return true;
    return std::find(foreign.begin(), foreign.end(), rel) != foreign.end();
  }
  // Goes by the file name alone, at whatever depth. Outside the cache root an SQLite file is real
  // data and is copied.
  bool passOver(const fs::path& file) const {
    const std::string name = file.filename().string();
    return leaseOrLock(name) || (catalogs && liveCatalog(name));
  }
};

// The copying, verifying and reclaiming walks each get their rules here, so they agree on what is
// left out. If they did not, verifying would look for copies that were not made.
walkRules rulesFor(const Plan& plan, const std::string& name) {
  walkRules r;
  r.top = name.empty();
  r.catalogs = plan.Root == "cache";
  if (r.top) r.foreign = foreignEntries(plan.Root, plan.From);
  return r;
}

// A passed-over file left in the old folder: a lock or lease goes once no
// one holds it, a catalog goes (it is built again in the new place).
bool reclaimPassedOver(const fs::path& file) {
  const std::string name = file.filename().string();
  std::error_code ec;
  if (name.ends_with(".lock")) {
    // Getting the lock shows that no one holds it, and it is kept until the file is gone. A lock
    // still held stays, and with it the folder.
    auto lock = filelock::TryAcquire(file.string());
    if (!lock) return false;
    fs::remove(file, ec);
    lock->Release();
    return !ec;
  }
  if (name.ends_with(".lease.json")) {
    // Drops the five characters of ".json" to find the lock beside the lease: "a.lease.json" is
    // guarded by "a.lease.lock".
    const std::string stem = file.string().substr(0, file.string().size() - std::string_view(".json").size());
    auto lock = filelock::TryAcquire(stem + ".lock");
    if (!lock) return false;
    fs::remove(file, ec);
    lock->Release();
    fs::remove(stem + ".lock", ec);
    return true;
  }
  fs::remove(file, ec);
  return !ec || ec == std::errc::no_such_file_or_directory;
}

// Writes to a temporary file and renames it into place, so the target name does not show a half
// copy. copyTree depends on this when it meets a file left by an earlier run.
Result<> copyFile(const fs::path& source, const fs::path& target, fs::perms perms) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return Fail(errorf("mkdir %s: %s", target.parent_path().string(), ec.message()));
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    return Fail(errorf("open %s: %s", source.string(), std::error_code(errno, std::generic_category()).message()));
  }
  // Made in the target's own folder, so that the replace at the end stays within one file system.
  auto tmp = osfile::CreateTemp(target.parent_path(), ".quillmot-move-", "");
  if (!tmp) return Fail(tmp.error());
  const std::string tmpPath = tmp->Path();
  auto fail = [&](Error e) -> Result<> {
    (void)tmp->Close();
    (void)osfile::Remove(tmpPath);
    return Fail(std::move(e));
  };
  std::string buf(1 << 16, '\0');
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) {
      if (auto w = tmp->WriteAll(std::string_view(buf.data(), static_cast<size_t>(in.gcount()))); !w) {
        return fail(w.error());
      }
    }
  }
  if (in.bad()) return fail(errorf("read %s: input/output error", source.string()));
  // The bytes have to reach the disk before the name does; otherwise a crash could leave the final
  // name on an empty or partial file.
  if (auto s = tmp->Sync(); !s) return fail(s.error());
  // Keeps the read, write and execute bits and drops setuid, setgid and sticky.
  if (auto c = tmp->Chmod(static_cast<unsigned>(perms) & 0777); !c) return fail(c.error());
  if (auto c = tmp->Close(); !c) return fail(c.error());
  if (auto r = fileutil::ReplaceFile(tmpPath, target); !r) {
    (void)osfile::Remove(tmpPath);
    return Fail(r.error());
  }
  return Ok();
}

struct copyState {
  const Context& ctx;
  const Progress& progress;
  // Total is the planned byte count. Base is what earlier entries handled, so progress runs on
  // from one entry to the next: with a base of 300, an entry 50 bytes in reports 350.
  int64_t total = 0;
  int64_t base = 0;
};

// The bytes this tree handled.
Result<int64_t> copyTree(copyState& st, const fs::path& source, const fs::path& target, const walkRules& rules) {
  int64_t handled = 0, files = 0;
  // Brings over one path, with rel as "" for the entry itself. Folders are made even when empty.
  // Files that passOver names are left out without being counted.
  auto one = [&](const fs::path& src, const std::string& rel) -> Result<> {
    std::error_code ec;
    const auto status = fs::symlink_status(src, ec);
    if (ec) return Fail(errorf("%s: %s", src.string(), ec.message()));
    const fs::path dst = rel.empty() ? target : target / rel;
    if (fs::is_directory(status)) {
      fs::create_directories(dst, ec);
      if (ec) return Fail(errorf("mkdir %s: %s", dst.string(), ec.message()));
      return Ok();
    }
    if (rules.passOver(src)) return Ok();
    const auto info = osfile::Stat(src);
    if (!info) return Fail(info.error());
    // A regular file of the same size is taken as copied by an earlier run, which makes resuming
    // cheap. Size proves nothing about content; verifyTree compares the digests later and removes
    // a copy that differs.
    if (auto have = osfile::Lstat(dst); have && have->is_regular && have->size == info->size) {
      handled += info->size;
      files += 1;
      return Ok();
    }
    // The source is opened through links, and the permissions are those of the linked file, so a
    // link to a file arrives as a regular file.
    QM_TRY(copyFile(src, dst, fs::status(src, ec).permissions()));
    handled += info->size;
    files += 1;
    report(st.progress, "copying", st.base + handled, st.total, files);
    return Ok();
  };
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) {
    QM_TRY(one(source, ""));
    return handled;
  }
  QM_TRY(one(source, ""));
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
    // Asked between entries, not within one: a large file being copied is finished before the move
    // stops.
    if (st.ctx.Done()) return Fail(interrupted(st.ctx));
    const std::string rel = it->path().lexically_relative(source).generic_string();
    if (rules.skip(rel)) {
      // Without this the walk would skip the folder's name but still go down into another root's
      // data.
      it.disable_recursion_pending();
      continue;
    }
    QM_TRY(one(it->path(), rel));
  }
  // A failed increment turns the iterator into the end one, so the loop stops as if it were
  // finished. This check keeps a partial walk from passing for a full one.
  if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
  return handled;
}

// Each source file's digest as verified against its copy, by path.
using verifiedDigests = std::map<std::string, std::string>;

// Reads both files afresh and, when they agree, keeps the source's digest under its full path.
// reclaimTree later deletes a file on the strength of that entry.
Result<> verifyFile(const fs::path& src, const fs::path& dst, const std::string& rel, verifiedDigests& verified) {
  QM_ASSIGN_OR_RETURN(std::string want, fileDigest(src.string()));
  auto got = fileDigest(dst.string());
  if (!got) return Fail(errorf("verify %s: %w", rel, got.error()));
  if (*got != want) {
    // A later move copies it again instead of keeping a wrong copy of the right size.
    std::error_code ec;
    fs::remove(dst, ec);
    return Fail(errorf("verify %s: the copy does not match the original", rel));
  }
  verified[src.string()] = std::move(want);
  return Ok();
}

// Walks the source, so files that are in the target alone go unnoticed. The label serves error
// messages: with label "a" and rel "b/c" they name "a/b/c".
Result<> verifyTree(const Context& ctx, const fs::path& source, const fs::path& target, const walkRules& rules,
                    const std::string& label, verifiedDigests& verified) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(source, ec))) {
    if (rules.passOver(source)) return Ok();
    return verifyFile(source, target, label, verified);
  }
  fs::recursive_directory_iterator it(source, ec), end;
  if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
    if (ctx.Done()) return Fail(interrupted(ctx));
    const std::string rel = it->path().lexically_relative(source).generic_string();
    if (rules.skip(rel)) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(it->symlink_status(ec))) continue;
    // These files were not copied, so there is nothing to compare them with.
    if (rules.passOver(it->path())) continue;
    const std::string shown = label.empty() ? rel : label + "/" + rel;
    QM_TRY(verifyFile(it->path(), target / rel, shown, verified));
  }
  if (ec) return Fail(errorf("%s: %s", source.string(), ec.message()));
  return Ok();
}

Error commitLocation(const std::string& root, const std::string& folder) {
  const std::string path = config::userConfigPath();
  if (text::Trimmed(path).empty()) return Error::New("no user config to record the location in");
  // Taken before the config is loaded and held until it is saved; an edit made by someone else in
  // between would be overwritten.
  const config::EditRelease release = config::LockUserConfigEdits();
  // Releases the edit lock on each way out, the early error returns included.
  struct releaser {
    const config::EditRelease& r;
    ~releaser() { r(); }
  } unlock{release};
  // Without the credentials file: nothing of it may end up in config.toml.
  config::Config cfg = config::loadForEdit(path, false);
  if (auto ok = cfg.SetStorageDir(root, folder); !ok) return ok.error();
  if (auto ok = config::SaveTo(cfg, path); !ok) return ok.error();
  // Comes after the save, so a location that could not be written changes nothing for this
  // process.
  config::InvalidateStorageDirs();
  return {};
}

// Removes from the source only what is as it was verified against its copy
// (the copy itself may have moved on since, written by the panes that went
// on there): a file written or changed since stays, and so does the folder
// that holds it. True when everything went.
bool reclaimTree(const fs::path& source, const walkRules& rules, const std::string& rel,
                 const verifiedDigests& verified, std::string& newer) {
  std::error_code ec;
  const auto st = fs::symlink_status(source, ec);
  // An entry can be gone by the time its turn comes: a lease takes its lock file with it, though
  // the parent has already listed both. That counts as reclaimed.
  if (ec) return !fs::exists(st);
  if (fs::is_directory(st)) {
    bool all = true;
    std::vector<fs::path> children;
    // The names are gathered before anything is deleted, because removing entries from a folder
    // while it is being walked may upset the walk.
    for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
    if (ec) return false;
    for (const auto& child : children) {
      const std::string crel = rel.empty() ? child.filename().string() : rel + "/" + child.filename().string();
      if (rules.skip(crel)) continue;  // the marker goes last; other roots' data stays
      // The call stands before "&& all" on purpose: the other way round, the first file kept would
      // stop its later siblings from being reclaimed.
      all = reclaimTree(child, rules, crel, verified, newer) && all;
    }
    if (!all) return false;
    if (rules.top && rel.empty()) return true;  // the folder itself goes after its marker
    // Removes an empty folder and fails on a full one, so a file that appeared after the listing
    // survives and the result is false.
    fs::remove(source, ec);
    return !ec;
  }
  if (rules.passOver(source)) return reclaimPassedOver(source);
  auto known = verified.find(source.string());
  bool same = false;
  // A path without a digest was not there when the copy was verified, and is kept like one whose
  // content changed. The digest is taken again right before the removal.
  if (known != verified.end()) {
    auto now = fileDigest(source.string());
    same = now && *now == known->second;
  }
  // The first such path is the one remembered in newer; Move names it in its closing report.
  if (!same) {
    // Written since the copy: the old folder holds something the new one lacks.
    if (newer.empty()) newer = source.string();
    return false;
  }
  fs::remove(source, ec);
  return !ec;
}

bool reclaimOwned(const Plan& plan, const std::vector<std::string>& entries, const verifiedDigests& verified,
                  std::string& newer) {
  bool all = true;
  for (const auto& name : entries) {
    const walkRules rules = rulesFor(plan, name);
    const fs::path src = name.empty() ? fs::path(plan.From) : fs::path(plan.From) / name;
    all = reclaimTree(src, rules, "", verified, newer) && all;
  }
  // The marker stays while anything is left, so the old folder still says what it holds.
  if (!all) return false;
  std::error_code ec;
  fs::remove(fs::path(plan.From) / kMarkerName, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return false;
  if (entries.size() == 1 && entries[0].empty()) {
    // The whole folder goes unless another root's data still lives in it.
    fs::remove(plan.From, ec);
    if (ec && ec != std::errc::directory_not_empty && ec != std::errc::no_such_file_or_directory) return false;
    // Data of other roots is a good reason for the folder to remain. With none there, something
    // new must have turned up, and the reclaim counts as incomplete.
    if (ec == std::errc::directory_not_empty && rulesFor(plan, "").foreign.empty()) return false;
  }
  return true;
}

// Points the config at a folder that already holds this root's data. Nothing is copied or removed,
// and the old folder stays as it is. The marker comes first: if it cannot be written, the config
// is left alone.
Error adopt(const Progress& progress, const Plan& plan) {
  report(progress, "adopting", 0, plan.Bytes, 0);
  if (Error e = WriteMarker(plan.To, plan.Root, plan.From)) {
    return errorf("storage: %s cannot record what it holds: %w", plan.To, e);
  }
  if (Error e = commitLocation(plan.Root, plan.To)) return errorf("storage: the location could not be recorded: %w", e);
  report(progress, "done", plan.Bytes, plan.Bytes, 0);
  return {};
}

}  // namespace

// Kept in the home root, not in the one being moved, so its place does not change during a move.
// Without a home folder the path is "", which writeJournal and ClaimMove refuse.
std::string journalPath() {
  const std::string home = config::storageRootDir("home");
  if (home.empty()) return "";
  return (fs::path(home) / "storage-move.json").string();
}

std::string encodeJournal(const Journal& j) {
  nlohmann::ordered_json o;
  o["root"] = j.Root;
  o["from"] = j.From;
  o["to"] = j.To;
  o["phase"] = j.Phase;
  o["started"] = stamp(j.Started);
  o["updated"] = stamp(j.Updated);
  auto out = json::EncodeIndent(o, "", "  ");
  return out ? *out : std::string();
}

// A field that is absent or null keeps its default, and unknown keys are ignored. A value of the
// wrong kind or a time that does not parse fails the whole journal.
Result<Journal> decodeJournal(std::string_view body) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(body));
  if (!doc.is_object()) return Fail(Error::New("storage move journal is not an object"));
  Journal j;
  using textField = std::pair<const char*, std::string*>;
  for (auto [key, field] :
       std::initializer_list<textField>{{"root", &j.Root}, {"from", &j.From}, {"to", &j.To}, {"phase", &j.Phase}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(errorf("storage move journal: %s is not a string", key));
    *field = it->get<std::string>();
  }
  using timeField = std::pair<const char*, Time*>;
  for (auto [key, field] : std::initializer_list<timeField>{{"started", &j.Started}, {"updated", &j.Updated}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(errorf("storage move journal: %s is not a time", key));
    auto t = text::ParseRFC3339(it->get<std::string>());
    if (!t) return Fail(t.error());
    *field = *t;
  }
  return j;
}

// True for a journal with a phase other than "done". One that cannot be read or decoded counts as
// no pending move. The out parameter is written on true alone.
bool PendingMove(Journal& out) {
  const std::string path = journalPath();
  if (path.empty()) return false;
  auto body = osfile::ReadFileLimited(path, kMaxJournalBytes);
  if (!body) return false;
  auto j = decodeJournal(*body);
  if (!j || j->Phase.empty() || j->Phase == "done") return false;
  out = std::move(*j);
  return true;
}

Result<filelock::Lock> ClaimMove(const Plan& plan) {
  const std::string journal = journalPath();
  if (journal.empty()) return Fail(Error::New("storage: nowhere to record the move"));
  std::error_code ec;
  fs::create_directories(fs::path(journal).parent_path(), ec);
  // The lock lies beside the journal and tells a running move from a stopped one: the journal
  // remains after a crash, while the lock is what a live mover holds.
  auto lock = filelock::TryAcquire(journal + ".lock");
  if (!lock) {
    if (Is(lock.error(), filelock::ErrLockHeld)) return Fail(ErrMoveRunning);
    return Fail(lock.error());
  }
  Journal j;
  // Move writes "committed" before it changes the config, so the phase alone does not prove that
  // the location was recorded. The config is asked too; if it still names the old folder, the move
  // counts as unfinished.
  if (PendingMove(j) && j.Phase == "committed" && samePath(config::storageRootDir(j.Root), j.To)) {
    // The copy was verified and its location recorded before the mover
    // stopped: only the old folder's removal is missing, which loses nothing.
    if (Error e = clearJournal()) return Fail(e);
  } else if (PendingMove(j) && !(j.Root == plan.Root && samePath(j.To, plan.To))) {
    // Going on would overwrite the one journal and lose track of the stopped move. The cause lets
    // callers match ErrMoveRunning while the message tells the user what to do.
    return Fail(Error::WithCause(text::Sprintf("a move is already running: the move of %s to %s stopped before it "
                                               "finished; move %s to that folder again to finish it first",
                                               j.Root, j.To, j.Root),
                                 ErrMoveRunning));
  }
  return std::move(*lock);
}

std::string HumanBytes(int64_t n) {
  if (n < 1024) return text::Sprintf("%d B", n);
  int64_t divisor = 1024;
  int index = 0;
  // Counts the divisions by 1024 still needed, up to P. 1536 skips the loop and gives "1.5 KB";
  // 1048576 goes round once and gives "1.0 MB"; 153600 is 150 KB and, from 100 up, loses its
  // decimal.
  for (int64_t m = n / 1024; m >= 1024 && index < 4; m /= 1024) {
    divisor *= 1024;
    ++index;
  }
  const double v = static_cast<double>(n) / static_cast<double>(divisor);
  const char unit = "KMGTP"[index];
  if (v >= 100) return text::Sprintf("%.0f %cB", v, static_cast<int32_t>(unit));
  return text::Sprintf("%.1f %cB", v, static_cast<int32_t>(unit));
}

// Returns a plan in any case; one with refusals is turned away by Move. A check returns at once
// where the later ones need its result, while others add their refusal and go on, so that the user
// may see several reasons together.
Plan PlanMove(const Context& ctx, std::string_view root, std::string_view target,
              const std::vector<std::string>& workspaces) {
  Plan plan;
  plan.Root = std::string(root);
  const std::string trimmed = text::Trimmed(target);
  // The text as typed, so that the early refusals below still carry a target.
  plan.To = trimmed;
  auto refuse = [&](std::string code, std::string detail) { plan.Refusals.push_back({std::move(code), std::move(detail)}); };
  auto row = config::lookupRoot(root);
  if (!row || !row->relocatable) {
    refuse("root.immovable", text::Sprintf("%s has to stay where every instance can find it", root));
    return plan;
  }
  if (std::string var = config::RootPinnedBy(root); !var.empty()) {
    refuse("root.pinned", text::Sprintf("%s is set in the environment; unset it to choose a location here", var));
    return plan;
  }
  plan.From = config::storageRootDir(root);
  if (plan.From.empty()) {
    refuse("source.unresolved", "this machine has no resolvable location for that data");
    return plan;
  }
  if (trimmed.empty()) {
    refuse("target.empty", "choose a folder to move it to");
    return plan;
  }
  // The folder the configuration will name: "~" filled in, made absolute and
  // clean, as the location is recorded.
  plan.To = config::expandDirValue(trimmed);
  if (auto unsafe = unsafeTarget(trimmed, plan.To, workspaces)) {
    plan.Refusals.push_back(std::move(*unsafe));
    return plan;
  }
  if (samePath(plan.From, plan.To)) {
    refuse("target.same", "that is where it already is");
    return plan;
  }
  // Either nesting would make the walks meet their own output or remove the new place along with
  // the old.
  if (within(plan.To, plan.From)) refuse("target.inside_source", "that folder is inside the one being moved");
  if (within(plan.From, plan.To)) refuse("source.inside_target", "the folder being moved is inside that one");
  measured m = measureMovable(ctx, plan.Root, plan.From);
  plan.Bytes = m.bytes;
  plan.Files = m.files;
  plan.Need = plan.Bytes + kMoveHeadroom;
  if (Error e = probeWritable(plan.To)) {
    refuse("target.unwritable", "that folder cannot be written to: " + e.Message());
    return plan;
  }
  std::vector<std::string> listing;
  bool occupied = false;
  std::error_code ec;
  for (fs::directory_iterator it(plan.To, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    listing.push_back(name);
    // A marker alone does not make the folder occupied.
    if (name != kMarkerName) occupied = true;
  }
  // A target that does not exist yet ends up here, as the listing fails; Move will create it.
  if (ec) occupied = false;
  if (occupied && !resumes(plan)) {
    if (holdsRoot(plan.Root, plan.To, listing)) {
      // Adopting turns the figures round: what the old folder holds becomes Stays, Bytes and Files
      // are measured in the target, and the space needed shrinks to the headroom since nothing is
      // copied.
      plan.Adopt = true;
      plan.Stays = plan.Bytes;
      measured there = measureMovable(ctx, plan.Root, plan.To);
      plan.Bytes = there.bytes;
      plan.Files = there.files;
      plan.Need = kMoveHeadroom;
    } else {
      refuse("target.not_empty",
             "that folder holds something else; choose an empty one, or one that already holds this data and it "
             "will be pointed at as it is");
    }
  }
  // The target may not exist yet, so the volume is read at the nearest folder above it that does.
  // A free size of 0 does not refuse the move.
  plan.Free = readVolume(nearestExisting(plan.To)).Free;
  if (plan.Free > 0 && plan.Free < plan.Need) {
    refuse("target.too_small",
           text::Sprintf("that drive has %s free; the move needs %s", HumanBytes(plan.Free), HumanBytes(plan.Need)));
  }
  return plan;
}

Error Move(const Context& ctx, const Progress& progress, const Plan& plan) {
  if (!plan.OK()) return Error::New("storage: move refused: " + plan.Refusals.front().Detail);
  if (plan.Adopt) return adopt(progress, plan);
  {
    std::error_code ec;
    fs::create_directories(plan.To, ec);
    if (ec) return errorf("mkdir %s: %s", plan.To, ec.message());
  }
  // Written before the first byte is copied. Without it a stop halfway would leave a filled target
  // that resumes could not recognise. The error returns below leave it in place for the next try.
  Journal j{plan.Root, plan.From, plan.To, "copying", DefaultClock().Now(), {}};
  if (Error e = writeJournal(j)) return e;
  // Listed once and used by all three passes, so that an entry which appears later is neither half
  // handled nor removed.
  const std::vector<std::string> entries = presentEntries(plan);
  copyState st{ctx, progress, plan.Bytes, 0};
  for (const auto& name : entries) {
    const fs::path src = name.empty() ? fs::path(plan.From) : fs::path(plan.From) / name;
    const fs::path dst = name.empty() ? fs::path(plan.To) : fs::path(plan.To) / name;
    auto handled = copyTree(st, src, dst, rulesFor(plan, name));
    if (!handled) return handled.error();
    st.base += *handled;
  }
  const int64_t handled = st.base;
  j.Phase = "verifying";
  report(progress, "verifying", handled, plan.Bytes, 0);
  if (Error e = writeJournal(j)) return e;
  verifiedDigests verified;
  for (const auto& name : entries) {
    const fs::path src = name.empty() ? fs::path(plan.From) : fs::path(plan.From) / name;
    const fs::path dst = name.empty() ? fs::path(plan.To) : fs::path(plan.To) / name;
    if (auto ok = verifyTree(ctx, src, dst, rulesFor(plan, name), name, verified); !ok) return ok.error();
  }
  // The marker waits for the verified copy, so a target that failed verification is not labelled
  // as holding this root.
  if (Error e = WriteMarker(plan.To, plan.Root, plan.From)) {
    return errorf("storage: %s cannot record what it holds: %w", plan.To, e);
  }
  // Written before the config changes. After a stop in between, ClaimMove compares the config with
  // the journal and can tell on which side of the change the move ended.
  j.Phase = "committed";
  if (Error e = writeJournal(j)) return e;
  // A failure here leaves the old folder untouched and still in use, with the verified copy beside
  // it.
  if (Error e = commitLocation(plan.Root, plan.To)) {
    return errorf("storage: copy verified but the location could not be recorded: %w", e);
  }
  report(progress, "committed", handled, plan.Bytes, 0);
  std::string newer;
  // The config already names the new folder, so leftovers in the old one are no failure: the move
  // returns success, and the report says whether something newer was kept or the removal did not
  // work.
  if (!reclaimOwned(plan, entries, verified, newer)) {
    // Never "delete it by hand" while it holds what the copy does not.
    report(progress, "done", handled, plan.Bytes, 0,
           newer.empty() ? std::string(kReclaimFailedDetail) : text::Sprintf(kReclaimKeptNewerDetail, newer));
    j.Phase = "done";
    (void)writeJournal(j);
    return {};
  }
  // Marked done before it is deleted: should the removal fail, PendingMove passes over the journal
  // that stays behind.
  j.Phase = "done";
  (void)writeJournal(j);
  report(progress, "done", handled, plan.Bytes, 0);
  return clearJournal();
}

}  // namespace qm::storage
