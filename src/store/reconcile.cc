/*
 * Brings a session folder back in order after runs that were killed or left files behind, and
 * finishes pending removals. The folder pass shortens overlong transcript names, sweeps stale
 * locks, leases and temporary files, reclaims empty sessions and old outputs, and then works
 * through the cleanup markers; a single session gets just the lock sweep and its own marker.
 * Renaming must come before the sweeps, which list the folder under its new names. New stems are
 * computed from the old ones, so a later pass can pick up a rename that was cut short. Errors are
 * mostly gathered and joined, so that one bad session does not stop the rest.
 */
#include "store/reconcile.h"

#include <filesystem>
#include <map>

#include "fileutil/osfile.h"
#include "fileutil/tempsweep.h"
#include "log/log.h"
#include "platform/rename.h"
#include "store/cleanup.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/maintenance_internal.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/recovery.h"
#include "store/store_internal.h"
#include "store/trash.h"
#include "text/strings.h"

namespace qm::store {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

// Shared by the store's own temporary files and those in the checkpoint folders.
constexpr Duration kStaleTempAge = std::chrono::hours(1);

// Asked before a sidecar path is built on a transcript name that may be overlong. When name and
// suffix together exceed the limit, the sidecar step is skipped.
bool nameFits(std::string_view name, std::string_view suffix) { return name.size() + suffix.size() <= kMaxSidecarName; }

// Does not trim, unlike the helpers in paths.h; callers pass a path already trimmed or built from
// a folder entry.
std::string stemOfTranscript(std::string_view path) {
  std::string p(path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p;
}

// Companions renamed with a transcript, as suffixes of its stem (the path
// less ".jsonl"). The outputs folder stays: the transcript's spill pointers
// name it.
const std::vector<std::string>& renamedCompanionSuffixes() {
  // The meta file is not listed because its ID has to be rewritten, and lock and lease files are
  // not because they are removed instead of moved. ".jsonl.telemetry.json" carries the extension
  // since that name is formed from the whole transcript path.
  static const std::vector<std::string> s{".goal-state.json",
                                          ".events.jsonl",
                                          ".events.jsonl.damaged",
                                          ".event-index.json",
                                          ".conflicts.jsonl",
                                          ".recovery.json",
                                          ".ckpt",
                                          ".jobs",
                                          ".inbox",
                                          ".display-index.json",
                                          ".context.json",
                                          ".wire.jsonl",
                                          ".guardian.jsonl",
                                          ".guardian.jsonl.cursor",
                                          ".guardian.cursor.json",
                                          ".superseded.jsonl.bak",
                                          ".jsonl.telemetry.json"};
  return s;
}

void addErr(std::vector<Error>& errs, Result<> r) {
  if (!r) errs.push_back(r.error());
}

Result<> joined(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

// Temporary files of the store's whole-file writers: "." + prefix + digits + ".tmp".
bool isStoreTempName(std::string_view name) {
  // None of these is the beginning of another, so the first match settles the question. For
  // example, ".session-event-index.7.tmp" does not start with ".session.".
  static const std::vector<std::string_view> prefixes{
      ".atomic-", ".session.", ".session-event-index.", ".lease.", ".branch.", ".subagent.", ".titles."};
  if (!name.ends_with(".tmp")) return false;
  for (auto p : prefixes) {
    if (!name.starts_with(p)) continue;
    // The 4 is the length of ".tmp": ".session.123.tmp" leaves "123". In ".session.tmp" prefix and
    // ending share a dot, the count wraps round, and substr yields the rest, "tmp", which the
    // digit test turns down.
    std::string_view mid = name.substr(p.size(), name.size() - p.size() - 4);
    if (mid.empty()) return false;
    for (char c : mid) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  }
  return false;
}

// A kill during a whole-file write leaves its temporary file, which may be
// as large as the transcript; one untouched for an hour has no writer left.
Result<> sweepStaleTemporaryFiles(const std::string& folder, const std::vector<folderEntry>& entries) {
  std::vector<Error> errs;
  int removed = 0;
  const Time now = maintenanceNow();
  for (const auto& e : entries) {
    if (!e.is_regular || !isStoreTempName(e.name)) continue;
    const std::string p = joinFolder(folder, e.name);
    // Lstat looks at the entry itself and not at a link's target. An entry that cannot be examined
    // is left for a later pass.
    auto info = osfile::Lstat(p);
    if (!info || now - info->mod_time < kStaleTempAge) continue;
    auto r = osfile::Remove(p);
    if (r) {
      ++removed;
    } else if (!osfile::IsNotExist(r.error())) {
      // A file that has already gone is neither counted nor reported.
      errs.push_back(Wrap(r.error(), "{}", p));
    }
  }
  if (removed > 0) {
    log::Info("session: removed stale temporary files", {{"dir", folder}, {"count", static_cast<int64_t>(removed)}});
  }
  return joined(std::move(errs));
}

// Companions still at an overlong stem whose transcript a killed pass
// already renamed: the new stem follows from the old.
void findInterruptedRenames(const std::string& folder, const std::vector<folderEntry>& entries,
                            std::map<std::string, std::string>& old_to_new) {
  for (const auto& e : entries) {
    // The meta file is added here because a pass killed after renaming the transcript may have
    // left just that one behind.
    std::vector<std::string> suffixes = renamedCompanionSuffixes();
    suffixes.push_back(".jsonl.meta");
    for (const auto& suf : suffixes) {
      if (!e.name.ends_with(suf) || e.name.size() == suf.size()) continue;
      const std::string stem = e.name.substr(0, e.name.size() - suf.size());
      // The 6 is ".jsonl", so the length compared is that of the transcript's full name. A stem
      // already in the table needs no second look, as several companions may share it.
      if (stem.size() + 6 <= kOverlongTranscriptName || old_to_new.contains(stem)) continue;
      const std::string old_path = joinFolder(folder, stem + ".jsonl");
      auto old_kind = lstatKind(old_path);
      // If the old transcript is still there, the rename never happened, and this is not an
      // interrupted one.
      if (!old_kind || *old_kind != pathKind::absent) continue;
      const std::string new_stem = recoveryParentStem(stem);
      auto new_kind = lstatKind(joinFolder(folder, new_stem + ".jsonl"));
      // A regular transcript at the computed name is the proof that the rename took place; without
      // it the companions stay as they are.
      if (new_kind && *new_kind == pathKind::regular) old_to_new[stem] = new_stem;
    }
  }
}

Result<> renameCompanion(const std::string& from, const std::string& to) {
  // Beyond the limit there is no such companion to move, so it is passed over without asking the
  // disk.
  if (fs::path(from).filename().string().size() > kMaxSidecarName) return Ok();
  auto kind = lstatKind(from);
  if (!kind) return Fail(kind.error());
  // An absent companion counts as done, which lets a later pass repeat the whole migration.
  if (*kind == pathKind::absent) return Ok();
  writeStep("rename-companion", from);
  // A companion a new writer created meanwhile is never replaced.
  return platform::RenameNoReplace(from, to);
}

Result<> removeIfPresent(const std::string& p) {
  auto r = osfile::Remove(p);
  if (!r && !osfile::IsNotExist(r.error())) return r;
  return Ok();
}

}  // namespace

// Moves metadata and companions from the old stem to the new one after the transcript itself has
// moved. Both callers here hold the save locks of both paths. Each failure is noted and the next
// companion tried; since absent ones are skipped, the work can be run again until nothing is left.
Result<> migrateSessionSidecars(const std::string& old_path, const std::string& new_path, std::string_view new_stem) {
  std::vector<Error> errs;
  const std::string old_name = fs::path(old_path).filename().string();
  if (nameFits(old_name, ".meta")) {
    auto m = LoadBranchMeta(old_path);
    if (!m) {
      errs.push_back(m.error());
    } else if (m->found) {
      BranchMeta meta = m->meta;
      // The ID is the stem, so a plain file rename would leave the metadata naming the old
      // session.
      meta.ID = std::string(new_stem);
      writeStep("rename-meta", new_path);
      // The new file is written before the old one is removed: a kill in between leaves two
      // copies, not none.
      if (auto r = SaveBranchMetaPreserveUpdated(new_path, meta); !r) {
        errs.push_back(r.error());
      } else {
        addErr(errs, removeIfPresent(SessionMeta(old_path)));
      }
    }
  }
  const std::string old_stem = stemOfTranscript(old_path);
  const std::string new_base = stemOfTranscript(new_path);
  for (const auto& suf : renamedCompanionSuffixes()) {
    addErr(errs, renameCompanion(old_stem + suf, new_base + suf));
  }
  return joined(std::move(errs));
}

// The result has three forms. Both fields empty means nothing was done, because the name needs no
// change or the session is in use. An error without a stem means the transcript was not moved. A
// stem means it was, and any error beside it concerns what followed, so the caller must still
// record the new name.
overlongRename renameOverlongSession(std::string_view session_path) {
  const std::string old_path(text::TrimSpace(session_path));
  const std::string folder = FolderOf(old_path);
  const std::string old_stem = BranchID(old_path);
  const std::string new_stem = recoveryParentStem(old_stem);
  if (new_stem == old_stem) return {};
  const std::string target = joinFolder(folder, new_stem + ".jsonl");
  const std::string target_name = new_stem + ".jsonl";
  // An early answer before any lock is taken. The rename below refuses to replace a file as well,
  // which covers a target created after this check.
  auto exists = lstatKind(target);
  if (!exists) return {"", exists.error()};
  if (*exists != pathKind::absent) return {"", Errorf("rename target {} already exists", target_name)};
  // Old path first, then the new one, in the same order as for interrupted renames. Both are held
  // until the function returns, so they cover the companions too.
  auto old_lock = lockSessionSavePath(old_path);
  auto new_lock = lockSessionSavePath(target);
  const std::string old_name = fs::path(old_path).filename().string();
  // A session in use, here or in another runtime, is left under its old name without an error; a
  // later pass can try again.
  if (sessionLeaseHeldLocally(old_path)) return {};
  if (nameFits(old_name, ".lease.lock") && SessionLeaseHeldByOtherRuntime(old_path)) return {};
  std::optional<sessionLockFile> lock;
  // Too long a name has no lock file to take, and the optional stays empty.
  if (nameFits(old_name, ".lock")) {
    auto l = tryTakeSessionLockFile(SessionFileLock(old_path));
    if (!l) {
      if (Is(l.error(), ErrSessionFileLockHeld)) return {};
      return {"", l.error()};
    }
    lock = std::move(*l);
  }
  writeStep("rename-transcript", old_path);
  if (auto r = platform::RenameNoReplace(old_path, target); !r) {
    if (lock) lock->Unlock();
    if (platform::IsExist(r.error())) return {"", Errorf("rename target {} already exists", target_name)};
    return {"", r.error()};
  }
  (void)osfile::SyncDir(folder);
  // From here on the transcript has its new name, so failures are gathered and no longer end the
  // function.
  std::vector<Error> errs;
  addErr(errs, migrateSessionSidecars(old_path, target, new_stem));
  // Lease files are not carried over: they belong to the old path, which no longer has a
  // transcript.
  if (nameFits(old_name, ".lease.json")) {
    addErr(errs, removeIfPresent(old_path + ".lease.lock"));
    addErr(errs, removeIfPresent(old_path + ".lease.json"));
  }
  // The lock file goes last, so the old name stays locked while its companions move.
  if (lock) addErr(errs, lock->RemoveAndUnlock());
  auto j = joined(std::move(errs));
  return {new_stem, j ? Error() : j.error()};
}

// Rewrites ParentID in the metadata of branches whose parent was renamed. It must run after the
// renames, since it looks for parents at their new names. An empty list of renames is valid:
// parents moved by an earlier pass are recognised from the disk.
Result<> reparentSessionBranches(std::string_view folder_in,
                                 const std::vector<std::pair<std::string, std::string>>& renamed) {
  const std::string folder(folder_in);
  QM_ASSIGN_OR_RETURN(std::vector<folderEntry> entries, readFolderSorted(folder));
  std::map<std::string, std::string> table(renamed.begin(), renamed.end());
  // The stem a branch's parent now has: from this pass's renames, or, for a
  // parent whose rename an earlier pass finished before it got here, the
  // stem that follows from the old one.
  auto newParent = [&](const std::string& parent) -> std::string {
    if (auto it = table.find(parent); it != table.end()) return it->second;
    // A short name was never due for renaming, and one with a slash is not a plain stem in this
    // folder.
    if (parent.size() + 6 <= kOverlongTranscriptName || parent.find('/') != std::string::npos) return "";
    auto old_kind = lstatKind(joinFolder(folder, parent + ".jsonl"));
    if (!old_kind || *old_kind != pathKind::absent) return "";
    const std::string stem = recoveryParentStem(parent);
    auto k = lstatKind(joinFolder(folder, stem + ".jsonl"));
    return k && *k == pathKind::regular ? stem : "";
  };
  std::vector<Error> errs;
  for (const auto& e : entries) {
    if (!e.is_regular || !IsSessionTranscriptName(e.name) || !nameFits(e.name, ".meta")) continue;
    const std::string p = joinFolder(folder, e.name);
    // A first look without the lock, so that branches with nothing to change are not locked.
    auto peek = LoadBranchMeta(p);
    if (!peek) {
      // Reported when this pass renamed something; otherwise the branch is none of our business.
      if (!table.empty()) errs.push_back(Wrap(peek.error(), "{}", p));
      continue;
    }
    if (!peek->found || newParent(peek->meta.ParentID).empty()) continue;
    auto save_lock = lockSessionSavePath(p);
    // The metadata may have changed between the first look and the lock, so it is read and judged
    // again before being written back.
    auto m = LoadBranchMeta(p);
    if (!m) {
      errs.push_back(Wrap(m.error(), "{}", p));
      continue;
    }
    if (!m->found) continue;
    const std::string next = newParent(m->meta.ParentID);
    if (next.empty() || next == m->meta.ParentID) continue;
    BranchMeta meta = m->meta;
    meta.ParentID = next;
    writeStep("reparent", p);
    if (auto r = SaveBranchMetaPreserveUpdated(p, meta); !r) errs.push_back(Wrap(r.error(), "{}", p));
  }
  return joined(std::move(errs));
}

// Works in three steps: rename what is overlong, complete the companions of earlier renames, then
// correct the parents. The table maps old stem to new and carries the results of the first two
// steps to the third.
Result<> reconcileOverlongSessionFilenames(std::string_view folder_in) {
  const std::string folder(folder_in);
  auto entries = readFolderSorted(folder);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  std::vector<Error> errs;
  std::map<std::string, std::string> table;
  for (const auto& e : *entries) {
    if (!e.is_regular || !IsSessionTranscriptName(e.name) || e.name.size() <= kOverlongTranscriptName) continue;
    const std::string p = joinFolder(folder, e.name);
    // A session awaiting cleanup keeps its name, which its marker refers to.
    if (IsCleanupPending(p)) continue;
    auto r = renameOverlongSession(p);
    if (r.err) errs.push_back(Wrap(r.err, "{}", p));
    // Tested apart from the error, since a renamed transcript may come with a companion failure
    // and its children still need the new parent.
    if (!r.new_stem.empty()) table[BranchID(p)] = r.new_stem;
  }
  // A pass killed between a transcript and its companions is finished here.
  std::map<std::string, std::string> interrupted;
  // The folder is read again because the loop above has changed its names.
  if (auto again = readFolderSorted(folder)) findInterruptedRenames(folder, *again, interrupted);
  for (const auto& [old_stem, new_stem] : interrupted) {
    // Already moved in this pass; a companion that failed then has been reported and can be found
    // by the next pass.
    if (table.contains(old_stem)) continue;
    const std::string old_path = joinFolder(folder, old_stem + ".jsonl");
    const std::string new_path = joinFolder(folder, new_stem + ".jsonl");
    auto old_lock = lockSessionSavePath(old_path);
    auto new_lock = lockSessionSavePath(new_path);
    // The new name is in use, so its companions are not touched now.
    if (SessionLeaseHeld(new_path)) continue;
    if (auto r = migrateSessionSidecars(old_path, new_path, new_stem); !r)
      errs.push_back(Wrap(r.error(), "{}", old_path));
    // Recorded even when a companion failed, because the transcript has its new name either way.
    table[old_stem] = new_stem;
  }
  // Always: a pass killed before its re-parenting left children naming the old stem.
  if (auto r = reparentSessionBranches(folder, {table.begin(), table.end()}); !r) errs.push_back(r.error());
  return joined(std::move(errs));
}

Result<> ReconcileSessionSidecars(std::string_view folder_in) {
  const std::string folder = text::Trimmed(folder_in);
  if (folder.empty()) return Ok();
  std::vector<Error> errs;
  addErr(errs, reconcileOverlongSessionFilenames(folder));
  // Read after the renames, so the sweep sees the current names.
  auto entries = readFolderSorted(folder);
  if (!entries) {
    if (!osfile::IsNotExist(entries.error())) errs.push_back(entries.error());
    return joined(std::move(errs));
  }
  for (const auto& e : *entries) {
    if (!e.is_regular) continue;
    const std::string p = joinFolder(folder, e.name);
    Result<> r = Ok();
    if (e.name.ends_with(".jsonl.lease.json")) {
      // 11 is the length of ".lease.json" and of ".lease.lock": "a.jsonl.lease.json" gives the
      // transcript "a.jsonl". For ".lock" below it is 5.
      r = removeStaleSessionLeaseInfoSidecar(p.substr(0, p.size() - 11), p);
    } else if (e.name.ends_with(".jsonl.lease.lock")) {
      r = removeStaleSessionLeaseLockSidecar(p.substr(0, p.size() - 11), p);
    } else if (e.name.ends_with(".jsonl.lock")) {
      r = removeStaleSessionLockSidecar(p.substr(0, p.size() - 5), p);
    }
    if (!r) errs.push_back(Wrap(r.error(), "{}", p));
  }
  // The listing predates the removals above; a file that has gone since is simply skipped.
  addErr(errs, sweepStaleTemporaryFiles(folder, *entries));
  // The checkpoint stores beside the transcripts are written the same way.
  int swept = 0;
  for (const auto& e : *entries) {
    if (!e.is_dir || !e.name.ends_with(".ckpt")) continue;
    swept += fileutil::SweepStaleTemporaries(joinFolder(folder, e.name), {fileutil::kAtomicTemp}, kStaleTempAge, true);
  }
  if (swept > 0) {
    log::Info("session: removed stale checkpoint temporary files", {{"dir", folder}, {"count", int64_t{swept}}});
  }
  return joined(std::move(errs));
}

namespace {

// The recovery trash gets the first chance at a marker, and the finisher runs only when that did
// not handle it. Without a finisher such a marker just stays. An error from the trash step is
// returned even after the finisher succeeds.
Result<> finishMarker(const CleanupPendingInfo& m, const CleanupFinisher& finisher) {
  auto t = reconcileRecoveryTrashPending(m.SessionPath, m.MarkerPath, m.Meta.Operation, m.Meta.CreatedAt);
  if (!t.handled && finisher) {
    if (auto r = finisher(m.SessionPath, m.MarkerPath, m.Meta.Operation, m.Meta.CreatedAt); !r) return r;
  }
  if (t.err) return Fail(t.err);
  return Ok();
}

// A gate receives the step to run along with the session's path and time; with no gate the step
// runs directly.
Result<> gated(const SessionStepGate& gate, const std::string& path, int64_t created_at,
               const std::function<Result<>()>& step) {
  return gate ? gate(path, created_at, step) : step();
}

}  // namespace

Result<> ReconcileCleanupPending(std::string_view folder_in, const CleanupFinisher& finisher,
                                 const SessionStepGate& gate) {
  const std::string folder = text::Trimmed(folder_in);
  std::vector<Error> errs;
  // Stays empty when there is no finisher, because reconcileSessionDir tests for that. Wrapping an
  // empty finisher in a lambda would pass the test and then call nothing.
  CleanupFinisher reclaim;
  if (finisher) {
    // Captures by reference, so it must not outlive this call; it is used just in the next step.
    reclaim = [&](const std::string& p, const std::string& marker, const std::string& op, int64_t at) {
      return gated(gate, p, at, [&] { return finisher(p, marker, op, at); });
    };
  }
  // Failures here and in the next step are noted, and the markers are still worked through.
  addErr(errs, reconcileSessionDir(folder, reclaim));
  addErr(errs, reconcileStaleArtifacts(folder));
  // A marker that cannot be read holds back no other: the readable ones are
  // finished and the unreadable one is reported.
  CleanupPendingList pending = ListCleanupPending(folder);
  if (pending.err) errs.push_back(pending.err);
  for (const auto& m : pending.markers) {
    auto r = gated(gate, m.SessionPath, m.Meta.CreatedAt, [&] { return finishMarker(m, finisher); });
    if (!r) errs.push_back(Wrap(r.error(), "{}", m.SessionPath));
  }
  return joined(std::move(errs));
}

// The narrow counterpart of the folder pass: no renaming, no temporary files and no reclaiming of
// empty sessions. A blank path is a success with nothing done.
Result<> ReconcileSession(std::string_view session_path, const CleanupFinisher& finisher,
                          const SessionStepGate& gate) {
  const std::string path = text::Trimmed(session_path);
  if (path.empty()) return Ok();
  std::vector<Error> errs;
  // The same sweep as the folder's, limited to this session's files.
  const std::string name = fs::path(path).filename().string();
  using remover = Result<> (*)(std::string_view, const std::string&);
  const std::pair<std::string_view, remover> sidecars[] = {{".lease.json", removeStaleSessionLeaseInfoSidecar},
                                                           {".lease.lock", removeStaleSessionLeaseLockSidecar},
                                                           {".lock", removeStaleSessionLockSidecar}};
  for (const auto& [suffix, remove] : sidecars) {
    if (!nameFits(name, suffix)) continue;
    const std::string file = path + std::string(suffix);
    std::error_code ec;
    // symlink_status does not follow links, so a link under a sidecar's name is skipped, as is a
    // missing file.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) continue;
    if (auto r = remove(path, file); !r) errs.push_back(Wrap(r.error(), "{}", file));
  }
  // There are three outcomes: an unreadable marker is reported, an absent one means nothing is
  // pending, and a present one is finished through the gate like those of the folder pass.
  auto meta = ReadCleanupPending(path);
  if (!meta) {
    errs.push_back(meta.error());
  } else if (*meta) {
    const CleanupPendingInfo m{path, SessionCleanupPending(path), **meta};
    auto r = gated(gate, path, m.Meta.CreatedAt, [&] { return finishMarker(m, finisher); });
    if (!r) errs.push_back(Wrap(r.error(), "{}", path));
  }
  return joined(std::move(errs));
}

}  // namespace qm::store
