/*
 * Decides whether a recovery branch's messages are held by another transcript and, if so, moves
 * the branch into the folder's trash by renames. A move takes a guard on the covering transcript
 * and then on the branch, checks again under both, and fills a staging folder: pending file first,
 * then the transcript, then its companions. The stage is then renamed to its final name, given a
 * record and stripped of its pending file. That order lets start-up tell from the files on disk
 * how far a move got, and either finish it or undo it. Cleanup markers take a shorter path that
 * moves companions straight into a named item.
 */
#include "store/trash.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "path/path.h"
#include "platform/oserror.h"
#include "platform/random.h"
#include "platform/rename.h"
#include "store/cleanup.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/load.h"
#include "store/maintenance_internal.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "store/subagents.h"
#include "text/strings.h"

namespace qm::store {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

// Also a signal inside this file: tryAcquireRecoveryCoverageGuard looks for a successor when it
// sees this error and passes other errors on.
const Error ErrRecoveryBranchNotCovered = Error::Sentinel("recovery branch is not covered by its parent");
const Error ErrRecoveryBranchInGracePeriod = Error::Sentinel("recovery branch is still inside its safety grace period");

namespace {

// Applied only when the caller asks for the grace check; a branch last updated 23 hours ago is
// then refused.
constexpr Duration kRecoveryTrashGrace = std::chrono::hours(24);

// A blank folder falls back to the one that holds path, which is "." for a bare file name.
std::string folderOfTest(std::string_view folder, std::string_view path) {
  std::string f = text::Trimmed(folder);
  return f.empty() ? FolderOf(std::string(path)) : f;
}

// A parent id names a transcript only as one plain path element, so that a
// branch's metadata can never make us read, lock or move anything outside
// its folder.
std::optional<std::string> recoveryParentTranscript(std::string_view folder, std::string_view path,
                                                    const BranchMeta& meta) {
  const std::string id = text::Trimmed(meta.ParentID);
  // An id of "s" becomes s.jsonl in the folder, while "../x" is refused for its slash. The NUL
  // test is needed because a system call stops at the first NUL, so the file opened would differ
  // from the name checked here.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
      id.find('\\') != std::string::npos || id.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return joinFolder(folderOfTest(folder, path), id + ".jsonl");
}

// The flag alone is not enough: without a recorded digest there is no way to show that the branch
// is unchanged since its recovery.
bool isRecoveryBranchMeta(const LoadedBranchMeta& m) {
  return m.found && m.meta.Recovered && !text::TrimSpace(m.meta.RecoveryDigest).empty();
}

// Metadata that fails to load counts as no recovery branch, so a read error keeps a transcript
// where it is.
std::optional<LoadedBranchMeta> recoveryBranchMeta(std::string_view path) {
  auto m = LoadBranchMeta(path);
  if (!m || !isRecoveryBranchMeta(*m)) return std::nullopt;
  return *m;
}

// The stored messages of a transcript that exists, or nullopt.
std::optional<std::vector<provider::Message>> storedMessages(const std::string& path) {
  // The kind is that of the path itself, so a symbolic link is turned away before anything is
  // loaded through it.
  auto kind = lstatKind(path);
  if (!kind || *kind != pathKind::regular) return std::nullopt;
  auto s = LoadSession(path);
  if (!s) return std::nullopt;
  return (*s)->Snapshot();
}

// P's messages when P is unchanged since its recovery.
std::optional<std::vector<provider::Message>> unchangedMessages(const std::string& path, const BranchMeta& meta) {
  auto msgs = storedMessages(path);
  if (!msgs) return std::nullopt;
  // The digest is computed afresh from the stored messages. One message added after the recovery
  // makes it differ from the recorded one, and the branch then counts as covered by nobody.
  auto digest = ContentDigestForMessages(*msgs);
  if (!digest || *digest != text::TrimSpace(meta.RecoveryDigest)) return std::nullopt;
  return msgs;
}

// The order of arguments matters: a is the transcript that would stay and b the branch that would
// go. Swapped, a branch holding more than its parent would pass as covered.
bool startsWith(const std::vector<provider::Message>& a, const std::vector<provider::Message>& b) {
  return messagesHavePrefix(a, b) || messagesHavePrefixWithCompatibleSystem(a, b);
}

bool recoveryBranchCoveredByParent(const std::string& path, std::string_view folder, const BranchMeta& meta) {
  auto parent = recoveryParentTranscript(folder, path, meta);
  if (!parent) return false;
  auto mine = unchangedMessages(path, meta);
  if (!mine) return false;
  // A branch that names itself as parent would otherwise match its own content and go to the trash
  // with no other copy. A parent that is not a visible session, such as one marked for cleanup,
  // covers nothing.
  if (*parent == path || !IsVisibleSession(*parent)) return false;
  auto theirs = storedMessages(*parent);
  if (!theirs) return false;
  auto a = ContentDigestForMessages(*theirs);
  auto b = ContentDigestForMessages(*mine);
  // Equal digests settle it without comparing messages. A digest that differs or cannot be
  // computed leaves the decision to the prefix test, so a parent of four messages covers a branch
  // holding its first two.
  if (a && b && *a == *b) return true;
  return startsWith(*theirs, *mine);
}

bool recoveryBranchCoveredBySuccessor(const std::string& path, const std::string& succ, const BranchMeta& meta) {
  if (!IsVisibleSession(succ)) return false;
  auto mine = unchangedMessages(path, meta);
  if (!mine) return false;
  auto theirs = storedMessages(succ);
  if (!theirs || !startsWith(*theirs, *mine)) return false;
  // A longer transcript covers a shorter one outright; at equal length only the path that sorts
  // first gives way. Of two identical branches ending in -1 and -2, the first is covered by the
  // second but not the reverse. Without this tie rule each would cover the other and both could
  // go.
  if (mine->size() < theirs->size()) return true;
  return mine->size() == theirs->size() && path < succ;
}

// Returns the first covering branch in folder order, reading the candidates' transcripts as it
// goes. A candidate whose metadata cannot be loaded is passed over.
std::optional<std::string> recoveryBranchSuccessor(const std::string& path, std::string_view folder,
                                                   const BranchMeta& meta) {
  const std::string dir = folderOfTest(folder, path);
  auto entries = readFolderSorted(dir);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    // Event logs end in ".jsonl" too, so they have to be excluded by their longer suffix.
    if (e.is_dir || !e.name.ends_with(".jsonl") || e.name.ends_with(".events.jsonl")) continue;
    const std::string cand = joinFolder(dir, e.name);
    if (cand == path) continue;
    auto m = LoadBranchMeta(cand);
    // A candidate needs the Recovered flag but no digest: its messages are read as they stand now,
    // so it may have grown since its own recovery.
    if (!m || !m->found || !m->meta.Recovered) continue;
    if (recoveryBranchCoveredBySuccessor(path, cand, meta)) return cand;
  }
  return std::nullopt;
}

bool recoveryBranchRedundant(const std::string& path, std::string_view folder) {
  // The metadata is loaded again here, so a caller that holds the guards judges the present state
  // and not an earlier copy.
  auto m = recoveryBranchMeta(path);
  if (!m) return false;
  return recoveryBranchCoveredByParent(path, folder, m->meta) ||
         recoveryBranchSuccessor(path, folder, m->meta).has_value();
}

// An age of exactly min_idle counts as idle. With no update time in the metadata the transcript's
// modification time stands in, and if that cannot be read either the branch counts as busy.
bool recoveryBranchIdle(const std::string& path, Time now, Duration min_idle, const BranchMeta& meta) {
  Time ref = meta.UpdatedAt;
  if (ref == text::kZeroTime) {
    auto info = osfile::Stat(path);
    if (!info) return false;
    ref = info->mod_time;
  }
  return now - ref >= min_idle;
}

Result<SessionRemovalGuard> tryAcquireRecoverySuccessorGuard(const std::string& path, std::string_view folder) {
  auto m = recoveryBranchMeta(path);
  if (!m) return Fail(ErrRecoveryBranchNotCovered);
  auto succ = recoveryBranchSuccessor(path, folder, m->meta);
  if (!succ) return Fail(ErrRecoveryBranchNotCovered);
  QM_ASSIGN_OR_RETURN(SessionRemovalGuard guard, TryAcquireSessionRemovalGuard(*succ));
  // The successor was found before its guard was held and may have changed in between, so the
  // coverage is worked out again now.
  if (!recoveryBranchCoveredBySuccessor(path, *succ, m->meta)) return Fail(ErrRecoveryBranchNotCovered);
  return guard;
}

Result<SessionRemovalGuard> tryAcquireRecoveryCoverageGuard(const std::string& path, std::string_view folder) {
  auto g = TryAcquireRecoveryParentGuard(path, folder);
  // Only "not covered" leads on to the successor. A parent whose lease is held returns that error
  // as it is, so a busy parent stops the move even if a later branch would cover this one.
  if (g || !Is(g.error(), ErrRecoveryBranchNotCovered)) return g;
  return tryAcquireRecoverySuccessorGuard(path, folder);
}

// The key is joined to both the live folder and the stage, so it must be one plain name. Writing
// and reading the pending file share this test, and a key that was accepted for writing is
// accepted again by the next start-up.
bool validRecoveryTrashKey(std::string_view key) {
  if (key.empty() || key == "." || key == "..") return false;
  if (key.find('/') != std::string_view::npos || key.find('\\') != std::string_view::npos) return false;
  return key.ends_with(".jsonl") && !key.ends_with(".events.jsonl");
}

// Absent is a normal answer, false, while a link or a folder in the transcript's place is an
// error. Reconciling then stops and leaves such a stage alone.
Result<bool> regularRecoveryTrashPath(const std::string& path) {
  QM_ASSIGN_OR_RETURN(pathKind k, lstatKind(path));
  if (k == pathKind::absent) return false;
  if (k == pathKind::regular) return true;
  return Failf("recovery trash path is not a regular file: {}", path);
}

Result<std::string> encodeIndented(const std::function<void(json::Writer&)>& body) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  json::Writer w(opts);
  body(w);
  return std::move(w).Finish();
}

// The key is how a later start-up learns which file in the stage is the transcript and which live
// name it came from.
Result<> writeRecoveryTrashPending(const std::string& stage, std::string_view key) {
  if (!validRecoveryTrashKey(key)) return Fail(Error::New("invalid recovery trash key"));
  QM_ASSIGN_OR_RETURN(std::string data,
                      encodeIndented([&](json::Writer& w) { w.BeginObject().KeyString("key", key).EndObject(); }));
  return replaceFileSynced(joinFolder(stage, kRecoveryTrashPendingName), data, ".atomic-", 0644);
}

Result<std::string> readRecoveryTrashPending(const std::string& stage) {
  QM_ASSIGN_OR_RETURN(std::string data, readBoundedText(joinFolder(stage, kRecoveryTrashPendingName), kMaxMarkerBytes));
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(data));
  QM_ASSIGN_OR_RETURN(json::Record r,
                      json::Record::Root(doc, "recoveryTrashPendingMeta", "store.recoveryTrashPendingMeta"));
  std::string key;
  QM_TRY(r.String("key", key));
  key = text::Trimmed(key);
  // This also refuses a key that is empty or blank, before any path is built from it.
  if (!validRecoveryTrashKey(key)) return Fail(Error::New("invalid recovery trash key"));
  return key;
}

Result<> clearRecoveryTrashPending(const std::string& item) {
  const std::string p = joinFolder(item, kRecoveryTrashPendingName);
  writeStep("trash-clear-pending", p);
  auto r = osfile::Remove(p);
  // A pending file that is already gone counts as cleared, so the step can be repeated.
  if (!r && !osfile::IsNotExist(r.error())) return r;
  (void)osfile::SyncDir(item);
  return Ok();
}

// The record of a published item. Written through a temporary file: a record
// cut short by a crash would otherwise stand for good, as the completion
// only writes a missing one.
Result<> writeRecoveryTrashMetaExisting(const std::string& item, std::string_view key) {
  // replaceFileSynced creates a missing folder, so without this check an item that had vanished
  // would come back holding nothing but a record. The not-exist error lets callers recognise that
  // case and carry on.
  QM_ASSIGN_OR_RETURN(pathKind k, lstatKind(item));
  if (k != pathKind::folder) return Fail(platform::NewOSError("open", item, ENOENT));
  const int64_t ms = unixMillis(DefaultClock().Now());
  QM_ASSIGN_OR_RETURN(std::string data, encodeIndented([&](json::Writer& w) {
                        w.BeginObject().KeyString("key", key).KeyInt("deletedAt", ms).EndObject();
                      }));
  return replaceFileSynced(joinFolder(item, kRecoveryTrashMetaName), data, ".atomic-", 0644);
}

// For a target that may not exist yet; the folder is made before the check that requires it.
Result<> writeRecoveryTrashMeta(const std::string& item, std::string_view key) {
  QM_TRY(osfile::MkdirAll(item, 0755));
  return writeRecoveryTrashMetaExisting(item, key);
}

Result<> moveRecoveryTrashPath(const std::string& from, const std::string& to) {
  if (from.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(pathKind k, lstatKind(from));
  // A source that is absent counts as moved. This is what makes a move repeatable: after a crash
  // the same list is run again and the files already in the stage are passed over.
  if (k == pathKind::absent) return Ok();
  // Made only once there is something to move, so a branch without sub-agent runs gets no empty
  // "subagents" folder.
  QM_TRY(osfile::MkdirAll(FolderOf(to), 0755));
  writeStep("trash-move", from);
  // Never over something already there: a stage only receives, it never replaces.
  return platform::RenameNoReplace(from, to);
}

Result<> moveRecoverySubagentArtifacts(const std::string& folder, const std::string& session_path,
                                       const std::string& stage) {
  // Runs are looked up by the branch's stem, so those of other sessions in the same folder stay
  // where they are.
  QM_ASSIGN_OR_RETURN(std::vector<SubagentFiles> runs, listSubagentFiles(folder, BranchID(session_path)));
  const std::string dest = joinFolder(stage, "subagents");
  for (const auto& run : runs) {
    std::vector<std::string> files{run.SessionPath, run.MetaPath};
    for (auto& s : SessionSidecarFiles(run.SessionPath)) files.push_back(std::move(s));
    for (const auto& f : files) {
      if (f.empty()) continue;
      // Only the file name is kept: <folder>/subagents/sa_1.jsonl lands at
      // <stage>/subagents/sa_1.jsonl. A path listed twice does no harm, as it is absent the second
      // time.
      QM_TRY(moveRecoveryTrashPath(f, joinFolder(dest, fs::path(f).filename().string())));
    }
  }
  return Ok();
}

Result<> moveRecoveryTrashArtifacts(const std::string& folder, const std::string& session_path,
                                    const std::string& stage) {
  // The transcript itself is not in this list and is not moved here. The first failure ends the
  // loop and leaves the remaining files at their live paths for a later run.
  for (const auto& c : recoveryTrashSidecars(session_path)) {
    QM_TRY(moveRecoveryTrashPath(c, joinFolder(stage, fs::path(c).filename().string())));
  }
  QM_TRY(moveRecoverySubagentArtifacts(folder, session_path, stage));
  (void)osfile::SyncDir(stage);
  (void)osfile::SyncDir(folder);
  return Ok();
}

// Makes a new, empty folder under a random name. Until the pending file is written into it,
// reconciling passes it over.
Result<std::string> reserveRecoveryTrashStage(const std::string& folder) {
  const std::string trash = joinFolder(folder, kRecoveryTrashDir);
  QM_TRY(osfile::MkdirAll(trash, 0755));
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t buf[8];
    QM_TRY(platform::CryptoRandom(buf));
    std::string suffix;
    // Two hex digits a byte, zero-padded, so eight bytes always give sixteen characters; the bytes
    // 10 and 255 give "0aff".
    for (uint8_t b : buf) suffix += fmt::format("{:02x}", b);
    const std::string stage = joinFolder(trash, std::string(kRecoveryTrashStagingPrefix) + suffix);
    std::error_code ec;
    writeStep("trash-reserve", stage);
    // create_directory returns false without an error code when the folder already exists, so ec
    // separates a taken name from a real failure.
    if (!fs::create_directory(stage, ec)) {
      if (ec) return Fail(platform::NewOSError("mkdir", stage, ec.value()));
      continue;  // taken: another name
    }
    // Renaming keeps the mode, so the published item is open to its owner only as well.
    QM_TRY(osfile::Chmod(stage, 0700));
    (void)osfile::SyncDir(trash);
    return stage;
  }
  return Fail(Error::New("could not reserve a recovery trash stage"));
}

// Gives the stage its final name with a single rename, so an item appears in the trash with its
// companions already inside.
Result<std::string> publishRecoveryTrashStage(const std::string& folder, std::string_view key,
                                              const std::string& stage) {
  const std::string trash = joinFolder(folder, kRecoveryTrashDir);
  const std::string k(key);
  const size_t dot = k.rfind('.');
  const std::string stem = dot == std::string::npos ? k : k.substr(0, dot);
  // Read once, so that repeated attempts differ by n alone.
  const int64_t ms = unixMillis(DefaultClock().Now());
  for (int n = 0; n < 1000; ++n) {
    // The first choice is the key itself, which makes the item a folder named like the transcript.
    // If s.jsonl is taken and ms is 1700000000000, the next name is "s-recovery-1700000000000-1".
    const std::string name = n == 0 ? k : fmt::format("{}-recovery-{}-{}", stem, ms, n);
    const std::string target = joinFolder(trash, name);
    QM_ASSIGN_OR_RETURN(pathKind k2, lstatKind(target));
    if (k2 != pathKind::absent) continue;
    writeStep("trash-publish", stage);
    auto r = platform::RenameNoReplace(stage, target);
    if (r) {
      (void)osfile::SyncDir(trash);
      return target;
    }
    // The rename may have failed because another process took the name after the check above. If
    // the target exists now, the next name is tried; if it is still absent, the failure had some
    // other cause and is returned.
    QM_ASSIGN_OR_RETURN(pathKind now, lstatKind(target));
    if (now == pathKind::absent) return Fail(r.error());
  }
  return Fail(Error::New("could not publish recovery trash target"));
}

// Expects the transcript to be in the stage already and guard to be held on session_path. The
// first step may be repeated, so this serves both a fresh move and one resumed after a crash.
Result<> finishRecoveryTrashStage(const std::string& folder, const std::string& session_path, std::string_view key,
                                  const std::string& stage, SessionRemovalGuard& guard) {
  QM_TRY(moveRecoveryTrashArtifacts(folder, session_path, stage));
  QM_ASSIGN_OR_RETURN(std::string item, publishRecoveryTrashStage(folder, key, stage));
  auto meta = writeRecoveryTrashMetaExisting(item, key);
  // Not-exist means the item disappeared after it was published. There is then no pending file to
  // clear, and the guard is still released below.
  if (!meta && !osfile::IsNotExist(meta.error())) return meta;
  if (meta) QM_TRY(clearRecoveryTrashPending(item));
  writeStep("trash-release", session_path);
  // Last, because the guard has to cover the companions until they have left their live paths.
  return guard.RemoveSidecarsAndRelease();
}

// Undoes a stage whose transcript never left its place. Anything beside the pending file means
// that companions were moved without their transcript, and the stage is then kept and reported.
Result<> removeEmptyRecoveryTrashStage(const std::string& stage) {
  QM_ASSIGN_OR_RETURN(std::vector<folderEntry> entries, readFolderSorted(stage));
  if (entries.size() != 1 || entries[0].name != kRecoveryTrashPendingName || entries[0].is_dir) {
    return Fail(Error::New("recovery trash stage contains artifacts without a transcript"));
  }
  writeStep("trash-unstage", stage);
  // The folder must be empty before it can be removed. A crash between the two removals leaves an
  // empty stage, which later runs pass over.
  QM_TRY(osfile::Remove(joinFolder(stage, kRecoveryTrashPendingName)));
  return osfile::Remove(stage);
}

// The folder's name tells the phase: with the staging prefix the move still has to be finished or
// undone, without it the item is published and lacks at most its record and the clearing of the
// pending file.
Result<> reconcileRecoveryTrashStage(const std::string& folder, const std::string& stage) {
  QM_ASSIGN_OR_RETURN(std::string key, readRecoveryTrashPending(stage));
  QM_ASSIGN_OR_RETURN(bool staged, regularRecoveryTrashPath(joinFolder(stage, key)));
  const std::string name = fs::path(stage).filename().string();
  if (name.starts_with(kRecoveryTrashStagingPrefix)) {
    const std::string live_path = joinFolder(folder, key);
    QM_ASSIGN_OR_RETURN(bool live, regularRecoveryTrashPath(live_path));
    // A transcript in both places leaves no way to tell which one counts, so neither is touched.
    // Live only means that the move had not begun, staged only that it has to be finished.
    if (live && staged) return Fail(Error::New("live and staged recovery transcripts both exist"));
    if (live) return removeEmptyRecoveryTrashStage(stage);
    if (!staged) return Fail(Error::New("recovery trash stage is missing transcript"));
    // The guard is taken on the live name although the transcript has left it, because companions
    // may still lie there.
    QM_ASSIGN_OR_RETURN(SessionRemovalGuard guard, TryAcquireSessionRemovalGuard(live_path));
    return finishRecoveryTrashStage(folder, live_path, key, stage, guard);
  }
  if (!staged) return Fail(Error::New("published recovery trash item is missing transcript"));
  QM_ASSIGN_OR_RETURN(pathKind meta, lstatKind(joinFolder(stage, kRecoveryTrashMetaName)));
  // An existing record is kept, so the deletion time of the first attempt stands.
  if (meta == pathKind::absent) {
    auto w = writeRecoveryTrashMetaExisting(stage, key);
    if (!w) {
      if (osfile::IsNotExist(w.error())) return Ok();
      return w;
    }
  }
  return clearRecoveryTrashPending(stage);
}

// Moves into a target fixed by the caller, with no staging and no choice of another name. Files
// already moved are passed over, so it can be run again.
Result<> finishRecoveryTrashMove(const std::string& folder, const std::string& session_path, std::string_view key,
                                 const std::string& target, SessionRemovalGuard& guard) {
  QM_TRY(osfile::MkdirAll(target, 0755));
  QM_TRY(moveRecoveryTrashArtifacts(folder, session_path, target));
  QM_TRY(writeRecoveryTrashMeta(target, key));
  // Cleared after the moves and the record: if one of those fails, the marker stays and the
  // cleanup can be tried again.
  QM_TRY(ClearCleanupPending(session_path));
  return guard.RemoveSidecarsAndRelease();
}

}  // namespace

// A blank path gives an empty list. Some entries are folders, such as the outputs, and are renamed
// whole. An entry added here moves with the branch with no further change, since
// moveRecoveryTrashArtifacts goes through this list.
std::vector<std::string> recoveryTrashSidecars(std::string_view p) {
  if (text::TrimSpace(p).empty()) return {};
  return {SessionMeta(p),
          SessionGoalState(p),
          SessionEventLog(p),
          SessionWireLog(p),
          SessionEventLogDamaged(p),
          SessionEventIndex(p),
          SessionDisplayIndexPath(p),
          SessionConflicts(p),
          SessionRecoveryState(p),
          SessionContext(p),
          std::string(text::TrimSpace(p)) + ".telemetry.json",
          SessionCheckpointsDir(p),
          SessionJobsDir(p),
          SessionInboxDir(p),
          SessionOutputsDir(p)};
}

bool SessionLeaseHeld(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return false;
  return sessionLeaseHeldLocally(session_path) || SessionLeaseHeldByOtherRuntime(session_path);
}

bool RecoveryBranchCoveredByParent(std::string_view session_path, std::string_view folder) {
  const std::string p(session_path);
  auto m = recoveryBranchMeta(p);
  return m && recoveryBranchCoveredByParent(p, folder, m->meta);
}

Result<SessionRemovalGuard> TryAcquireRecoveryParentGuard(std::string_view session_path, std::string_view folder) {
  const std::string p(session_path);
  auto m = recoveryBranchMeta(p);
  if (!m) return Fail(ErrRecoveryBranchNotCovered);
  auto parent = recoveryParentTranscript(folder, p, m->meta);
  // Checked before any guard is taken, so that a parent id which is a path or names the branch
  // itself never leads to a lock.
  if (!parent || *parent == p || !IsVisibleSession(*parent)) return Fail(ErrRecoveryBranchNotCovered);
  QM_ASSIGN_OR_RETURN(SessionRemovalGuard guard, TryAcquireSessionRemovalGuard(*parent));
  // The parent may have been saved to or marked for cleanup before the guard was held, so the
  // first look does not count.
  if (!recoveryBranchCoveredByParent(p, folder, m->meta)) return Fail(ErrRecoveryBranchNotCovered);
  return guard;
}

// The list is a snapshot taken without guards, and a branch may change before the caller acts on
// it; trashCoveredRecoveryBranch therefore checks again. A blank or missing folder gives an empty
// list.
Result<std::vector<std::string>> ReclaimableRecoveryBranches(std::string_view folder_in, Time now, Duration min_idle) {
  std::vector<std::string> out;
  const std::string folder = text::Trimmed(folder_in);
  if (folder.empty()) return out;
  auto entries = readFolderSorted(folder);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return out;
    return Fail(entries.error());
  }
  for (const auto& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".jsonl") || e.name.ends_with(".events.jsonl")) continue;
    const std::string p = joinFolder(folder, e.name);
    if (!IsVisibleSession(p)) continue;
    auto m = recoveryBranchMeta(p);
    // A branch without a parent id is not listed even when a successor covers it, though
    // trashCoveredRecoveryBranch accepts one if asked directly.
    if (!m || text::TrimSpace(m->meta.ParentID).empty()) continue;
    // Age and lease are tested before coverage, which has to load whole transcripts.
    if (!recoveryBranchIdle(p, now, min_idle, m->meta) || SessionLeaseHeld(p)) continue;
    if (recoveryBranchCoveredByParent(p, folder, m->meta) || recoveryBranchSuccessor(p, folder, m->meta)) {
      out.push_back(p);
    }
  }
  return out;
}

Result<> trashCoveredRecoveryBranch(std::string_view session_path, std::string_view folder_in, bool grace_check) {
  const auto style = path::PathStyle::Posix;
  const std::string p = path::Clean(text::TrimSpace(session_path), style);
  const std::string folder = path::Clean(text::TrimSpace(folder_in), style);
  // With folder "/d", "/d/s.jsonl" passes and "/d/sub/s.jsonl" is refused. The "." tests catch
  // blank arguments, which clean to that.
  if (p == "." || folder == "." || path::Dir(p, style) != folder) {
    return Fail(Error::New("recovery branch must be a direct child of its session directory"));
  }
  const std::string key = path::Base(p, style);
  if (!key.ends_with(".jsonl") || key.ends_with(".events.jsonl")) {
    return Fail(Error::New("invalid recovery session path"));
  }
  // Held until the move is over, so that the copy which makes this branch redundant is not removed
  // meanwhile.
  QM_ASSIGN_OR_RETURN(SessionRemovalGuard cover, tryAcquireRecoveryCoverageGuard(p, folder));
  QM_ASSIGN_OR_RETURN(SessionRemovalGuard own, TryAcquireSessionRemovalGuard(p));
  if (grace_check) {
    auto m = LoadBranchMeta(p);
    // Metadata that cannot be loaded is treated as too young, which keeps the branch.
    if (!m || !m->found || !recoveryBranchIdle(p, maintenanceNow(), kRecoveryTrashGrace, m->meta)) {
      return Fail(ErrRecoveryBranchInGracePeriod);
    }
  }
  // Everything is judged again now that both guards are held. Nothing has been created up to here,
  // so a refusal leaves no trash folder behind.
  if (!recoveryBranchRedundant(p, folder)) return Fail(ErrRecoveryBranchNotCovered);
  QM_ASSIGN_OR_RETURN(std::string stage, reserveRecoveryTrashStage(folder));
  // Must come before the transcript moves. A crash right after it leaves a stage that can simply
  // be removed; in the reverse order the transcript would sit in a stage with no key to finish the
  // move by.
  QM_TRY(writeRecoveryTrashPending(stage, key));
  writeStep("trash-stage-transcript", p);
  QM_TRY(platform::RenameNoReplace(p, joinFolder(stage, key)));
  (void)osfile::SyncDir(stage);
  (void)osfile::SyncDir(folder);
  auto r = finishRecoveryTrashStage(folder, p, key, stage, own);
  own.Release();
  cover.Release();
  return r;
}

Result<> reconcileRecoveryTrashStages(std::string_view folder_in) {
  const std::string folder = text::Trimmed(folder_in);
  if (folder.empty()) return Ok();
  const std::string trash = joinFolder(folder, kRecoveryTrashDir);
  auto entries = readFolderSorted(trash);
  if (!entries) {
    if (osfile::IsNotExist(entries.error())) return Ok();
    return Fail(entries.error());
  }
  std::vector<Error> errs;
  for (const auto& e : *entries) {
    // Finished items and stages that were reserved but never used both lack the pending file and
    // are passed over.
    if (!e.is_dir) continue;
    const std::string stage = joinFolder(trash, e.name);
    auto info = osfile::Lstat(joinFolder(stage, kRecoveryTrashPendingName));
    if (!info) {
      if (!osfile::IsNotExist(info.error()))
        errs.push_back(Wrap(info.error(), "inspect recovery trash stage {}", stage));
      continue;
    }
    // Errors are collected and joined at the end, so one stuck stage does not keep the others from
    // being completed.
    if (auto r = reconcileRecoveryTrashStage(folder, stage); !r) {
      errs.push_back(Wrap(r.error(), "reconcile recovery trash stage {}", stage));
    }
  }
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

trashPendingResult reconcileRecoveryTrashPending(std::string_view session_path, std::string_view /*marker_path*/,
                                                 std::string_view operation, int64_t /*created_at_ms*/) {
  constexpr std::string_view kPrefix = "recovery-trash:";
  const std::string op = text::Trimmed(operation);
  // Unhandled, with no error: the marker belongs to some other operation.
  if (!op.starts_with(kPrefix)) return {};
  const std::string target = op.substr(kPrefix.size());
  // "recovery-trash:old-item" gives the folder .trash/old-item. A name with a separator, or "..",
  // would lead out of the trash.
  if (target.empty() || target == "." || target == ".." || target.find('/') != std::string::npos ||
      target.find('\\') != std::string::npos) {
    return {true, Error::New("invalid recovery trash target")};
  }
  const auto style = path::PathStyle::Posix;
  const std::string p = path::Clean(text::TrimSpace(session_path), style);
  const std::string folder = path::Dir(p, style);
  auto guard = TryAcquireSessionRemovalGuard(p);
  // The marker is one of ours even though the guard could not be had, so it is reported as handled
  // with the error.
  if (!guard) return {true, guard.error()};
  auto r = finishRecoveryTrashMove(folder, p, path::Base(p, style),
                                   joinFolder(joinFolder(folder, kRecoveryTrashDir), target), *guard);
  guard->Release();
  return {true, r ? Error() : r.error()};
}

}  // namespace qm::store
