// Compensation and recovery of transactions: a failed commit or undo walks
// its published files back to their forward state, and a store that opens
// after a crash aborts what never began committing, compensates what a
// crash caught while committing and finds the rewind that can be undone.
// A file someone changed after publication is never overwritten.
#include <algorithm>
#include <filesystem>

#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/osfile.h"
#include "log/log.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;

namespace {

// The read limit for one manifest, 512 MiB. Manifests can be large because they may carry file
// contents and conversation payloads inline.
constexpr int64_t kMaxManifest = int64_t{512} << 20;

// Tells whether a file on disk is in a recorded state. For a file recorded as absent, only its
// absence counts. Otherwise an empty recorded hash matches any content, and a mode of 0 on either
// side matches any mode. With equal hashes, a recorded 0644 does not match 0755 on disk but does
// match an unknown mode 0.
bool inState(const Fingerprint& fp, bool existed, const std::string& sha, uint32_t mode) {
  if (fp.Existed != existed) return false;
  if (!existed) return true;
  return (sha.empty() || sha == fp.SHA256) && (mode == 0 || fp.Mode == 0 || mode == fp.Mode);
}

bool inForward(const Fingerprint& fp, const TransactionTarget& t) {
  return inState(fp, t.ForwardExisted, t.ForwardSHA, t.ForwardMode);
}
bool inRestore(const Fingerprint& fp, const TransactionTarget& t) {
  return inState(fp, t.RestoreExisted, t.RestoreSHA, t.RestoreMode);
}

// Updates the stages of this path with the outcome of its compensation. An empty error means
// success, and paths without a stage are ignored.
void markCompensationStage(std::vector<FileStage>& stages, const std::string& p, const Error& err) {
  for (auto& s : stages) {
    if (s.Path != p) continue;
    s.Compensated = !err;
    if (err) s.CompError = err.Message();
  }
}

// A file that is already gone counts as removed, so a compensation that was interrupted can be run
// again.
Error removeIfExists(std::string_view root, const std::string& p) {
  auto r = secureRemove(root, p);
  if (!r && !fileutil::osfile::IsNotExist(r.error())) return r.error();
  return Error();
}

// The transaction files of a folder with their names, in name order (which
// for transaction ids is creation order).
std::vector<fs::path> manifestFiles(const std::string& dir, bool& listed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // Lets the caller tell a folder that could not be opened from one that holds no manifests.
  listed = !ec;
  if (ec) return out;
  for (const auto& e : it) {
    std::error_code tec;
    if (e.is_directory(tec)) continue;
    if (e.path().extension() == ".json") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be read or decoded, or has no ID, gives nothing. The callers then skip it and
// leave it on disk.
std::optional<TransactionManifest> readManifest(const fs::path& p) {
  auto data = fileutil::osfile::ReadFileLimited(p, kMaxManifest);
  if (!data) return std::nullopt;
  auto m = DecodeManifest(*data);
  if (!m || m->ID.empty()) return std::nullopt;
  return std::move(*m);
}

}  // namespace

// Walks the targets from last to first, the reverse of their order in the manifest, and brings
// each back to its forward state. A failure does not stop the walk: each outcome goes into the
// stages and the first error is returned. It goes by what is on disk, so a repeated run accepts
// files that are already back.
Error TurnStore::compensatePublished(const std::vector<TransactionTarget>& targets, std::vector<FileStage>& stages) {
  Error first;
  for (auto it = targets.rbegin(); it != targets.rend(); ++it) {
    const TransactionTarget& t = *it;
    // An unpublished target still has its own file in place, so at most its temporary file has to
    // go.
    if (!t.Published) {
      if (!t.PublishTmp.empty()) (void)secureRemove(root_, t.PublishTmp);
      continue;
    }
    Error outcome;
    auto done = [&] {
      markCompensationStage(stages, t.Path, outcome);
      if (outcome && !first) first = outcome;
    };
    auto [fp, ferr] = FingerprintPath(root_, t.AbsPath);
    if (ferr) {
      outcome = ferr;
      done();
      continue;
    }
    // Already in the forward state, for example after an earlier, interrupted compensation; only
    // the temporary file is left to remove.
    if (inForward(fp, t)) {
      if (!t.PublishTmp.empty()) (void)secureRemove(root_, t.PublishTmp);
      done();
      continue;
    }
    // The file is missing though it should exist, and a backup is recorded: the original was moved
    // aside and nothing has taken its place yet.
    if (t.ForwardExisted && !fp.Existed && !t.BackupPath.empty()) {
      auto [bfp, berr] = FingerprintPath(root_, t.BackupPath);
      // A missing file alone is no proof of that, as someone may have deleted it later. Either the
      // action was a delete, or the temporary file is still there, which shows that the publish
      // did not finish.
      bool pending = t.Action == "delete";
      if (!pending && !t.PublishTmp.empty()) {
        auto tmp = securePathExists(root_, t.PublishTmp);
        pending = tmp && *tmp;
      }
      // The backup is moved back only if it matches the forward state itself. Otherwise the
      // general case below decides.
      if (!berr && pending && inForward(bfp, t)) {
        if (auto r = secureRename(root_, t.BackupPath, t.AbsPath); !r) {
          outcome = r.error();
        } else if (!t.PublishTmp.empty()) {
          outcome = removeIfExists(root_, t.PublishTmp);
        }
        done();
        continue;
      }
    }
    // The file has to exist again. Its content comes from the blob or inline copy, or else from
    // the backup, and loadErr is cleared when the backup could be read.
    if (t.ForwardExisted) {
      Error loadErr;
      std::optional<std::string> content;
      if (auto c = loadBlobOrInline(t.ForwardBlob, t.ForwardInline)) {
        content = std::move(*c);
      } else {
        loadErr = c.error();
        if (!t.BackupPath.empty()) {
          if (auto b = secureReadFile(root_, t.BackupPath)) {
            content = std::move(*b);
            loadErr = Error();
          } else {
            loadErr = b.error();
          }
        }
      }
      // The disk still holds exactly what the transaction published, so replacing it loses
      // nobody's later change. The backup is preferred, and the loaded content serves when there
      // is none.
      if (inRestore(fp, t)) {
        auto backed = t.BackupPath.empty() ? Result<bool>(false) : securePathExists(root_, t.BackupPath);
        if (backed && *backed) {
          outcome = removeIfExists(root_, t.AbsPath);
          if (!outcome) {
            if (auto r = secureRename(root_, t.BackupPath, t.AbsPath); !r) outcome = r.error();
          }
        } else if (content) {
          Error removeErr = removeIfExists(root_, t.AbsPath);
          // The content goes to a sibling file under a new id and is then renamed to the path. The
          // rename runs only if both the write and the earlier removal succeeded.
          auto [tmp, bak] = internal::transactionSiblingPaths(t.AbsPath, newID("compensate"), 0);
          (void)bak;
          if (Error w = writePublishTemp(tmp, *content, t.ForwardMode ? t.ForwardMode : 0644)) {
            outcome = w;
          } else if (removeErr) {
            outcome = removeErr;
          } else if (auto r = secureRename(root_, tmp, t.AbsPath); !r) {
            outcome = r.error();
          }
        } else {
          outcome = loadErr;
        }
      } else if (content) {
        // The file is in neither known state, so it is left alone and the forward content goes
        // beside it under another name. A restore hash starting 3fa9c01b77 gives the suffix
        // 3fa9c01b; without a hash it is "unknown". The outcome is an error, so the transaction is
        // not taken for compensated.
        const std::string copy =
            t.AbsPath + ".quillmot-recovery-" + (t.RestoreSHA.empty() ? "unknown" : t.RestoreSHA.substr(0, 8));
        (void)secureWriteNew(root_, copy, *content, t.ForwardMode ? t.ForwardMode : 0644);
        outcome = Errorf("external modification after publish; recovery copy at {}", copy);
      } else {
        outcome = loadErr;
      }
      done();
      continue;
    }
    // The forward state has no file here, and a missing file already matched above, so something
    // exists now. It is removed only if it is what the transaction published.
    if (inRestore(fp, t)) {
      outcome = removeIfExists(root_, t.AbsPath);
    } else {
      outcome = Errorf("external modification; not removing {}", t.AbsPath);
    }
    done();
  }
  return first;
}

// Takes the files back after a failed commit or undo and records the result in the manifest. cause
// is the original failure and state_err the failure to put the conversation back; both end up in
// the returned error.
Error TurnStore::failTransactionAfterStateCompensation(TransactionManifest& m, std::vector<FileStage>& stages,
                                                       const Error& cause, const Error& state_err) {
  Error comp = compensatePublished(m.Targets, stages);
  Error err = Error::Join({cause, state_err, comp ? Wrap(comp, "compensation failed") : Error()});
  // Unless putting the conversation back failed, it is where the files are
  // going back to: a later recovery must not put it back again over turns
  // that came after.
  if (scopeHasConversation(m.Scope) && !state_err) m.ConversationRecovered = true;
  // Something is still out of place, so the manifest stays in the committing state, which is the
  // state recoverTransactions picks up to try again. Only a full return is recorded as aborted.
  if (comp || state_err) {
    m.State = std::string(kStateCommitting);
    m.Error = err.Message();
    m.UpdatedAt = now();
    if (Error w = persistTransaction(m)) return Error::Join({err, Wrap(w, "persist pending compensation")});
    return err;
  }
  if (Error w = abortTransaction(m, err)) return Error::Join({err, Wrap(w, "persist aborted transaction")});
  return err;
}

std::vector<std::string> TurnStore::RecoverTransactions() { return recoverTransactions(nullptr); }

std::vector<std::string> TurnStore::RecoverTransactionsWithApplier(ConversationApplier* applier) {
  return recoverTransactions(applier);
}

// Settles each manifest by its state and returns one line for each thing done or left pending.
// Prepared ones are aborted, committed ones may become the rewind on offer for undo, and
// committing ones are compensated, conversation first and files second. A step that fails leaves
// the manifest committing, so the next run tries it again.
std::vector<std::string> TurnStore::recoverTransactions(ConversationApplier* applier) {
  std::vector<std::string> lines;
  if (folder_.empty()) return lines;
  // The earlier build kept conversation-only records as "txn-<id>.json"
  // beside the checkpoints: moved under transactions/ to be recovered alike.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec)) {
    const std::string name = e.path().filename().string();
    if (!name.starts_with("txn-") || !name.ends_with(".json")) continue;
    auto m = readManifest(e.path());
    if (!m) continue;  // left where it is
    // If the manifest is already under transactions/, an earlier run was cut off before the
    // removal, and only the old file is left to delete. If the new copy cannot be written, the old
    // one stays for the next run.
    if (!fs::exists(txManifestPath(m->ID))) {
      m->WorkspaceRoot = root_;
      if (persistTransaction(*m)) continue;
    }
    std::error_code rec;
    fs::remove(e.path(), rec);
  }
  bool listed = false;
  const auto files = manifestFiles(txDir(), listed);
  if (!listed) return lines;
  // Collected in a pass of its own because an undo comes later in name order than the transaction
  // it undid, which must be known as undone when the main pass reaches it.
  std::set<std::string> undoneParents;
  for (const auto& f : files) {
    auto m = readManifest(f);
    if (m && m->State == kStateCommitted && m->Kind == "undo" && !m->ParentTransaction.empty()) {
      undoneParents.insert(m->ParentTransaction);
    }
  }
  for (const auto& f : files) {
    auto read = readManifest(f);
    if (!read) continue;
    TransactionManifest& m = *read;
    auto write = [&] {
      m.UpdatedAt = now();
      (void)persistTransaction(m);
    };
    // Publishing never began, so the files are untouched and only temporary ones are removed.
    if (m.State == kStatePrepared) {
      for (const auto& t : m.Targets)
        if (!t.PublishTmp.empty()) (void)secureRemove(root_, t.PublishTmp);
      m.State = std::string(kStateAborted);
      m.Error = "abandoned prepared transaction on recovery";
      write();
      lines.push_back("aborted prepared " + m.ID);
      continue;
    }
    if (m.State == kStateCommitted) {
      // A crash right after the commit was recorded left its backups.
      dropCommittedBackups(m);
      // Neither an undo nor a rewind that was already undone may be offered for undo. Of the rest,
      // the newest by UpdatedAt becomes last_, unless last_ already holds one at least as new.
      if (m.Kind == "undo" || undoneParents.contains(m.ID)) continue;
      std::lock_guard lock(mu_);
      if (!last_ || last_->UpdatedAt < m.UpdatedAt) last_ = m;
      continue;
    }
    if (m.State != kStateCommitting) continue;
    if (scopeHasConversation(m.Scope) && !m.ConversationRecovered) {
      // Without an applier the files wait too: the manifest is left as it is, so that conversation
      // and files can go back together once an applier is given.
      if (!applier) {
        lines.push_back("deferred conversation recovery " + m.ID);
        continue;
      }
      Error conv;
      // There is a boundary but nothing to restore the conversation from. The transaction stays
      // pending instead of counting as recovered with turns lost.
      if (m.Kind != "undo" && m.HasBoundary && m.ConversationForward.empty()) {
        conv = Error::New("missing forward conversation payload");
      } else if (m.Kind != "undo") {
        conv = restoreTransactionConversation(m, applier);
      } else {
        // Going back from an undo means cutting the conversation at the boundary again. The
        // checkpoints are truncated even if the cut fails, and both errors are reported; the next
        // run repeats both steps.
        Error cut;
        if (m.HasBoundary) cut = applier->ApplyConversationTruncate(m.BoundaryIndex, m.ConversationForward);
        conv = Error::Join({cut, applier->TruncateCheckpoints(m.TruncateFrom)});
      }
      if (conv) {
        lines.push_back("conversation recovery " + m.ID + " pending: " + conv.Message());
        m.Error = "crash recovery conversation compensation pending: " + conv.Message();
        write();
        continue;
      }
      // Recorded before the files: should their compensation stay pending,
      // later recoveries retry only the files.
      m.ConversationRecovered = true;
      write();
    }
    // compensatePublished needs a stage list to write to. Here only its returned error is used.
    std::vector<FileStage> stages;
    for (const auto& t : m.Targets) stages.push_back({.Path = t.Path, .Phase = "compensate"});
    if (Error e = compensatePublished(m.Targets, stages)) {
      lines.push_back("compensate " + m.ID + ": " + e.Message());
      m.Error = "crash recovery compensation pending: " + e.Message();
      write();
      continue;
    }
    lines.push_back("compensated committing " + m.ID);
    m.State = std::string(kStateAborted);
    m.Error = "compensated after crash during commit";
    write();
  }
  return lines;
}

// Deletes the manifests that no recovery or undo needs any more. Prepared and committing ones
// stay, since recovery still has to act on them, and so does the newest committed rewind that was
// not undone. Unreadable files are not touched.
void TurnStore::dropSettledManifestsLocked() {
  if (folder_.empty()) return;
  bool listed = false;
  const auto files = manifestFiles(txDir(), listed);
  if (!listed) return;
  std::vector<std::pair<fs::path, TransactionManifest>> all;
  std::set<std::string> undoneParents;
  for (const auto& f : files) {
    auto m = readManifest(f);
    if (!m) continue;
    if (m->State == kStateCommitted && m->Kind == "undo" && !m->ParentTransaction.empty()) {
      undoneParents.insert(m->ParentTransaction);
    }
    all.emplace_back(f, std::move(*m));
  }
  // The one recovery would offer for undo again after a restart.
  const TransactionManifest* newest = nullptr;
  // Uses the same exclusions and the same strict comparison as recoverTransactions, so with equal
  // times the first in name order wins in both. The pointer refers into all, which must not change
  // from here on.
  for (const auto& [f, m] : all) {
    if (m.State != kStateCommitted || m.Kind == "undo" || undoneParents.contains(m.ID)) continue;
    if (!newest || newest->UpdatedAt < m.UpdatedAt) newest = &m;
  }
  for (const auto& [f, m] : all) {
    const bool settled = m.State == kStateAborted || m.State == kStateUndone ||
                         (m.State == kStateCommitted && &m != newest);
    if (!settled) continue;
    std::error_code ec;
    fs::remove(f, ec);
  }
}

// Gathers the blobs that the last transaction or a manifest on disk still refers to, for both
// directions: the restore side and the forward side that compensation loads from. It reads last_
// without locking, so the caller must hold mu_.
std::set<std::string> TurnStore::manifestBlobRefsLocked() const {
  std::set<std::string> keep;
  auto add = [&](const TransactionManifest& m) {
    for (const auto& t : m.Targets) {
      if (validBlobRef(t.RestoreBlob)) keep.insert(t.RestoreBlob);
      if (validBlobRef(t.ForwardBlob)) keep.insert(t.ForwardBlob);
    }
  };
  // Added from memory as well, so its blobs are kept even if its manifest is not on disk. The set
  // absorbs the duplicates when it is.
  if (last_) add(*last_);
  if (!folder_.empty()) {
    bool listed = false;
    for (const auto& f : manifestFiles(txDir(), listed))
      if (auto m = readManifest(f)) add(*m);
  }
  return keep;
}

}  // namespace qm::checkpoint
