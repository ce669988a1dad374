// Empty-session and orphan-output reclaim.
#include <filesystem>
#include <system_error>

#include "fileutil/osfile.h"
#include "store/cleanup.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/maintenance_internal.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/reconcile.h"
#include "store/recovery.h"
#include "store/subagents.h"
#include "store/trash.h"
#include "text/strings.h"

namespace qm::store {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

namespace {

// Applied twice: when candidates are listed, and again under the removal guard.
constexpr Duration kEmptySessionAge = std::chrono::minutes(5);
// Holds for outputs folders without a transcript and for entries of the scratch folder alike.
constexpr Duration kOrphanOutputAge = std::chrono::hours(1);

// The later of the transcript's and the event log's modification times.
Time sessionContentTime(const std::string& path) {
  // Stays zero when neither file can be read or both are folders. Callers take zero as "age
  // unknown" and leave the session alone.
  Time t = text::kZeroTime;
  for (const std::string& p : {path, SessionEventLog(path)}) {
    auto info = osfile::Stat(p);
    if (info && !info->is_dir && info->mod_time > t) t = info->mod_time;
  }
  return t;
}

Result<> joinedErrors(std::vector<Error> errs) {
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

// An outputs folder whose overlong stem was renamed keeps its name: the
// transcript's spill pointers hold it.
bool outputsOfRenamedTranscript(const std::string& folder, const std::string& transcript_name) {
  // A name within the limit was not renamed for its length. Otherwise the 6 characters of ".jsonl"
  // come off, the new stem is worked out from the old one, and a regular transcript under it means
  // the folder still has an owner.
  if (transcript_name.size() <= kOverlongTranscriptName) return false;
  const std::string stem = transcript_name.substr(0, transcript_name.size() - 6);
  auto k = lstatKind(joinFolder(folder, recoveryParentStem(stem) + ".jsonl"));
  return k && *k == pathKind::regular;
}

}  // namespace

// Errs towards keeping the session: metadata that fails to load counts as having turns. Metadata
// that is merely missing does not, which leaves the decision to the transcript itself.
bool sessionMetaCountsTurns(std::string_view session_path) {
  auto m = LoadBranchMeta(session_path);
  if (!m) return true;
  // An admitted input whose turn never reached the transcript is the user's too.
  const bool admitted = m->found && m->meta.InFlightTurn && !m->meta.InFlightTurn->Input.empty();
  return m->found && (m->meta.Turns > 0 || admitted);
}

// True just for a transcript that was read whole; a failed or damaged load gives false, since a
// user message might be in the lost part. One with no messages at all gives true.
bool sessionHoldsNoUserMessage(std::string_view session_path) {
  auto loaded = loadSessionMessagesWithLimits(session_path);
  if (!loaded || loaded->damaged) return false;
  for (const auto& m : loaded->messages) {
    if (m.Role == "user") return false;
  }
  return true;
}

// Lists candidates without locking them, so the answer may be out of date at once and must be
// tested again under a guard before anything is removed. A blank or missing folder gives an empty
// list.
Result<std::vector<std::string>> ReclaimableEmptySessions(std::string_view folder_in, Time now, Duration min_age) {
  std::vector<std::string> out;
  const std::string folder = text::Trimmed(folder_in);
  if (folder.empty()) return out;
  auto entries = readFolderSorted(folder);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !IsSessionTranscriptName(e.name) || IsSubagentTranscriptName(e.name)) continue;
    const std::string p = joinFolder(folder, e.name);
    if (IsCleanupPending(p) || SessionLeaseHeld(p)) continue;
    // The file times are checked before the metadata and messages, so recent sessions are passed
    // over without loading a transcript.
    const Time t = sessionContentTime(p);
    if (t == text::kZeroTime || now - t < min_age) continue;
    if (sessionMetaCountsTurns(p) || !sessionHoldsNoUserMessage(p)) continue;
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<> reconcileSessionDir(std::string_view folder, const CleanupFinisher& finisher) {
  std::vector<Error> errs;
  if (auto r = ReconcileSessionSidecars(folder); !r) errs.push_back(r.error());
  // The sidecar sweep above needs no finisher, but removing a session does.
  if (!finisher) return joinedErrors(std::move(errs));
  auto empty = ReclaimableEmptySessions(folder, maintenanceNow(), kEmptySessionAge);
  if (!empty) {
    errs.push_back(empty.error());
    return joinedErrors(std::move(errs));
  }
  for (const auto& p : *empty) {
    // Another runtime may be opening the session just now: under its removal
    // guard nobody can lease or save it, and the test runs again there.
    auto guard = TryAcquireSessionRemovalGuard(p);
    if (!guard) {
      // A held lease means the session is in use, which is no error; other failures are reported.
      if (!Is(guard.error(), ErrSessionLeaseHeld)) errs.push_back(Wrap(guard.error(), "{}", p));
      continue;
    }
    // Time and content are read afresh: a session listed at six minutes old may have been written
    // to since and is then kept.
    const Time t = sessionContentTime(p);
    const bool still = IsVisibleSession(p) && t != text::kZeroTime && maintenanceNow() - t >= kEmptySessionAge &&
                       !sessionMetaCountsTurns(p) && sessionHoldsNoUserMessage(p);
    if (!still) continue;
    // The guard stays held while the finisher removes the files.
    if (auto r = finisher(p, "", "delete", 0); !r) {
      errs.push_back(Wrap(r.error(), "{}", p));
      continue;
    }
    // Last, because it gives up the guard. After a failed finisher this step is skipped.
    if (auto r = guard->RemoveSidecarsAndRelease(); !r) errs.push_back(Wrap(r.error(), "{}", p));
  }
  return joinedErrors(std::move(errs));
}

// The steps are independent: a failure in the first does not hold back the second, and both are
// reported.
Result<> reconcileStaleArtifacts(std::string_view folder) {
  std::vector<Error> errs;
  if (auto r = reconcileRecoveryTrashStages(folder); !r) errs.push_back(r.error());
  if (auto r = reconcileOrphanOutputs(folder); !r) errs.push_back(r.error());
  return joinedErrors(std::move(errs));
}

Result<> reconcileOrphanOutputs(std::string_view folder_in) {
  const std::string folder = text::Trimmed(folder_in);
  if (folder.empty()) return Ok();
  auto entries = readFolderSorted(folder);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  std::vector<Error> errs;
  const Time now = maintenanceNow();
  for (const auto& e : *entries) {
    if (!e.is_dir) continue;
    const std::string transcript_name = SessionPathForOutputsDir(e.name);
    if (transcript_name.empty()) continue;
    auto k = lstatKind(joinFolder(folder, transcript_name));
    // The folder goes on to the next test only when the transcript is known to be absent. A failed
    // lookup, or anything else found under that name, keeps it.
    if (!k || *k != pathKind::absent) continue;
    if (outputsOfRenamedTranscript(folder, transcript_name)) continue;
    const std::string dir = joinFolder(folder, e.name);
    auto info = osfile::Lstat(dir);
    if (!info || now - info->mod_time < kOrphanOutputAge) continue;
    std::error_code ec;
    // The error_code form reports failure by value, so one stubborn folder does not end the loop.
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) errs.push_back(Errorf("remove {}: {}", dir, ec.message()));
  }
  if (auto r = sweepScratchOutputs(); !r) errs.push_back(r.error());
  return joinedErrors(std::move(errs));
}

// Removes scratch entries at least an hour old, then the folder itself if nothing is left. With
// three entries of which two are old, remaining falls from 3 to 1 and the folder stays; an empty
// folder starts at 0 and goes at once.
Result<> sweepScratchOutputs() {
  const std::string dir = ScratchOutputsDir();
  auto entries = readFolderSorted(dir);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  std::vector<Error> errs;
  size_t remaining = entries->size();
  const Time now = maintenanceNow();
  for (const auto& e : *entries) {
    const std::string p = joinFolder(dir, e.name);
    auto info = osfile::Lstat(p);
    if (!info) {
      // Someone else removed it first, so it no longer counts. An entry that cannot be examined
      // still does, which keeps the folder.
      if (osfile::IsNotExist(info.error())) --remaining;
      continue;
    }
    if (now - info->mod_time < kOrphanOutputAge) continue;
    auto r = osfile::Remove(p);
    if (r || osfile::IsNotExist(r.error())) {
      --remaining;
    } else {
      errs.push_back(r.error());
    }
  }
  // The result is dropped: a leftover empty folder is not worth an error.
  if (remaining == 0) (void)osfile::Remove(dir);
  return joinedErrors(std::move(errs));
}

}  // namespace qm::store
