// Rewind transactions: a plan committed with a manifest under
// "transactions/" that records every file to publish, the state to come
// back to and the conversation payloads, written after every step, so that
// a later start can reverse whatever a crash interrupted. Files are
// published through a temporary and a backup beside them.
#include <filesystem>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/quote.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;
namespace enc = fileutil::encoding;

namespace {

constexpr std::string_view kMutationInProgress = "workspace mutation in progress";

// A barrier held exclusively until the scope ends.
struct exclusive {
  // Entering is left to the caller: build the guard only after TryEnterExclusive has returned
  // true, because the destructor exits the barrier unconditionally.
  MutationBarrier& b;
  ~exclusive() { b.ExitExclusive(); }
};

// A null injection matches no phase, so the checks in the commit path need no null test of their
// own.
bool injectedAt(const InjectFail* f, std::string_view phase) { return f && f->Phase == phase; }

// One slot for the whole process, empty until a ScopedInjectFail fills it. Access is not locked.
std::optional<InjectFail>& scopedInject() {
  static std::optional<InjectFail> inject;
  return inject;
}

// An injection passed by the caller wins over the scoped one, and null means that nothing is
// injected. The scoped result points into the static slot, so it must not outlive the
// ScopedInjectFail that filled it.
const InjectFail* injection(const InjectFail* given) {
  if (given) return given;
  auto& scoped = scopedInject();
  return scoped ? &*scoped : nullptr;
}

}  // namespace

// Both names stay in the target's own folder, so publishing and backing up are plain renames
// within one directory. The index keeps targets of one transaction apart: target 2 gets names
// ending in "-2.tmp" and "-2.bak".
std::pair<std::string, std::string> internal::transactionSiblingPaths(std::string_view abs, std::string_view tx,
                                                                      size_t index) {
  const auto style = platform::HostPathStyle();
  const std::string dir = path::Dir(abs, style);
  const std::string stem = fmt::format(".{}.quillmot-{}-{}", path::Base(abs, style), tx, index);
  return {path::Join({dir, stem + ".tmp"}, style), path::Join({dir, stem + ".bak"}, style)};
}

Error TurnStore::writePublishTemp(const std::string& p, std::string_view data, uint32_t mode) {
  if (auto w = secureWriteNew(root_, p, data, mode); !w) return Wrap(w.error(), "create publish temp");
  return Error();
}

namespace {

// Temporaries written together are flushed by a few threads at once, so
// that the file system commits their syncs together rather than in turn.
constexpr size_t kSyncBatch = 64;
constexpr size_t kSyncThreads = 8;

// Files are dealt out by stride: with 10 files and 8 threads, thread 0 syncs files 0 and 8, and
// thread 1 syncs 1 and 9. Each thread writes only its own slots of errs, so no lock is needed. An
// empty list starts no thread and succeeds.
Error syncAll(const std::vector<std::shared_ptr<platform::OpenedFile>>& files) {
  std::vector<Error> errs(files.size());
  {
    // The inner scope makes the jthreads join here, before errs is read below.
    std::vector<std::jthread> threads;
    const size_t n = std::min(kSyncThreads, files.size());
    for (size_t t = 0; t < n; ++t) {
      threads.emplace_back([&files, &errs, t, n] {
        for (size_t i = t; i < files.size(); i += n)
          if (auto r = files[i]->Sync(); !r) errs[i] = r.error();
      });
    }
  }
  // The error of the lowest index is reported; later ones are dropped.
  for (const auto& e : errs)
    if (e) return e;
  return Error();
}

}  // namespace

// Writes the temporary of every target that names one and returns only once they are synced. On an
// error it leaves the files already written in place; prepareTransaction's guard removes them.
Error TurnStore::writePublishTemps(const TransactionManifest& m) {
  std::vector<std::shared_ptr<platform::OpenedFile>> written;
  for (size_t i = 0; i < m.Targets.size(); ++i) {
    const auto& t = m.Targets[i];
    if (!t.PublishTmp.empty()) {
      // The bytes come from the manifest's own payload, either a stored blob or the inline copy.
      auto bytes = loadBlobOrInline(t.RestoreBlob, t.RestoreInline);
      if (!bytes) return bytes.error();
      auto f = secureWriteNewUnsynced(root_, t.PublishTmp, *bytes, t.RestoreMode ? t.RestoreMode : 0644);
      if (!f) return Wrap(f.error(), "create publish temp");
      written.push_back(std::move(*f));
    }
    // The test stands outside the block above because the last target may be a delete, which
    // writes nothing, while earlier files still wait for their sync. 130 temporaries go out as 64,
    // 64 and 2, so at most 64 handles are held here at once.
    if (!written.empty() && (written.size() == kSyncBatch || i + 1 == m.Targets.size())) {
      if (Error e = syncAll(written)) return Wrap(e, "create publish temp");
      written.clear();
    }
  }
  return Error();
}

// A store without a folder keeps no manifests, and this then succeeds without writing. Callers can
// therefore persist after every step without asking which kind of store they have.
Error TurnStore::persistTransaction(TransactionManifest& m) {
  if (folder_.empty()) return Error();
  auto body = EncodeManifest(m);
  if (!body) return body.error();
  if (auto w = fileutil::AtomicWriteFileStrict(txManifestPath(m.ID), *body, 0600); !w) return w.error();
  return Error();
}

// The manifest in memory is marked aborted before the write, so it stays aborted even when the
// write fails and its error is returned. An empty cause clears the recorded error.
Error TurnStore::abortTransaction(TransactionManifest& m, const Error& cause) {
  m.State = std::string(kStateAborted);
  m.Error = cause ? cause.Message() : std::string();
  m.UpdatedAt = now();
  return persistTransaction(m);
}

// On success exactly one of the two outputs is set here: the blob reference when there is a blob
// store, otherwise the inline copy. Empty data still yields an engaged optional, which keeps an
// empty file distinct from a missing payload. A digest, when given, must belong to these same
// bytes.
Error TurnStore::stashContent(std::string_view data, std::string& blob, std::optional<std::string>& inline_bytes,
                               std::string digest) {
  if (!blobs_) {
    inline_bytes = std::string(data);
    return Error();
  }
  auto ref = digest.empty() ? blobs_->Put(data) : blobs_->PutDigested(data, std::move(digest));
  if (!ref) return ref.error();
  blob = *ref;
  return Error();
}

// Gathers all that a commit or its reversal needs and writes it down, without touching a target
// file. For each file it records the state to restore and the state found now, stores both
// payloads, then persists the manifest and writes the temporaries.
Result<TransactionManifest> TurnStore::prepareTransaction(ConversationApplier* applier, const RewindPlan& plan) {
  TransactionManifest m;
  m.ID = newID("tx");
  m.CreatedAt = now();
  m.UpdatedAt = now();
  m.WorkspaceRoot = root_;
  m.State = std::string(kStatePrepared);
  m.Kind = "rewind";
  m.Turn = plan.Turn;
  m.Scope = plan.Scope;
  m.SessionRevision = plan.SessionRevision;
  m.WorkspaceToken = plan.WorkspaceToken;
  m.Coverage = plan.Coverage;
  m.CoverageGaps = plan.CoverageGaps;
  m.BoundaryIndex = plan.BoundaryIndex;
  m.HasBoundary = plan.HasBoundary;
  m.TruncateFrom = plan.Turn;
  bool armed = true;
  // Removes the named temporaries on every early return. It is declared after m and so destroyed
  // before it, while the targets can still be read. Removal errors are ignored, since a named
  // temporary may not have been written yet.
  struct cleanup {
    const std::string& root;
    TransactionManifest& m;
    bool& armed;
    ~cleanup() {
      if (!armed) return;
      for (const auto& t : m.Targets)
        if (!t.PublishTmp.empty()) (void)secureRemove(root, t.PublishTmp);
    }
  } guard{root_, m, armed};

  if (scopeHasCode(plan.Scope)) {
    const auto revisions = earliestRevisions(plan.Turn);
    size_t index = 0;
    for (const auto& [k, r] : revisions) {
      QM_ASSIGN_OR_RETURN(std::string abs, safePath(root_, k));
      // The forward state is read afresh from disk here, not taken from the plan. Inside this loop
      // the local hides the now() clock.
      CapturedPath now = CapturePath(abs, kCaptureCap, true, root_);
      if (now.err) return Fail(Wrap(now.err, "capture forward {}", k));
      TransactionTarget t;
      t.Path = k;
      t.AbsPath = abs;
      t.RestoreExisted = r.Existed;
      t.RestoreMode = r.Mode;
      t.RestoreSHA = r.SHA256;
      t.RestoreBlob = r.BlobRef;
      t.RestoreEncoding = r.Encoding;
      t.ForwardExisted = now.fp.Existed;
      t.ForwardMode = now.fp.Mode;
      t.ForwardSHA = now.fp.SHA256;
      auto [tmp, bak] = internal::transactionSiblingPaths(abs, m.ID, index);
      t.BackupPath = bak;
      if (r.Existed) {
        t.Action = "write";
        // An existing file needs a blob or inline text. Inline text that is empty still counts as
        // a payload, as the test is on the optional and not on its length.
        if (r.BlobRef.empty() && !r.Content) return Fail(Errorf("missing restore payload for {}", k));
        // A stored pre-image is read back when its temporary is written;
        // an inline one is encoded as it was on disk and stored first.
        if (r.BlobRef.empty()) {
          // The recorded encoding comes first, then that of the file as it is now, and 0 when
          // neither is known. With none recorded and a present file of kind 2, the text is encoded
          // as 2; if that file is gone, as 0.
          const int kind = r.Encoding ? *r.Encoding : (now.fp.Existed ? now.fp.EncodingKind : 0);
          const std::string bytes = enc::Encode(*r.Content, static_cast<enc::Kind>(kind));
          if (Error e = stashContent(bytes, t.RestoreBlob, t.RestoreInline)) return Fail(e);
        }
        // Only writes name a temporary, and writePublishTemps goes by that name alone to tell
        // which targets need one.
        t.PublishTmp = tmp;
      } else {
        // The file did not exist before the recorded change, so going back means removing it.
        t.Action = "delete";
      }
      if (now.fp.Existed) {
        // The capture has already computed this digest, so it is handed on with the content. A
        // file absent now has no forward payload, only ForwardExisted set to false.
        if (Error e = stashContent(now.fp.Content, t.ForwardBlob, t.ForwardInline, now.fp.SHA256)) {
          if (!t.PublishTmp.empty()) (void)secureRemove(root_, t.PublishTmp);
          return Fail(e);
        }
      }
      m.Targets.push_back(std::move(t));
      ++index;
    }
  }
  if (scopeHasConversation(plan.Scope) && applier) {
    // Taken before the manifest is first persisted, so the checkpoints are on record before
    // commitTransaction truncates them.
    QM_ASSIGN_OR_RETURN(m.CheckpointBackup, backupCheckpointsFrom(plan.Turn));
  }
  // The manifest names the publish temporaries before any is written, so a
  // crash in between leaves none that recovery does not know of.
  if (Error e = persistTransaction(m)) return Fail(e);
  // No target has been moved at this point, so a failure can drop the transaction outright: the
  // manifest goes here and the guard then deletes the temporaries.
  if (Error e = writePublishTemps(m)) {
    if (!folder_.empty()) {
      std::error_code ec;
      fs::remove(txManifestPath(m.ID), ec);
    }
    return Fail(e);
  }
  // From here on the temporaries must survive the return, because publishTarget renames them into
  // place.
  armed = false;
  return m;
}

// Publishes the targets in runs, marking a whole run Published on disk before its first move. A
// crash can thus leave a target marked but not moved, never moved but unmarked. Without an
// injected failure there is one run, so the manifest is written once before the moves and once
// after them, not once per file.
TurnStore::publishOutcome TurnStore::publishTargets(TransactionManifest& m, std::vector<FileStage>& stages,
                                                    RewindResult& res, const InjectFail* inject) {
  const size_t n = m.Targets.size();
  // AfterFiles is compared with the target's index, not with a count of writes. With
  // "publish_file" and AfterFiles 2, targets 0 and 1 pass and the first write from index 2 on
  // fails, while deletes in between still go through.
  auto failsBefore = [&](size_t i) {
    if (!inject || static_cast<int>(i) < inject->AfterFiles) return false;
    const bool write = m.Targets[i].Action != "delete";
    return (write && inject->Phase == "publish_file") || (!write && inject->Phase == "delete_file");
  };
  // The reference points into the vector and is invalid after the next call, which may reallocate
  // it.
  auto stage = [&](const TransactionTarget& t) -> FileStage& {
    stages.push_back({.Path = t.Path, .Phase = "commit", .Action = t.Action});
    return stages.back();
  };
  const auto style = platform::HostPathStyle();
  std::set<std::string> folders;
  size_t i = 0;
  while (i < n) {
    size_t end = i;
    while (end < n && !failsBefore(end)) ++end;
    if (end > i) {
      for (size_t k = i; k < end; ++k) m.Targets[k].Published = true;
      m.UpdatedAt = now();
      // Nothing in this run has moved yet, so its marks are taken back in memory before the error
      // is returned.
      if (Error e = persistTransaction(m)) {
        for (size_t k = i; k < end; ++k) m.Targets[k].Published = false;
        stage(m.Targets[i]).Error = e.Message();
        return {e};
      }
    }
    for (; i < end; ++i) {
      auto& t = m.Targets[i];
      FileStage& st = stage(t);
      // The failing target keeps its own mark, because publishTarget can fail after it has already
      // moved the original aside or put the new file in place.
      if (Error e = publishTarget(t)) {
        st.Error = e.Message();
        // Never moved: compensation has nothing to put back for these.
        for (size_t k = i + 1; k < end; ++k) m.Targets[k].Published = false;
        return {e};
      }
      // A set, so a folder holding many targets is synced once at the end.
      folders.insert(path::Dir(t.AbsPath, style));
      // The file has moved but its stage stays at "commit", as after a real crash. The true in the
      // outcome makes commitTransaction stop without compensating.
      if (injectedAt(inject, "after_publish_before_progress") && static_cast<int>(i) >= inject->AfterFiles) {
        return {Error::New("injected crash after publish before progress"), true};
      }
      st.Phase = "done";
      (t.Action == "delete" ? res.Deleted : res.Written).push_back(t.Path);
    }
    // The run ended early, which happens only when failsBefore held for target i.
    if (i < n) {
      Error e = Errorf("injected failure at {} after {} files", inject->Phase, inject->AfterFiles);
      stage(m.Targets[i]).Error = e.Message();
      return {e};
    }
  }
  // The moves are on the disk before anything records them as done.
  for (const auto& f : folders) (void)fileutil::osfile::SyncDir(f);
  m.UpdatedAt = now();
  if (Error e = persistTransaction(m)) {
    // A rewind of the conversation alone has no targets and so no stage to carry the error.
    if (!stages.empty()) stages.back().Error = e.Message();
    return {e};
  }
  return {};
}

// Runs only after the committed state is on disk. A backup that cannot be removed is logged and
// the commit stands. Targets that had no file before have no backup and are skipped.
void TurnStore::dropCommittedBackups(const TransactionManifest& m) {
  for (const auto& t : m.Targets) {
    if (t.BackupPath.empty()) continue;
    auto backed = securePathExists(root_, t.BackupPath);
    if (!backed || !*backed) continue;
    if (auto r = secureRemove(root_, t.BackupPath); !r) {
      log::Warn("checkpoint: remove transaction backup", {{"path", t.BackupPath}, {"err", r.error()}});
    }
  }
}

// Moves the original aside, then renames the temporary into its place. A delete ends after the
// first move, and an absent file then counts as already deleted.
Error TurnStore::publishTarget(const TransactionTarget& t) {
  if (t.BackupPath.empty()) return Errorf("missing transaction backup path for {}", t.Path);
  auto backed = securePathExists(root_, t.BackupPath);
  if (!backed) return backed.error();
  // Renaming over an existing backup could destroy the only copy of an original, so the target is
  // refused before anything moves.
  if (*backed) return Errorf("transaction backup already exists for {}", t.Path);
  auto exists = securePathExists(root_, t.AbsPath);
  if (!exists) return exists.error();
  if (*exists) {
    if (auto r = secureRename(root_, t.AbsPath, t.BackupPath); !r) return Wrap(r.error(), "backup {}", t.Path);
  }
  if (t.Action == "delete") return Error();
  if (t.PublishTmp.empty()) return Errorf("missing publish tmp for {}", t.Path);
  // The original is put back at once when the new file cannot take its place. Without a backup
  // there was no original, and only the publish error is reported.
  if (auto r = secureRename(root_, t.PublishTmp, t.AbsPath); !r) {
    Error back;
    if (auto b = securePathExists(root_, t.BackupPath); b && *b) {
      if (auto rb = secureRename(root_, t.BackupPath, t.AbsPath); !rb) back = rb.error();
    }
    return Error::Join({Wrap(r.error(), "publish {}", t.Path), back});
  }
  // Mode 0 means none was recorded, and the file keeps the 0644 its temporary was created with.
  if (t.RestoreMode != 0) {
    if (auto r = secureChmod(root_, t.AbsPath, t.RestoreMode); !r) return Wrap(r.error(), "chmod restored {}", t.Path);
  }
  return Error();
}

// Both restores are tried even if the first fails, and their errors are joined. An empty payload
// is skipped. Without an applier the store puts back its own checkpoints and the conversation
// payload is not used.
Error TurnStore::restoreTransactionConversation(const TransactionManifest& m, ConversationApplier* applier) {
  if (applier) {
    Error conv, ckpt;
    if (!m.ConversationForward.empty()) conv = applier->RestoreConversation(m.ConversationForward);
    if (!m.CheckpointBackup.empty()) ckpt = applier->RestoreCheckpoints(m.CheckpointBackup);
    return Error::Join({conv, ckpt});
  }
  if (!m.CheckpointBackup.empty()) return restoreCheckpointBackup(m.CheckpointBackup);
  return Error();
}

// Publishes files first, then truncates the conversation and the checkpoints, then records the
// commit. A failure at any of these steps goes through fail, which compensates, whereas stop
// returns with the manifest untouched.
std::pair<RewindResult, Error> TurnStore::commitTransaction(TransactionManifest& m, ConversationApplier* applier,
                                                            const InjectFail* inject) {
  RewindResult res;
  std::vector<FileStage> stages;
  // The stages are copied after compensation has run on them. Callers that may have changed the
  // conversation restore it first and pass that outcome as state_err.
  auto fail = [&](const Error& cause, const Error& state_err = Error()) {
    Error e = failTransactionAfterStateCompensation(m, stages, cause, state_err);
    res.Files = stages;
    res.Error = e.Message();
    res.OK = false;
    res.UndoAvailable = false;
    return std::pair{res, e};
  };
  // A simulated crash: the manifest stays as it is on disk for recovery.
  auto stop = [&](std::string text) {
    res.Files = stages;
    res.Error = text;
    return std::pair{res, Error::New(std::move(text))};
  };
  m.State = std::string(kStateCommitting);
  m.UpdatedAt = now();
  // Written before the first move, so a manifest still "prepared" on disk means that no target has
  // been touched.
  if (Error e = persistTransaction(m)) return fail(e);
  res.TransactionID = m.ID;
  res.Coverage = m.Coverage;
  res.CoverageGaps = m.CoverageGaps;

  if (auto out = publishTargets(m, stages, res, inject); out.err) {
    if (out.stopped) return stop(out.err.Message());
    return fail(out.err);
  }
  res.Files = stages;

  if (scopeHasConversation(m.Scope)) {
    if (injectedAt(inject, "conversation")) return fail(Error::New("injected failure at conversation"));
    // Without an applier or a boundary only the checkpoints are truncated, and ConversationOK
    // stays false.
    if (applier && m.HasBoundary) {
      if (Error e = applier->ApplyConversationTruncate(m.BoundaryIndex, m.ConversationForward)) {
        // A failed truncation may have taken effect in part, so the conversation is restored here
        // as well.
        return fail(e, restoreTransactionConversation(m, applier));
      }
      res.ConversationOK = true;
    }
    if (injectedAt(inject, "truncate")) {
      Error e = Error::New("injected failure at truncate");
      return fail(e, restoreTransactionConversation(m, applier));
    }
    Error trunc = applier ? applier->TruncateCheckpoints(m.TruncateFrom) : TruncateFrom(m.TruncateFrom);
    if (trunc) return fail(trunc, restoreTransactionConversation(m, applier));
  }
  if (injectedAt(inject, "finalize")) {
    Error e = Error::New("injected failure at finalize");
    return fail(e, scopeHasConversation(m.Scope) ? restoreTransactionConversation(m, applier) : Error());
  }
  if (injectedAt(inject, "after_conversation_before_finalize")) {
    return stop("injected crash after conversation before finalize");
  }
  if (applier) {
    // Taken after the truncation and saved by the same write as the committed state. Without a
    // mark the count stays 0 and the digest empty.
    if (auto mark = applier->CurrentConversation()) {
      m.ConversationCount = mark->Count;
      m.ConversationDigest = mark->Digest;
    }
  }
  m.State = std::string(kStateCommitted);
  m.UpdatedAt = now();
  // This write decides the transaction: until it succeeds every failure is reversed, which is why
  // the backups are kept until after it.
  if (Error e = persistTransaction(m)) {
    return fail(e, scopeHasConversation(m.Scope) ? restoreTransactionConversation(m, applier) : Error());
  }
  dropCommittedBackups(m);
  {
    std::lock_guard lock(mu_);
    last_ = m;
  }
  res.OK = true;
  res.UndoAvailable = true;
  return {res, Error()};
}

// Runs the checks from cheap to costly and refuses before anything is prepared, so a refusal
// leaves files and conversation as they were.
std::pair<RewindResult, Error> TurnStore::commitPlan(const RewindPlan& plan, std::string_view forward,
                                                     bool with_forward, ConversationApplier* applier,
                                                     const InjectFail* inject) {
  RewindResult res;
  auto refuse = [&](std::string text) {
    res.Error = text;
    return std::pair{res, Error::New(std::move(text))};
  };
  const bool code = scopeHasCode(plan.Scope);
  // A plan for both parts needs both to be possible. With CanFiles true and CanConversation false,
  // scope 2 is refused while scope 0 goes on.
  if ((plan.Scope == kScopeBoth && (!plan.CanFiles || !plan.CanConversation)) ||
      (plan.Scope == kScopeCode && !plan.CanFiles)) {
    res.Conflicts = plan.Conflicts;
    if (!with_forward) res.Coverage = plan.Coverage;
    return refuse(plan.DisabledReason);
  }
  if (plan.Scope == kScopeConversation && !plan.CanConversation) return refuse(plan.DisabledReason);
  // A commit never waits for writers: one inside the barrier refuses it at once.
  if (!barrier_.TryEnterExclusive()) {
    res.Conflicts.push_back({.Path = "", .Reason = "active_writer"});
    return refuse(std::string(kMutationInProgress));
  }
  // Held through every return below, so the checks, the preparation and the commit run under one
  // exclusive hold.
  exclusive held{barrier_};
  if (auto writers = ActiveWriters(); !writers.empty()) {
    // One conflict per writer, without a path, since a writer is not tied to a file here.
    for (size_t i = 0; i < writers.size(); ++i) res.Conflicts.push_back({.Path = "", .Reason = "active_writer"});
    res.Coverage = plan.Coverage;
    return refuse("active background writer");
  }
  if (code) {
    // The token is the barrier's generation as decimal text: a plan made at "7" is refused once
    // the generation is 8. A rewind of the conversation alone skips this, as it changes no files.
    if (std::to_string(barrier_.Generation()) != plan.WorkspaceToken) {
      res.Conflicts.push_back({.Path = "", .Reason = "stale_plan"});
      res.Coverage = plan.Coverage;
      return refuse("workspace changed since preview");
    }
    if (auto conflicts = precheckFiles(plan.Turn); !conflicts.empty()) {
      res.Conflicts = std::move(conflicts);
      if (!with_forward) res.Coverage = plan.Coverage;
      return refuse("file conflicts detected");
    }
  }
  auto m = prepareTransaction(applier, plan);
  if (!m) {
    res.Error = m.error().Message();
    return {res, m.error()};
  }
  if (with_forward) {
    m->ConversationForward = std::string(forward);
    // Persisted before the commit starts, so recovery can find the conversation to put back.
    if (Error e = persistTransaction(*m)) {
      res.Error = e.Message();
      return {res, e};
    }
  }
  return commitTransaction(*m, applier, inject);
}

std::pair<RewindResult, Error> TurnStore::CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                                  ConversationApplier* applier,
                                                                  const InjectFail* inject) {
  auto kept = takePlan(plan_id);
  if (!kept) {
    RewindResult res;
    res.Error = "unknown or expired plan";
    return {res, Errorf("unknown or expired plan {}", text::Quote(plan_id))};
  }
  return commitPlan(kept->plan, forward, true, applier, injection(inject));
}

// Commits without a conversation payload. If a later step fails, the checkpoints can be put back
// but no conversation is handed to the applier.
std::pair<RewindResult, Error> TurnStore::CommitRewind(std::string_view plan_id, ConversationApplier* applier,
                                                       const InjectFail* inject) {
  auto kept = takePlan(plan_id);
  if (!kept) {
    RewindResult res;
    res.Error = "unknown or expired plan";
    return {res, Errorf("unknown or expired plan {}", text::Quote(plan_id))};
  }
  return commitPlan(kept->plan, "", false, applier, injection(inject));
}

// Prepares and commits a rewind of files alone in one call. The null injection still lets a
// ScopedInjectFail take effect.
std::pair<TurnStore::restored, Error> TurnStore::RestoreCode(int64_t turn) {
  auto plan = PrepareRewind(turn, kScopeCode, 0, 0, false);
  if (!plan) return {{}, plan.error()};
  if (plan->Legacy && !plan->Files.empty()) {
    return {{}, Error::New("legacy checkpoint cannot safely restore files without explicit conflict confirmation")};
  }
  if (plan->CanFiles || plan->Legacy) {
    auto [res, err] = CommitRewindWithForward(plan->PlanID, "", nullptr, nullptr);
    return {{res.Written, res.Deleted}, err};
  }
  // Files cannot be restored here. A stated reason is returned first; with neither reason nor
  // conflicts there is nothing to do, which is success with empty lists.
  if (!plan->DisabledReason.empty()) return {{}, Error::New(plan->DisabledReason)};
  if (plan->Conflicts.empty()) return {{}, Error()};
  return {{}, Error::New("file conflicts detected")};
}

// Rewrites the manifest on disk with a new payload and time, leaving its state alone. One that
// cannot be read or decoded is reported and nothing is written.
Error TurnStore::SetConversationForward(std::string_view transaction_id, std::string_view forward) {
  auto data = fileutil::osfile::ReadFile(txManifestPath(transaction_id));
  if (!data) return data.error();
  auto m = DecodeManifest(*data);
  if (!m) return m.error();
  m->ConversationForward = std::string(forward);
  m->UpdatedAt = now();
  return persistTransaction(*m);
}

// Keeps what the slot held, so scopes nest: with B set inside A, leaving B brings A back, and
// leaving A brings back the empty slot. They must end in reverse order.
ScopedInjectFail::ScopedInjectFail(InjectFail inject) : previous_(std::exchange(scopedInject(), std::move(inject))) {}
ScopedInjectFail::~ScopedInjectFail() { scopedInject() = std::move(previous_); }

}  // namespace qm::checkpoint
