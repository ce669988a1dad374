/*
 * Decides whether a session's snapshot may replace what its transcript holds on disk, and in which
 * way: not at all, as an append, as a whole write, or as a conflict error. checkSnapshotWrite
 * first tries to answer from the footprint of the last save or load; if that does not fit the
 * files, checkSnapshotWriteFull loads the stored session and passes it to decideSnapshotWrite.
 * That compares content first, then asks whether the session owns what is on disk, and turns to
 * the write authority last. The result is a decision that the caller carries out.
 */
#include "store/conflict.h"

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/session.h"

namespace qm::store {

// The conflict errors built below wrap this sentinel, so a caller can test for it with Is and
// fetch the details with As.
const Error ErrSessionSnapshotConflict = Error::Sentinel("session snapshot conflicts with newer transcript");

// Any kind other than "stale_prefix" gets the diverged text.
std::string SessionSnapshotConflictError::Error() const {
  if (Kind == kConflictStalePrefix) {
    return fmt::format("{}: {} has {} messages at revision {}; stale snapshot has {} messages from revision {}",
                       ErrSessionSnapshotConflict.Message(), Path, ExistingMessages, DiskRevision, SnapshotMessages,
                       BaseRevision);
  }
  return fmt::format("{}: {} diverged on disk ({} messages, revision {}) from snapshot ({} messages, revision {})",
                     ErrSessionSnapshotConflict.Message(), Path, ExistingMessages, DiskRevision, SnapshotMessages,
                     BaseRevision);
}

// Compares only the length both lists share. The index stays -1 when one list is the start of the
// other: 2 messages against 5 equal ones give -1, not 2.
storageDivergence firstStorageDivergence(const std::vector<provider::Message>& disk,
                                         const std::vector<provider::Message>& snapshot) {
  const size_t n = std::min(disk.size(), snapshot.size());
  for (size_t i = 0; i < n; ++i) {
    if (!messagesEqualForStorage(disk[i], snapshot[i])) {
      return {static_cast<int64_t>(i), disk[i].Role, snapshot[i].Role};
    }
  }
  return {};
}

Error snapshotConflictOfKind(std::string_view path, std::string_view kind, const std::vector<provider::Message>& disk,
                             int64_t base_revision, int64_t disk_revision,
                             const std::vector<provider::Message>& snapshot) {
  SessionSnapshotConflictError e;
  e.Path = std::string(path);
  e.Kind = std::string(kind);
  e.ExistingMessages = static_cast<int64_t>(disk.size());
  e.SnapshotMessages = static_cast<int64_t>(snapshot.size());
  e.BaseRevision = base_revision;
  e.DiskRevision = disk_revision;
  storageDivergence d = firstStorageDivergence(disk, snapshot);
  e.DivergedAt = d.index;
  e.DiskRole = std::move(d.diskRole);
  e.SnapshotRole = std::move(d.snapshotRole);
  // The text reads e's fields, so it must be built before e is moved into the error.
  std::string msg = e.Error();
  return Error::Typed(std::move(e), std::move(msg), ErrSessionSnapshotConflict);
}

// The disk list goes first in the prefix tests: 14 messages on disk that start with the snapshot's
// 12 are a stale prefix. decideSnapshotWrite passes the snapshot first to ask the opposite,
// whether the snapshot extends the disk.
Error snapshotConflict(std::string_view path, const std::vector<provider::Message>& disk,
                       const std::vector<provider::Message>& snapshot, int64_t base_revision, int64_t disk_revision) {
  const bool stale = messagesHavePrefix(disk, snapshot) || messagesHavePrefixWithCompatibleSystem(disk, snapshot);
  return snapshotConflictOfKind(path, stale ? kConflictStalePrefix : kConflictDiverged, disk, base_revision,
                                disk_revision, snapshot);
}

namespace {

// How a session may claim the disk's content: "baseline" when it is the session's own saved state
// or logged steps, "authority" when only the write authority allows it. The second makes the
// decision carry supersede.
enum class ownership { none, baseline, authority };

}  // namespace

// Tries the session's persisted state against the normalized digest, then against the raw one if
// given. Failing both, it needs a known baseline no newer than the snapshot, a disk revision that
// does not contradict it, and the write authority. With a baseline at revision 4, a disk revision
// of 0 or 4 goes on to the authority test and 5 is refused.
bool Session::ownsWritableBaseline(std::string_view session_path, const Digest& disk_digest, const Digest* raw_digest,
                                   int64_t disk_revision, std::string_view disk_digest_hex,
                                   uint64_t snapshot_version) const {
  if (ownsPersistedState(session_path, disk_revision, disk_digest_hex, snapshot_version, disk_digest)) return true;
  if (raw_digest && ownsPersistedState(session_path, disk_revision, disk_digest_hex, snapshot_version, *raw_digest)) {
    return true;
  }
  const sessionPersistState base = persistState(session_path);
  if (!base.ok || !base.revisionKnown || snapshot_version < base.version) return false;
  if (disk_revision != 0 && disk_revision != base.revision) return false;
  return hasValidWriteAuthority(session_path);
}

// Has three outcomes: an error when the authority is required but not held, a decided whole write
// with supersede when it is held, and an undecided answer otherwise, which the caller turns into a
// conflict. The content is not compared here.
Result<Session::leaseholderAnswer> Session::leaseholderDecision(std::string_view session_path, int64_t disk_revision,
                                                                bool log_damaged) const {
  if (WriteAuthorityRequired() && !hasValidWriteAuthority(session_path)) {
    return Fail(authorityErrorForPath(session_path));
  }
  if (hasValidWriteAuthority(session_path)) {
    snapshotWriteDecision d;
    d.baseRevision = disk_revision;
    d.logDamaged = log_damaged;
    d.supersede = true;
    return leaseholderAnswer{d, true};
  }
  return leaseholderAnswer{};
}

Result<snapshotWriteDecision> Session::checkSnapshotWriteFull(std::string_view session_path,
                                                              const std::vector<provider::Message>& snapshot,
                                                              uint64_t snapshot_version, bool rewrite,
                                                              const Digest& snapshot_digest) const {
  auto loaded = loadSessionUnlocked(session_path);
  if (!loaded) {
    // With no transcript on disk there is nothing to conflict with, so the default decision stands
    // for a first write. Other load errors stop the save.
    if (fileutil::osfile::IsNotExist(loaded.error())) return snapshotWriteDecision{};
    return Fail(loaded.error());
  }
  // A write numbers its record past every record of the log, also past one
  // whose writer stopped before its revision record: no two records share one.
  QM_ASSIGN_OR_RETURN(snapshotWriteDecision d,
                      decideSnapshotWrite(session_path, *loaded, snapshot, snapshot_version, rewrite, snapshot_digest));
  // An unchanged snapshot with matching metadata needs no new number and keeps the disk's
  // revision. Otherwise a disk revision of 4 and a log floor of 6 give a base of 6.
  if (!d.unchanged || d.metaStale) d.baseRevision = std::max(d.baseRevision, (*loaded)->logRevisionFloor());
  return d;
}

// R and H are the revision and digest recorded on disk, and B is the baseline this session
// remembers. L is the stored content with digest GL; LR and GR are the same before normalization.
// The order of the tests matters: matching content is settled before ownership, and ownership
// before the bare write authority, so that supersede is set only when nothing weaker suffices.
Result<snapshotWriteDecision> Session::decideSnapshotWrite(std::string_view session_path, const SessionPtr& stored,
                                                           const std::vector<provider::Message>& snapshot,
                                                           uint64_t snapshot_version, bool rewrite,
                                                           const Digest& snapshot_digest) const {
  QM_ASSIGN_OR_RETURN(ContentRevision disk, sessionContentRevision(session_path));
  const int64_t R = disk.revision;
  const std::string& H = disk.digest;
  const sessionPersistState B = persistState(session_path);

  provider::SharedMessages L = stored->Snapshot();
  QM_ASSIGN_OR_RETURN(DigestAndSize GL, digestAndSizeSessionMessages(L));
  std::vector<provider::Message> LR = stored->rawMessages();
  // The raw messages count only when loading changed them; otherwise GR stays equal to GL's
  // digest.
  const bool has_raw = stored->normalizedDirty() && !LR.empty();
  Digest GR = GL.digest;
  if (has_raw) {
    QM_ASSIGN_OR_RETURN(DigestAndSize d, digestAndSizeSessionMessages(LR));
    GR = d.digest;
  }

  bool equal = GL.digest == snapshot_digest;
  bool extends = messagesHavePrefix(snapshot, L);
  // A match that needs the compatible system message makes the snapshot acceptable but leaves
  // extends false, so it leads to a whole write and not to an append.
  bool acceptable = equal || extends || messagesHavePrefixWithCompatibleSystem(snapshot, L);
  bool dirty = stored->normalizedDirty();
  const bool damaged = stored->eventLogDamaged();

  // The snapshot may have been made from the messages as they stood before normalization. On a
  // match the raw list takes the place of L, so that appendFrom counts the raw messages, and dirty
  // is dropped because normalization no longer separates the two sides.
  if (!acceptable && has_raw) {
    const bool equal_raw = GR == snapshot_digest;
    const bool extends_raw = messagesHavePrefix(snapshot, LR);
    if (equal_raw || extends_raw || messagesHavePrefixWithCompatibleSystem(snapshot, LR)) {
      acceptable = true;
      L = provider::SharedMessages(LR);
      equal = equal_raw;
      extends = extends_raw;
      dirty = false;
    }
  }
  // Granted only because this session holds the write authority: the disk
  // holds someone else's content, which is kept aside before it is replaced.
  bool by_authority = false;
  auto owns = [&] {
    const Digest* raw = has_raw ? &GR : nullptr;
    if (ownsPersistedState(session_path, R, H, snapshot_version, GL.digest) ||
        (raw && ownsPersistedState(session_path, R, H, snapshot_version, *raw)) ||
        ownsLoggedSteps(*this, session_path, R, snapshot_version, GL.digest)) {
      return ownership::baseline;
    }
    // ownsWritableBaseline repeats the digest tests that have just failed above, so a yes from it
    // rests on the write authority.
    return ownsWritableBaseline(session_path, GL.digest, raw, R, H, snapshot_version) ? ownership::authority
                                                                                      : ownership::none;
  };
  // The content does not fit, as after a cut or an edit, but the disk is still at the revision
  // this session knows. Ownership then decides whether it may write.
  if (!acceptable && B.ok && B.revisionKnown && R == B.revision && !equal) {
    const ownership o = owns();
    acceptable = o != ownership::none;
    by_authority = o == ownership::authority;
  }

  if (acceptable) {
    // The content fits but the revision has moved on. Equal content may pass; an extension must
    // also cover this session's baseline. A disk cut from 10 messages to 3 would otherwise accept
    // a snapshot of 12 as a plain append and undo the cut.
    if (B.ok && B.revisionKnown && R != B.revision && !equal && !appendCoversPersistedBaseline(snapshot, L, B.digest)) {
      return Fail(snapshotConflict(session_path, L, snapshot, B.revision, R));
    }
    snapshotWriteDecision d;
    d.baseRevision = R;
    // Equal content over a damaged log or a normalized load is neither unchanged nor appendable,
    // so it is written whole.
    d.unchanged = equal && !dirty && !damaged;
    d.logDamaged = damaged;
    // No recorded digest at all is stale too: a first save stopped before its
    // revision record would otherwise never get one.
    d.metaStale = d.unchanged && (H.empty() ? !snapshot.empty() : H != hash::HexEncode(snapshot_digest));
    // With 10 stored messages and a snapshot of 12 that starts with them, appendFrom is 10. If the
    // log is damaged or the load was normalized, it is 0 and the snapshot is written whole.
    d.appendable = extends && !equal && L.size() < snapshot.size() && !damaged && !dirty;
    d.appendFrom = d.appendable ? static_cast<int64_t>(L.size()) : 0;
    d.supersede = by_authority;
    return d;
  }
  // Can succeed only where the revision test above kept owns() from being asked; where it was
  // asked and found nothing, it finds nothing here either.
  if (rewrite) {
    const ownership o = owns();
    if (o != ownership::none) {
      snapshotWriteDecision d;
      d.baseRevision = R;
      d.logDamaged = damaged;
      d.supersede = o == ownership::authority;
      return d;
    }
  }
  QM_ASSIGN_OR_RETURN(leaseholderAnswer answer, leaseholderDecision(session_path, R, damaged));
  if (answer.decided) return answer.decision;
  // The raw messages are tried as well, so normalization alone does not turn a stale snapshot into
  // a diverged one.
  const bool stale =
      messagesHavePrefix(L, snapshot) || messagesHavePrefixWithCompatibleSystem(L, snapshot) ||
      (has_raw && (messagesHavePrefix(LR, snapshot) || messagesHavePrefixWithCompatibleSystem(LR, snapshot)));
  return Fail(snapshotConflictOfKind(session_path, stale ? kConflictStalePrefix : kConflictDiverged, L,
                                     B.ok ? B.revision : 0, R, snapshot));
}

Result<snapshotWriteDecision> Session::checkSnapshotWrite(std::string_view session_path,
                                                          const std::vector<provider::Message>& snapshot,
                                                          uint64_t snapshot_version, bool rewrite,
                                                          const Digest& snapshot_digest) const {
  // When the files are exactly what this session's last save left (or what
  // it was loaded from), with the steps it logged since, the stored session
  // is that content: the decision follows without loading it again. Only
  // appends since: the new tail is appended. Anything else (a fold, a cut):
  // this session owns what is on disk and writes its snapshot whole.
  std::shared_ptr<const saveFootprint> fp = footprint();
  const sessionPersistState B = persistState(session_path);
  // The remembered baseline and the footprint must agree on path, revision and digest, the
  // snapshot must be no older than either, and the log file must still have the identity noted
  // last. If one of these fails, the full check decides.
  if (fp && B.ok && (B.saveVerified || fp->loaded) && B.revisionKnown && fp->key == B.path &&
      fp->revision == B.revision && fp->digest_hex == hash::HexEncode(B.digest) && snapshot_version >= B.version &&
      (!fp->steps || snapshot_version >= fp->steps->version) && !normalizedDirty() && !eventLogDamaged() &&
      fp->log.exists && identityOf(SessionEventLog(session_path)) == fp->lastLog()) {
    // The metadata can change while the log stays the same, so its revision and digest are read
    // again. A digest that differs leads to the full check, which reports it as metaStale.
    auto disk = sessionContentRevision(session_path);
    if (disk && disk->revision == fp->revision && disk->digest == fp->digest_hex) {
      // Holds when everything since the footprint was added behind its last message. With 10 noted
      // messages, a snapshot of 10 is unchanged and one of 12 is appended from 10, without
      // comparing messages.
      const bool append_only =
          appendOnlyFrom() == fp->message_count && static_cast<int64_t>(snapshot.size()) >= fp->message_count;
      const std::string snapshot_hex = hash::HexEncode(snapshot_digest);
      snapshotWriteDecision d;
      if (!fp->steps && append_only) {
        d.baseRevision = fp->revision;
        d.unchanged = static_cast<int64_t>(snapshot.size()) == fp->message_count;
        d.appendable = !d.unchanged;
        d.appendFrom = d.appendable ? fp->message_count : 0;
        return d;
      }
      // Steps logged since the save are what the disk now holds, so the last step's digest and
      // revision take the place of the footprint's.
      const std::string& on_disk = fp->steps ? fp->steps->digest_hex : fp->digest_hex;
      if (snapshot_hex != on_disk) {
        d.baseRevision = fp->steps ? fp->steps->revision : fp->revision;
        return d;
      }
      // The content was touched but ended up equal to the saved one. With logged steps this answer
      // is not given, and the full check decides.
      if (!fp->steps) {
        d.baseRevision = fp->revision;
        d.unchanged = true;
        return d;
      }
    }
  }
  return checkSnapshotWriteFull(session_path, snapshot, snapshot_version, rewrite, snapshot_digest);
}

}  // namespace qm::store
