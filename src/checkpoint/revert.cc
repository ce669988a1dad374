// Single-file revert: one file the session changed put back to its state
// before the session first changed it, previewed against what the session
// last left there and committed as a one-target transaction that can be
// undone like a rewind.
#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/encoding/encoding.h"

namespace qm::checkpoint {

namespace enc = fileutil::encoding;

namespace {

// Releases the barrier when the scope ends, so that each refusal after it in CommitFileRevert lets
// writers in again. Build it only after TryEnterExclusive has succeeded, because the destructor
// calls ExitExclusive unconditionally.
struct exclusiveSection {
  MutationBarrier& b;
  ~exclusiveSection() { b.ExitExclusive(); }
};

// Decides whether the file still is what the preview saw. Content is left out of the comparison
// because PrepareFileRevert clears it before keeping the fingerprint; size and hash stand in for
// it.
bool sameFile(const Fingerprint& a, const Fingerprint& b) {
  return a.Existed == b.Existed && a.IsDir == b.IsDir && a.IsSymlink == b.IsSymlink && a.Nlink == b.Nlink &&
         a.Mode == b.Mode && a.Size == b.Size && a.SHA256 == b.SHA256;
}

}  // namespace

// Starts from turn 0 and returns the stored key along with the revision, since the key may be
// spelled differently from the path asked for.
std::optional<std::pair<std::string, FileRevision>> TurnStore::earliestRevisionFor(std::string_view p) const {
  const auto revisions = earliestRevisions(0);
  if (auto it = revisions.find(std::string(p)); it != revisions.end()) return *it;
  auto want = safePath(root_, p);
  if (!want) return std::nullopt;
  // No key matched literally, so both sides are resolved against the root and compared as absolute
  // paths. A key that does not resolve is passed over.
  for (const auto& [k, r] : revisions) {
    auto abs = safePath(root_, k);
    if (abs && *abs == *want) return std::pair{k, r};
  }
  return std::nullopt;
}

// Reports an unusable file as a plan with CanFiles false and a reason, not as an error. The early
// returns hand back a plan that was not kept; only a plan that reaches keepPlanLocked is stored
// for a commit.
Result<RewindPlan> TurnStore::PrepareFileRevert(std::string_view path, int64_t session_revision) {
  RewindPlan p;
  p.PlanID = newID("plan");
  p.Scope = kScopeCode;
  p.Files = {std::string(path)};
  p.FileCount = 1;
  p.SessionRevision = session_revision;
  // Read before the file is fingerprinted, so a generation change during the rest of the preview
  // also makes the commit refuse the plan as stale.
  p.WorkspaceToken = std::to_string(barrier_.Generation());
  p.CreatedAt = now();
  p.Path = std::string(path);
  auto notOwned = [&] {
    p.CanFiles = false;
    p.DisabledReason = "file is not session-owned";
    return p;
  };
  if (!FileStateOf(path).second) return notOwned();
  auto abs = safePath(root_, path);
  if (!abs) {
    p.CanFiles = false;
    p.DisabledReason = "path unsafe";
    p.Conflicts.push_back({.Path = std::string(path), .Reason = "path_unsafe"});
    return p;
  }
  auto found = earliestRevisionFor(path);
  if (!found) return notOwned();
  const auto& [k, r] = *found;
  // From here the plan carries the stored key, which the commit looks up again. Files and the
  // conflicts keep the caller's spelling.
  p.Path = k;
  // Without a recorded state after the session's change there is nothing to compare the current
  // file with. The plan id is cleared, so the caller gets no id to commit.
  if (!r.AfterExisted && r.AfterSHA256.empty()) {
    p.PlanID.clear();
    p.Legacy = true;
    p.Coverage = "legacy";
    p.CanFiles = false;
    p.DisabledReason = "legacy checkpoint cannot verify later manual edits";
    return p;
  }
  std::optional<Fingerprint> preview;
  auto [fp, err] = FingerprintPath(root_, *abs);
  if (err) {
    p.CanFiles = false;
    p.DisabledReason = "current file identity unavailable";
    p.Conflicts.push_back({.Path = std::string(path), .Reason = "external_change"});
  } else {
    const std::string reason = internal::changeVerdict(r, fp);
    // A conflict leaves CanFiles true: the commit may still go ahead when the caller passes
    // overwrite_checkpoint.
    p.CanFiles = true;
    if (!reason.empty()) {
      p.Conflicts.push_back({.Path = std::string(path),
                             .Reason = reason,
                             .CheckpointSHA = r.SHA256,
                             .LastOwnedSHA = r.AfterSHA256,
                             .CurrentSHA = fp.SHA256,
                             .CurrentExisted = fp.Existed,
                             .CheckpointExist = r.Existed});
      p.DisabledReason = "conflict requires explicit resolution";
    }
    // Drops the file's bytes so that a waiting plan holds only its identity.
    fp.Content.clear();
    preview = std::move(fp);
  }
  // Runs after the comparison so that its refusal wins. A file that existed but has neither blob
  // nor inline text cannot be written back, whatever resolution is chosen.
  if (r.Existed && r.BlobRef.empty() && !r.Content) {
    p.CanFiles = false;
    p.DisabledReason = "missing file payload";
    p.Conflicts.push_back({.Path = std::string(path), .Reason = "missing_payload"});
  }
  // Taken only around keeping the plan, because earliestRevisionFor reaches earliestRevisions,
  // which locks mu_ itself.
  std::lock_guard lock(mu_);
  keepPlanLocked(p, std::move(preview));
  return p;
}

// Describes both directions in one target: the Restore fields hold the state to put back, the
// Forward fields the state on disk now, which an undo needs. It stages bytes in a sibling temp
// file and leaves replacing the file to the transaction's commit.
Result<TransactionTarget> TurnStore::fileRevertTarget(const std::string& abs, std::string_view tx_id,
                                                     const FileRevision& r) {
  CapturedPath now = CapturePath(abs, kCaptureCap, true, root_);
  TransactionTarget t;
  t.Path = r.Path;
  t.AbsPath = abs;
  t.RestoreExisted = r.Existed;
  t.RestoreMode = r.Mode;
  t.RestoreSHA = r.SHA256;
  t.RestoreBlob = r.BlobRef;
  t.RestoreEncoding = r.Encoding;
  t.ForwardExisted = now.fp.Existed;
  t.ForwardMode = now.fp.Mode;
  t.ForwardSHA = now.fp.SHA256;
  auto [tmp, bak] = internal::transactionSiblingPaths(abs, tx_id, 0);
  t.PublishTmp = tmp;
  t.BackupPath = bak;
  if (r.Existed) {
    // stageRestore: the inline text is stored decoded, so it is encoded back.
    t.Action = "write";
    // The recorded encoding wins, then that of the file on disk, then 0. For example, a revision
    // without an encoding whose file has since been deleted gets 0.
    const int kind = r.Encoding ? *r.Encoding : (now.fp.Existed ? now.fp.EncodingKind : 0);
    std::string bytes;
    auto loaded = loadRevisionBytes(r);
    // loadRevisionBytes succeeds for blob bytes and for inline text alike, so the source is worked
    // out here. Inline text is used when there is no blob reference, or when loading failed but
    // text is at hand; bytes from a blob are written as loaded.
    const bool inlineUsed = (loaded && r.BlobRef.empty() && r.Content) || (!loaded && r.Content);
    if (inlineUsed) {
      bytes = enc::Encode(*r.Content, static_cast<enc::Kind>(kind));
    } else if (loaded) {
      bytes = std::move(*loaded);
    } else {
      return Fail(loaded.error());
    }
    // A revision without a blob reference has its encoded bytes stashed, so the manifest carries
    // its own source for the restore.
    if (t.RestoreBlob.empty()) {
      if (Error e = stashContent(bytes, t.RestoreBlob, t.RestoreInline)) return Fail(e);
    }
    if (Error e = writePublishTemp(tmp, bytes, r.Mode ? r.Mode : 0644)) return Fail(e);
  } else {
    // The file did not exist before the session, so reverting removes it. No temp file was
    // written, hence the empty PublishTmp.
    t.Action = "delete";
    t.PublishTmp.clear();
  }
  if (now.fp.Existed) {
    if (Error e = stashContent(now.fp.Content, t.ForwardBlob, t.ForwardInline, now.fp.SHA256)) return Fail(e);
  }
  return t;
}

// Settles what the plan alone can decide first, then enters the barrier and checks the workspace
// again, and only then stages and persists anything.
std::pair<RewindResult, Error> TurnStore::CommitFileRevert(std::string_view plan_id, std::string_view resolution) {
  RewindResult res;
  auto refuse = [&](std::string text, std::vector<RewindConflict> conflicts = {}) {
    res.Error = text;
    res.Conflicts = std::move(conflicts);
    return std::pair{res, Error::New(std::move(text))};
  };
  auto kept = takePlan(plan_id);
  if (!kept) return refuse("unknown or expired plan");
  const RewindPlan& plan = kept->plan;
  if (plan.Path.empty()) return refuse("not a file plan");
  // Comes before the resolution is looked at, so overwrite_checkpoint cannot force a plan whose
  // payload is missing or whose path could not be read.
  if (!plan.CanFiles) return refuse(plan.DisabledReason, plan.Conflicts);
  if (!plan.Conflicts.empty()) {
    // Keeping the current file needs no write, so this succeeds without entering the barrier or
    // creating a transaction.
    if (resolution == "keep_current") {
      res.OK = true;
      return {res, Error()};
    }
    if (resolution != "overwrite_checkpoint") return refuse("conflict requires explicit resolution", plan.Conflicts);
  }
  if (!barrier_.TryEnterExclusive()) {
    return refuse("workspace mutation in progress", {{.Path = plan.Path, .Reason = "active_writer"}});
  }
  exclusiveSection held{barrier_};
  if (auto writers = ActiveWriters(); !writers.empty()) {
    return refuse("active background writer",
                  std::vector<RewindConflict>(writers.size(), RewindConflict{.Path = "", .Reason = "active_writer"}));
  }
  if (plan.WorkspaceToken != std::to_string(barrier_.Generation())) {
    return refuse("workspace changed since preview", {{.Path = plan.Path, .Reason = "stale_plan"}});
  }
  auto abs = safePath(root_, plan.Path);
  if (!abs) return refuse(abs.error().Message());
  auto [fp, err] = FingerprintPath(root_, *abs);
  // The generation check above covers changes counted by the barrier; this one compares the file
  // itself and so also catches an edit made outside it. A plan kept without a fingerprint is
  // refused too.
  if (err || !kept->preview || !sameFile(fp, *kept->preview)) {
    return refuse("file changed since preview; preview again",
                  {{.Path = plan.Path, .Reason = "stale_plan", .CurrentSHA = fp.SHA256, .CurrentExisted = fp.Existed}});
  }
  auto found = earliestRevisionFor(plan.Path);
  if (!found) return refuse("file is not session-owned");
  auto target = safePath(root_, found->first);
  if (!target) return refuse(target.error().Message());
  TransactionManifest m;
  m.ID = newID("tx");
  m.CreatedAt = now();
  m.UpdatedAt = now();
  m.WorkspaceRoot = root_;
  m.State = std::string(kStatePrepared);
  m.Kind = "file_revert";
  m.Scope = kScopeCode;
  m.Path = found->first;
  auto t = fileRevertTarget(*target, m.ID, found->second);
  if (!t) return refuse(t.error().Message());
  m.Targets.push_back(std::move(*t));
  // The prepared manifest, with its staged target, must be stored before commitTransaction starts,
  // so that a record exists before the file is replaced.
  if (Error e = persistTransaction(m)) return refuse(e.Message());
  return commitTransaction(m, nullptr, nullptr);
}

}  // namespace qm::checkpoint
