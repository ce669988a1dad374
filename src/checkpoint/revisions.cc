// What a rewind from a turn would put back: per file, its state before the
// first recorded change in the range and after the last one, whether the
// workspace still shows what the session left there, and the bytes to
// write back.
#include <algorithm>

#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/osfile.h"
#include "text/quote.h"

namespace qm::checkpoint {

namespace {

// The revisions of one checkpoint, in snapshot order.
std::vector<FileRevision> revisionsOf(const Checkpoint& c) {
  std::vector<FileRevision> out;
  out.reserve(c.Files.size());
  for (const auto& f : c.Files) {
    FileRevision r;
    r.Path = f.Path;
    // Any one trace of earlier content is enough. An empty file counts as existing because Content
    // then holds an empty string, which differs from no value.
    r.Existed = f.Content.has_value() || !f.BlobRef.empty() || !f.SHA256.empty();
    r.Mode = f.Mode;
    r.Encoding = f.Encoding;
    r.SHA256 = f.SHA256;
    if (r.SHA256.empty() && f.Content) r.SHA256 = Digest(*f.Content);
    r.CaptureSource = f.CaptureSource;
    r.AfterSHA256 = f.AfterSHA256;
    r.AfterExisted = f.AfterExisted;
    r.AfterMode = f.AfterMode;
    // An expired payload loses its bytes but keeps its hash and Existed. That combination,
    // existing without blob or text, is what precheckFiles reports as missing_payload.
    if (!f.PayloadExpired) {
      r.BlobRef = f.BlobRef;
      r.Content = f.Content;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

// Compares what the session last left with what is there now and returns an empty string for a
// match. Only the first difference is named: a file left at 0644 that now has mode 0755 and other
// content gives mode_change, not manual_edit.
std::string internal::changeVerdict(const FileRevision& r, const Fingerprint& now) {
  if (!r.AfterExisted && r.AfterSHA256.empty()) return "legacy_unverified";
  // When presence was not recorded, a recorded hash implies that the file was there.
  const bool leftPresent = r.AfterExisted ? *r.AfterExisted : !r.AfterSHA256.empty();
  if (leftPresent && !now.Existed) return "external_change";
  if (!leftPresent && now.Existed) return "deleted_and_recreated";
  if (!leftPresent) return "";
  // Mode 0 on either side counts as unknown and is not compared.
  if (r.AfterMode != 0 && now.Mode != 0 && r.AfterMode != now.Mode) return "mode_change";
  if (!r.AfterSHA256.empty() && r.AfterSHA256 != now.SHA256) return "manual_edit";
  return "";
}

// Folds the range into one revision per file: the first supplies the state to restore, later ones
// only move the expected current state. If turn 3 changed A to B and turn 5 changed B to C, a
// range from 3 restores A and expects C, while a range from 4 restores B. This needs allLocked to
// yield older checkpoints first, and the caller to hold mu_.
std::map<std::string, FileRevision> TurnStore::earliestRevisionsLocked(int64_t turn) const {
  std::map<std::string, FileRevision> out;
  for (const auto* c : allLocked()) {
    if (c->Turn < turn) continue;
    for (auto& r : revisionsOf(*c)) {
      const std::string k = key(r.Path);
      auto it = out.find(k);
      if (it == out.end()) {
        r.Path = k;
        out.emplace(k, std::move(r));
        continue;
      }
      // Copied even when empty, so a last change without a recorded result makes the whole file
      // legacy_unverified instead of being checked against an older result.
      it->second.AfterExisted = r.AfterExisted;
      it->second.AfterSHA256 = r.AfterSHA256;
      it->second.AfterMode = r.AfterMode;
    }
  }
  return out;
}

// Returns a copy, so callers can read and hash files without holding mu_.
std::map<std::string, FileRevision> TurnStore::earliestRevisions(int64_t turn) const {
  std::lock_guard lock(mu_);
  return earliestRevisionsLocked(turn);
}

std::vector<std::string> TurnStore::filesFromTurnLocked(int64_t turn) const {
  // The set lists a file changed in several turns once, and puts the names in order.
  std::set<std::string> keys;
  for (const auto* c : allLocked()) {
    if (c->Turn < turn) continue;
    for (const auto& f : c->Files) keys.insert(key(f.Path));
  }
  return {keys.begin(), keys.end()};
}

// Collects flags over the range and lets the weakest evidence decide: legacy first, then expired
// payloads, then partial, and complete only when files were captured without a gap. One legacy
// checkpoint is enough to mark the whole range.
TurnStore::coverage TurnStore::coverageFromTurnLocked(int64_t turn) const {
  bool legacy = false, expired = false, partial = false, files = false;
  std::vector<CoverageGap> gaps;
  for (const auto* c : allLocked()) {
    if (c->Turn < turn) continue;
    legacy = legacy || c->SchemaVersion < 2 || c->Coverage == "legacy" || c->Legacy;
    expired = expired || c->ExpiredFilePayload;
    partial = partial || c->Coverage == "partial";
    files = files || !c->Files.empty();
    gaps.insert(gaps.end(), c->CoverageGaps.begin(), c->CoverageGaps.end());
  }
  coverage out;
  if (legacy) {
    gaps.push_back({"legacy_unverified", "", "", ""});
    out = {"legacy", std::move(gaps), true, expired};
  } else if (expired) {
    gaps.push_back({"expired_file_payload", "", "", ""});
    out = {"partial", std::move(gaps), false, true};
  } else if (files && (partial || !gaps.empty())) {
    out = {"partial", std::move(gaps), false, false};
  } else if (files) {
    out = {"complete", {}, false, false};
  } else {
    // No checkpoint in the range captured a file. Gaps are still passed on, but even a checkpoint
    // marked partial ends up here as none.
    out = {"none", std::move(gaps), false, false};
  }
  return out;
}

// Gives at most one conflict per file. The payload is tested before the disk is read, so a file
// that cannot be restored is reported as missing_payload even if it was also edited.
std::vector<RewindConflict> TurnStore::precheckFiles(int64_t turn) const {
  const auto revisions = earliestRevisions(turn);
  std::vector<RewindConflict> out;
  for (const auto& [k, r] : revisions) {
    auto abs = safePath(root_, k);
    if (!abs) {
      out.push_back({.Path = k, .Reason = "path_unsafe"});
      continue;
    }
    if (r.Existed && r.BlobRef.empty() && !r.Content) {
      RewindConflict c{.Path = k, .Reason = "missing_payload"};
      if (!r.SHA256.empty() && blobs_ && !blobs_->Has(r.SHA256)) c.CheckpointSHA = r.SHA256;
      out.push_back(std::move(c));
      continue;
    }
    auto [fp, err] = FingerprintPath(root_, *abs);
    if (err) {
      out.push_back({.Path = k, .Reason = "external_change", .CheckpointSHA = r.SHA256});
      continue;
    }
    const std::string reason = internal::changeVerdict(r, fp);
    // A file with no recorded result cannot be shown to have changed, so it is not listed as a
    // conflict.
    if (reason.empty() || reason == "legacy_unverified") continue;
    out.push_back({.Path = k,
                   .Reason = reason,
                   .CheckpointSHA = r.SHA256,
                   .LastOwnedSHA = r.AfterSHA256,
                   .CurrentSHA = fp.SHA256,
                   .CheckpointMode = r.Mode,
                   .CurrentMode = fp.Mode,
                   .CurrentExisted = fp.Existed,
                   .CheckpointExist = r.Existed});
  }
  std::sort(out.begin(), out.end(), [](const RewindConflict& a, const RewindConflict& b) { return a.Path < b.Path; });
  return out;
}

// A blob reference is tried first, and with a blob store present its result is final, even a
// failure. Inline text comes next, still decoded, which is why fileRevertTarget encodes it. The
// hash is the last resort.
Result<std::string> TurnStore::loadRevisionBytes(const FileRevision& r) const {
  if (!r.BlobRef.empty() && blobs_) return blobs_->Get(r.BlobRef);
  if (r.Content) return *r.Content;
  if (!r.SHA256.empty() && blobs_ && blobs_->Has(r.SHA256)) return blobs_->Get(r.SHA256);
  return Fail(Errorf("missing payload for {}", r.Path));
}

Result<std::string> TurnStore::loadBlobOrInline(std::string_view blob,
                                                const std::optional<std::string>& inline_bytes) const {
  if (!blob.empty() && blobs_) return blobs_->Get(blob);
  // Tests for a value and not for length, so the inline bytes of an empty file are returned as
  // empty content and not as a missing blob.
  if (inline_bytes) return *inline_bytes;
  return Fail(Errorf("missing blob {}", text::Quote(blob)));
}

}  // namespace qm::checkpoint
