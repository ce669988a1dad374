// Undo of the last committed rewind or single-file revert: a transaction
// of its own whose targets are the parent's with the two sides swapped, and
// which puts the conversation and checkpoints back from the parent's
// payloads. Refused, writing nothing, when anything changed since.
#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "text/quote.h"

namespace qm::checkpoint {

namespace {

// Releases the barrier on every way out. It must be created only after TryEnterExclusive has
// succeeded, or it would give up a hold that was not taken. UndoRewind calls the commit step while
// it is alive, so the whole undo runs under one hold.
struct exclusiveHold {
  MutationBarrier& b;
  ~exclusiveHold() { b.ExitExclusive(); }
};

// The first reason a parent target no longer shows what the rewind left.
std::optional<RewindConflict> changedSinceRewind(const TransactionTarget& t, const Fingerprint& fp) {
  // For a deleted target only existence counts; anything now at the path is a conflict, whatever
  // its content.
  if (t.Action == "delete") {
    if (!fp.Existed) return std::nullopt;
    return RewindConflict{.Path = t.Path, .Reason = "manual_edit", .CurrentSHA = fp.SHA256};
  }
  // An empty digest or a mode of 0 means not known and is not compared. With both known, 0644
  // recorded against 0600 found is a difference.
  const bool same = fp.Existed == t.RestoreExisted &&
                    (!fp.Existed || ((t.RestoreSHA.empty() || t.RestoreSHA == fp.SHA256) &&
                                     (t.RestoreMode == 0 || fp.Mode == 0 || t.RestoreMode == fp.Mode)));
  if (same) return std::nullopt;
  std::string reason;
  if (fp.Existed && t.RestoreExisted) {
    // A mode difference takes precedence: when content and mode both differ, the reason is
    // mode_change.
    reason = t.RestoreMode != 0 && fp.Mode != 0 && t.RestoreMode != fp.Mode ? "mode_change" : "manual_edit";
  } else {
    // The file should be there and is gone, or should be absent and is there.
    reason = t.RestoreExisted ? "external_change" : "deleted_and_recreated";
  }
  return RewindConflict{.Path = t.Path,
                        .Reason = reason,
                        .LastOwnedSHA = t.RestoreSHA,
                        .CurrentSHA = fp.SHA256,
                        .CheckpointMode = t.RestoreMode,
                        .CurrentMode = fp.Mode};
}

}  // namespace

// Puts the conversation and checkpoints back to what the rewind had left, for an undo that fails
// after it began changing them. The checkpoint cut is tried even if the conversation cut failed,
// and both errors are joined. Without an applier, or when the scope has no conversation, it does
// nothing and reports success.
Error TurnStore::restoreOriginalRewind(const TransactionManifest& parent, ConversationApplier* applier) {
  if (!applier || !scopeHasConversation(parent.Scope)) return Error();
  Error cut;
  if (parent.HasBoundary) cut = applier->ApplyConversationTruncate(parent.BoundaryIndex, parent.ConversationForward);
  Error trunc = applier->TruncateCheckpoints(parent.TruncateFrom);
  return Error::Join({cut, trunc});
}

std::pair<RewindResult, Error> TurnStore::UndoRewind(std::string_view transaction_id, ConversationApplier* applier) {
  RewindResult res;
  // Copies res with the conflicts gathered so far, so those must be added before calling it.
  // Without an explicit error the short text serves as both.
  auto refuse = [&](std::string text, Error err = Error()) {
    res.Error = text;
    return std::pair{res, err ? err : Error::New(std::move(text))};
  };
  TransactionManifest parent;
  {
    // mu_ is held only while checking and copying last_. The rest works on the copy, so file and
    // conversation work does not run under this lock.
    std::lock_guard lock(mu_);
    if (!last_ || last_->ID != transaction_id || last_->State != kStateCommitted) {
      return refuse("undo not available", Errorf("undo not available for {}", text::Quote(transaction_id)));
    }
    parent = *last_;
  }
  if (!barrier_.TryEnterExclusive()) {
    res.Conflicts.push_back({.Path = "", .Reason = "active_writer"});
    return refuse("workspace mutation in progress");
  }
  exclusiveHold held{barrier_};
  if (auto writers = ActiveWriters(); !writers.empty()) {
    // One entry per writer, with no path, since a writer blocks the undo as a whole and not a
    // single file.
    for (size_t i = 0; i < writers.size(); ++i) res.Conflicts.push_back({.Path = "", .Reason = "active_writer"});
    return refuse("active background writer");
  }
  // The conversation the rewind left must still be the one there: an undo
  // puts back the conversation of before the rewind, and would drop every
  // message that came after.
  if (applier && !parent.ConversationDigest.empty()) {
    auto now = applier->CurrentConversation();
    if (now && !(*now == ConversationMark{parent.ConversationCount, parent.ConversationDigest})) {
      res.Conflicts.push_back({.Path = "", .Reason = "stale_plan"});
      return refuse("conversation changed since rewind");
    }
  }
  for (const auto& t : parent.Targets) {
    auto [fp, err] = FingerprintPath(root_, t.AbsPath);
    // A missing file is not a failure here; its fingerprint goes on to changedSinceRewind, which
    // decides whether absence was expected.
    if (err && !fileutil::osfile::IsNotExist(err)) {
      return refuse(err.Message(), Wrap(err, "fingerprint {} before undo", t.Path));
    }
    if (auto c = changedSinceRewind(t, fp)) {
      res.Conflicts.push_back(*c);
      return refuse("file changed since rewind", Errorf("file changed since rewind: {}", t.Path));
    }
  }

  TransactionManifest undo;
  undo.ID = newID("tx");
  undo.SessionID = parent.SessionID;
  undo.WorkspaceRoot = parent.WorkspaceRoot;
  undo.Turn = parent.Turn;
  undo.Scope = parent.Scope;
  undo.SessionRevision = parent.SessionRevision;
  undo.State = std::string(kStatePrepared);
  undo.Kind = "undo";
  undo.CreatedAt = now();
  undo.UpdatedAt = now();
  undo.ParentTransaction = parent.ID;
  undo.HasBoundary = parent.HasBoundary;
  undo.BoundaryIndex = parent.BoundaryIndex;
  // The payloads are copied as they are, not swapped like the file sides. commitUndoTransaction
  // reads them from the parent.
  undo.ConversationForward = parent.ConversationForward;
  undo.CheckpointBackup = parent.CheckpointBackup;
  undo.TruncateFrom = parent.TruncateFrom;
  for (size_t i = 0; i < parent.Targets.size(); ++i) {
    const TransactionTarget& p = parent.Targets[i];
    TransactionTarget t;
    t.Path = p.Path;
    t.AbsPath = p.AbsPath;
    // If the rewind replaced "new" with "old", the parent has Restore = old and Forward = new. The
    // undo gets Restore = new and Forward = old, so publishing it brings "new" back and
    // compensating it returns to "old".
    t.RestoreExisted = p.ForwardExisted;
    t.RestoreMode = p.ForwardMode;
    t.RestoreSHA = p.ForwardSHA;
    t.RestoreBlob = p.ForwardBlob;
    t.RestoreInline = p.ForwardInline;
    t.ForwardExisted = p.RestoreExisted;
    t.ForwardMode = p.RestoreMode;
    t.ForwardSHA = p.RestoreSHA;
    t.ForwardBlob = p.RestoreBlob;
    t.ForwardInline = p.RestoreInline;
    // A file that did not exist before the rewind was created by it, so undoing means deleting it.
    // Deletes get a backup path but no publish temp, as there is no content to stage.
    t.Action = p.ForwardExisted ? "write" : "delete";
    auto [tmp, bak] = internal::transactionSiblingPaths(t.AbsPath, undo.ID, i);
    if (t.Action == "write") t.PublishTmp = tmp;
    t.BackupPath = bak;
    undo.Targets.push_back(std::move(t));
  }
  // Recorded as prepared before any temp is written, so the temp paths are on record before the
  // files exist.
  if (Error e = persistTransaction(undo)) return refuse(e.Message(), e);
  if (Error e = writePublishTemps(undo)) {
    for (const auto& u : undo.Targets)
      if (!u.PublishTmp.empty()) (void)secureRemove(root_, u.PublishTmp);
    (void)abortTransaction(undo, e);
    return refuse(e.Message(), e);
  }
  undo.UpdatedAt = now();
  if (Error e = persistTransaction(undo)) {
    // No target has been published yet, so the list of stages handed to the compensation is empty.
    std::vector<FileStage> none;
    Error f = failTransactionAfterStateCompensation(undo, none, e, Error());
    return refuse(f.Message(), f);
  }
  return commitUndoTransaction(undo, parent, applier);
}

std::pair<RewindResult, Error> TurnStore::commitUndoTransaction(TransactionManifest& undo, TransactionManifest& parent,
                                                                ConversationApplier* applier) {
  RewindResult res;
  std::vector<FileStage> stages;
  // Stages are copied into the result after the compensation ran, so they include whatever it
  // recorded there.
  auto fail = [&](const Error& cause, const Error& state_err = Error()) {
    Error e = failTransactionAfterStateCompensation(undo, stages, cause, state_err);
    res.Files = stages;
    res.Error = e.Message();
    res.OK = false;
    res.UndoAvailable = false;
    return std::pair{res, e};
  };
  undo.State = std::string(kStateCommitting);
  undo.UpdatedAt = now();
  // The committing state is stored before the first target is touched, so a crash during
  // publishing leaves a record that a commit was under way.
  if (Error e = persistTransaction(undo)) return fail(e);
  res.TransactionID = undo.ID;
  res.Coverage = "complete";
  if (auto out = publishTargets(undo, stages, res, nullptr); out.err) return fail(out.err);
  res.Files = stages;
  if (applier && !parent.ConversationForward.empty()) {
    if (Error e = applier->RestoreConversation(parent.ConversationForward)) {
      // The argument is evaluated first, so the conversation side is put back before fail starts
      // compensating the files. Its error goes along as the second cause.
      return fail(e, restoreOriginalRewind(parent, applier));
    }
    res.ConversationOK = true;
  }
  if (!parent.CheckpointBackup.empty()) {
    if (applier) {
      if (Error e = applier->RestoreCheckpoints(parent.CheckpointBackup)) {
        return fail(e, restoreOriginalRewind(parent, applier));
      }
    } else if (Error e = restoreCheckpointBackup(parent.CheckpointBackup)) {
      // Without an applier the conversation was not touched, so only the files need compensating.
      return fail(e);
    }
  }
  undo.State = std::string(kStateCommitted);
  undo.UpdatedAt = now();
  // Until the committed state is stored the undo can still be rolled back, which is why the
  // backups are dropped only after this succeeds.
  if (Error e = persistTransaction(undo)) return fail(e, restoreOriginalRewind(parent, applier));
  dropCommittedBackups(undo);
  parent.State = std::string(kStateUndone);
  parent.UpdatedAt = now();
  // Only logged: the undo is already committed, and failing now would report a finished change as
  // undone.
  if (Error e = persistTransaction(parent)) log::Warn("checkpoint: persist original transaction as undone", {{"err", e}});
  {
    std::lock_guard lock(mu_);
    // With last_ cleared, a second undo of the same transaction is refused as not available.
    last_.reset();
  }
  res.OK = true;
  res.UndoAvailable = false;
  return {res, Error()};
}

}  // namespace qm::checkpoint
