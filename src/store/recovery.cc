/*
 * Saves a session's in-memory messages to a separate recovery branch beside the original file.
 * saveRecoveryBranch takes one snapshot, decides whether a branch is needed and how deep it lies,
 * then tries up to eight paths: first a sibling that already records the same digest, else a path
 * derived from the session's recovery lane. Each attempt holds the path's locks while it compares
 * and writes, and moves the session's baseline to the branch at the end. The naming helpers keep
 * file names bounded, and the overlong-name pass uses recoveryParentStem too. The projection
 * callbacks are shared by the whole process behind a mutex.
 */
#include "store/recovery.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "log/log.h"
#include "store/cleanup.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/listing.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

// Returned when the snapshot has no turns, and by unforced saves also when the original on disk
// already holds everything in memory.
const Error ErrSessionRecoveryNotNeeded = Error::Sentinel("session recovery not needed");
const Error ErrSessionRecoveryChainDepth = Error::Sentinel("session recovery chain depth exceeded");

namespace {

// Stands between parent stem and lane hash. recoveryParentStem cuts at its first occurrence, so a
// branch of a branch does not collect one suffix per level.
constexpr std::string_view kRecoveryMark = "-recovery-";
// Bounds the readable part of a name. The longest branch name is 80 + 1 + 12 for the parent stem,
// 10 + 16 for the lane suffix and 6 for ".jsonl": 125 bytes, well below the 224 at which names
// count as overlong.
constexpr int64_t kParentStemBytes = 80;
// An unforced save from a source at this depth is refused; a forced one goes ahead and stays at
// this depth.
constexpr int64_t kMaxRecoveryDepth = 3;
constexpr int kLaneAttempts = 8;
constexpr std::string_view kDefaultRecoveryName = "Recovered unsaved changes from stale runtime";
constexpr std::string_view kDefaultRecoveryReason = "session snapshot conflict";

std::mutex projection_mu;
// Allocated once and never freed, so it stays usable while other static objects are destroyed at
// exit. Access it only with projection_mu held.
ContextProjectionFuncs& projectionFuncs() {
  static ContextProjectionFuncs* f = new ContextProjectionFuncs();
  return *f;
}

// Returns a view into the argument, which must outlive the result.
std::string_view TrimStemEdges(std::string_view s) {
  while (!s.empty() && std::string_view("-_. ").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && std::string_view("-_. ").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Trims twice because the cut can expose a new separator: 79 letters followed by "-b" are cut to
// 80 bytes ending in "-", and the second trim leaves 79. Text made only of separators becomes
// "session".
std::string BoundedStem(std::string_view text) {
  std::string cut = truncateUTF8Bytes(TrimStemEdges(text), kParentStemBytes);
  std::string_view t = TrimStemEdges(cut);
  return t.empty() ? std::string("session") : std::string(t);
}

// Eight hash bytes give 16 hex digits, so a lane of any length or content yields a suffix of fixed
// size that is valid in a file name. The same lane gives the same suffix, which brings later saves
// back to the same file.
std::string LaneSuffix(std::string_view lane) {
  const Digest d = hash::Sha256(lane);
  return std::string(kRecoveryMark) + hash::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

// True when the first list begins with the whole second one. The order of arguments matters:
// saveRecoveryBranch calls it both ways round, to ask whether disk covers memory and whether
// memory extends disk.
bool StartsWithContent(const std::vector<provider::Message>& memory, const std::vector<provider::Message>& disk) {
  return messagesHavePrefix(memory, disk) || messagesHavePrefixWithCompatibleSystem(memory, disk);
}

// The source at depth d: its own recovery depth (at least 1) when it is a branch, else 0.
int64_t SourceDepth(const std::string& source) {
  auto meta = LoadBranchMeta(source);
  if (!meta || !meta->found || !meta->meta.Recovered) return 0;
  return std::max<int64_t>(1, meta->meta.RecoveryDepth);
}

// Keeps the whole chain tied to its first session: if B was recovered from A and C from B, C names
// B as its parent but takes A from B's metadata as its root. A source that is not itself a
// recovery branch makes the given parent the root.
std::string recoveryRootOf(const std::string& source, const std::string& parent_id) {
  auto meta = LoadBranchMeta(source);
  if (meta && meta->found && meta->meta.Recovered) {
    if (auto r = text::TrimSpace(meta->meta.RecoveryRootID); !r.empty()) return std::string(r);
    if (auto p = text::TrimSpace(meta->meta.ParentID); !p.empty()) return std::string(p);
  }
  return parent_id;
}

// The first sibling branch of the source (by name) that records this content.
std::string siblingRecoveryBranchWithDigest(const std::string& source, const std::string& digest_hex) {
  namespace fs = std::filesystem;
  const std::string prefix = recoveryParentStem(BranchID(source)) + std::string(kRecoveryMark);
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(FolderOf(source), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The 6 is the length of ".jsonl"; a longer name is required so that something stands between
    // prefix and extension.
    if (name.size() > prefix.size() + 6 && name.starts_with(prefix) && name.ends_with(".jsonl")) {
      names.push_back(name);
    }
  }
  // Directory order is not defined; sorting makes repeated calls pick the same sibling.
  std::sort(names.begin(), names.end());
  const std::string source_key = CanonicalSessionPath(source);
  for (const std::string& name : names) {
    const std::string p = (fs::path(FolderOf(source)) / name).string();
    if (CanonicalSessionPath(p) == source_key || IsCleanupPending(p)) continue;
    auto meta = LoadBranchMeta(p);
    // Trusts the recorded digest without loading the transcript. The attempt on this path compares
    // the real content later and reports a collision if it differs.
    if (meta && meta->found && meta->meta.Recovered && meta->meta.RecoveryDigest == digest_hex) return p;
  }
  return "";
}

// Copies the source's context projection to the branch when it still fits the branch's messages.
// It is best effort: each mismatch returns quietly, and a failed write is only logged, so the
// recovery itself is not affected.
void inheritParentProjection(const std::string& source, const std::string& branch,
                             const std::vector<provider::Message>& messages) {
  const ContextProjectionFuncs f = contextProjectionFuncs();
  if (!f.load || !f.save || !f.coveredPrefixHash) return;
  // A branch that already has a context file keeps it.
  if (osfile::Lstat(SessionContext(branch))) return;
  auto loaded = f.load(source);
  if (!loaded || !*loaded) return;
  const ContextProjectionState& st = **loaded;
  // The projection stands for the first coveredCount messages, so the count must lie within the
  // list and the hash over exactly those messages must match; otherwise it would describe other
  // content.
  if (st.projectedMessages < 1 || st.coveredCount < 1 || st.coveredCount > static_cast<int64_t>(messages.size()) ||
      st.coveredPrefixHash.empty() || f.coveredPrefixHash(messages, st.coveredCount) != st.coveredPrefixHash) {
    return;
  }
  if (auto r = f.save(branch, st); !r) {
    log::Warn("session: recovery branch did not inherit context projection", {{"path", branch}, {"err", r.error()}});
  }
}

// The input of one save, filled from a single snapshot and shared by all its attempts. It borrows
// options from the caller and must not outlive the call.
struct recoveryWrite {
  std::string source;
  const RecoveryBranchOptions* options = nullptr;
  std::vector<provider::Message> messages;
  uint64_t version = 0;
  int64_t rewrite_version = 0;
  Digest digest{};
  std::string digest_hex;
  SessionPreviewInfo listing;
  int64_t depth = 1;
  bool forced = false;
};

// Starts from the caller's metadata. ID, preview, turns and the recovery fields are always
// overwritten, while name, parent, revision, content digest and writer are filled in only when
// blank or zero.
Result<BranchMeta> saveRecoveryBranchMeta(const std::string& branch, const recoveryWrite& w) {
  BranchMeta m = w.options->BranchMeta;
  m.ID = BranchID(branch);
  if (text::TrimSpace(m.Name).empty()) {
    const std::string_view name = text::TrimSpace(w.options->Name);
    m.Name = name.empty() ? std::string(kDefaultRecoveryName) : std::string(name);
  }
  if (text::TrimSpace(m.ParentID).empty()) m.ParentID = BranchID(w.source);
  // Must follow the parent default above, since the root can fall back to ParentID.
  m.RecoveryRootID = recoveryRootOf(w.source, m.ParentID);
  m.Preview = w.listing.Preview;
  m.Turns = w.listing.Turns;
  m.SchemaVersion = 2;
  m.Recovered = true;
  const std::string_view reason = text::TrimSpace(w.options->Reason);
  m.RecoveryReason = reason.empty() ? std::string(kDefaultRecoveryReason) : std::string(reason);
  m.RecoveryDigest = w.digest_hex;
  m.RecoveryDepth = w.depth;
  if (m.Revision == 0) m.Revision = 1;
  if (text::TrimSpace(m.ContentDigest).empty()) m.ContentDigest = w.digest_hex;
  if (text::TrimSpace(m.WriterID).empty()) m.WriterID = SessionWriterID();
  QM_TRY(saveBranchMetaKeepInFlightTurn(branch, m));
  // Read back so that the caller works with the revision actually stored; if no metadata is found,
  // the values just built are returned.
  QM_ASSIGN_OR_RETURN(LoadedBranchMeta back, LoadBranchMeta(branch));
  return back.found ? back.meta : m;
}

// A collision means the path holds other content and nothing was written; info is then empty.
struct attemptResult {
  bool collision = false;
  RecoveryBranchInfo info;
};

}  // namespace

// Cuts at a rune boundary, never inside a character: "aéé" is 5 bytes, and a limit of 4 gives
// "aé", 3 bytes. Text within the limit is returned unchanged, invalid bytes included.
std::string truncateUTF8Bytes(std::string_view text, int64_t limit) {
  if (limit < 1) return "";
  if (static_cast<int64_t>(text.size()) <= limit) return std::string(text);
  size_t at = 0;
  int64_t used = 0;
  while (at < text.size()) {
    const text::DecodedRune r = text::DecodeRune(text.substr(at));
    // At least one byte per step, so the loop ends even if the decoder reports no width.
    const size_t width = std::max<size_t>(1, r.size);
    // An invalid byte counts as 3, the size of the replacement character in UTF-8, although only
    // the one original byte is kept. The result can thus be shorter than the limit.
    const int64_t counted = r.rune == text::kRuneError && width == 1 ? 3 : static_cast<int64_t>(width);
    if (used + counted > limit) break;
    used += counted;
    at += width;
  }
  return std::string(text.substr(0, at));
}

// Short plain stems pass through unchanged. Others are shortened and get 12 hex digits hashed from
// the whole trimmed stem, so two stems that agree in their first 80 bytes still differ.
std::string recoveryParentStem(std::string_view stem) {
  const std::string_view s = text::TrimSpace(stem);
  if (s.empty()) return "session";
  const std::string hash12 = hash::HexEncode(std::span<const uint8_t>(hash::Sha256(s).data(), 6));
  // Checked before the length, so even a short branch name is cut: "chat-recovery-01" becomes
  // "chat-" and 12 hex digits.
  if (const size_t at = s.find(kRecoveryMark); at != std::string_view::npos) {
    return BoundedStem(s.substr(0, at)) + "-" + hash12;
  }
  if (static_cast<int64_t>(s.size()) <= kParentStemBytes) return std::string(s);
  return BoundedStem(s) + "-" + hash12;
}

std::string recoverySessionPathForLane(std::string_view session_path, std::string_view lane) {
  const std::string path(text::TrimSpace(session_path));
  const std::string suffix = LaneSuffix(lane);
  const std::string id = BranchID(path);
  // The session already lives in this lane's file, so it is saved there again instead of forking
  // once more.
  if (id.ends_with(suffix)) return path;
  return (std::filesystem::path(FolderOf(path)) / (recoveryParentStem(id) + suffix + ".jsonl")).string();
}

void SetContextProjectionFuncs(ContextProjectionFuncs funcs) {
  std::lock_guard lock(projection_mu);
  projectionFuncs() = std::move(funcs);
}

// Returns a copy, so the callbacks run without the mutex held and may be replaced meanwhile.
ContextProjectionFuncs contextProjectionFuncs() {
  std::lock_guard lock(projection_mu);
  return projectionFuncs();
}

// Changes the lane only if it is still the one the caller saw. When two saves collide on the same
// lane, the second leaves the first one's new lane in place and picks it up on its next try.
bool Session::rotateRecoveryLane(const std::string& seen) {
  std::unique_lock lock(mu_);
  if (recovery_lane_ != seen) return false;
  recovery_lane_ = newSessionWriterID();
  return true;
}

Result<RecoveryBranchInfo> Session::SaveRecoveryBranch(const RecoveryBranchOptions& options) {
  return saveRecoveryBranch(options, false);
}
// Forced: skips the comparison with the original and the depth limit, but still refuses a snapshot
// without turns.
Result<RecoveryBranchInfo> Session::SaveConflictRecoveryBranch(const RecoveryBranchOptions& options) {
  return saveRecoveryBranch(options, true);
}
Result<RecoveryBranchInfo> Session::SaveShutdownRecoveryBranch(const RecoveryBranchOptions& options) {
  return saveRecoveryBranch(options, true);
}

Result<RecoveryBranchInfo> Session::saveRecoveryBranch(const RecoveryBranchOptions& options, bool forced) {
  recoveryWrite w;
  w.options = &options;
  w.forced = forced;
  w.source = std::string(text::TrimSpace(options.OriginalPath));
  if (w.source.empty()) return Fail(Error::New("empty original session path"));
  // Messages and versions come from one snapshot, so the digest and the baseline set at the end
  // describe the same state even if the session changes during the save.
  Versioned snap = snapshotWithVersion();
  w.messages = std::move(snap.messages);
  w.version = snap.version;
  w.rewrite_version = snap.rewrite_version;
  w.listing = SessionPreviewFromMessages(w.messages);
  if (w.listing.Turns == 0) return Fail(ErrSessionRecoveryNotNeeded);
  QM_ASSIGN_OR_RETURN(DigestAndSize ds, digestAndSizeSessionMessages(w.messages));
  w.digest = ds.digest;
  w.digest_hex = hash::HexEncode(ds.digest);

  if (!forced) {
    // Locks are taken in the same order as in the attempts, save path first and file second, and
    // released before them, because the path tried can be the source itself.
    auto unlock = lockSessionSavePath(w.source);
    auto lock = lockSessionFile(w.source);
    if (!lock) return Fail(Wrap(lock.error(), "lock original session file"));
    auto stored = loadSessionUnlocked(w.source);
    lock->Unlock();
    unlock.unlock();
    // A missing original is no error: with nothing on disk to cover the messages, the branch is
    // needed.
    if (!stored && !osfile::IsNotExist(stored.error())) return Fail(stored.error());
    if (stored) {
      // Disk covers memory when the digests match or disk begins with all of memory. With 5
      // messages on disk and their first 3 in memory nothing is lost; with 3 on disk and 5 in
      // memory a branch is written.
      auto covered = [&](const std::vector<provider::Message>& disk) {
        auto d = digestAndSizeSessionMessages(disk);
        return (d && d->digest == w.digest) || StartsWithContent(disk, w.messages);
      };
      const SessionPtr& s = *stored;
      if (covered(s->Snapshot())) return Fail(ErrSessionRecoveryNotNeeded);
      // Loading may have normalised the messages, so the raw form is compared as well before a
      // branch is made.
      if (s->normalizedDirty()) {
        auto raw = s->rawMessages();
        if (!raw.empty() && covered(raw)) return Fail(ErrSessionRecoveryNotNeeded);
      }
    }
  }
  const int64_t source_depth = SourceDepth(w.source);
  if (!forced && source_depth >= kMaxRecoveryDepth) {
    return Fail(Error::WithCause(fmt::format("{}: {} is already {} recovery forks deep",
                                             ErrSessionRecoveryChainDepth.Message(), w.source, source_depth),
                                 ErrSessionRecoveryChainDepth));
  }
  // Sources at depth 0, 1 and 2 give 1, 2 and 3; a forced save from depth 3 stays at 3.
  w.depth = std::min(source_depth + 1, kMaxRecoveryDepth);

  // One attempt at one path: write there unless it holds other content.
  auto attempt = [&](const std::string& path) -> Result<attemptResult> {
    auto unlock = lockSessionSavePath(path);
    if (auto r = osfile::MkdirAll(FolderOf(path), 0755); !r) {
      return Fail(Wrap(r.error(), "create recovery session dir"));
    }
    auto lock = lockSessionFile(path);
    if (!lock) return Fail(Wrap(lock.error(), "lock recovery session file"));
    struct Unlock {
      sessionLockFile& l;
      ~Unlock() { l.Unlock(); }
    } release{*lock};
    // Loaded under both locks, so the content compared here is the content that gets replaced
    // below.
    auto stored = loadSessionUnlocked(path);
    if (!stored && !osfile::IsNotExist(stored.error())) return Fail(stored.error());
    bool existing = false;
    if (stored) {
      QM_ASSIGN_OR_RETURN(DigestAndSize d, digestAndSizeSessionMessages((*stored)->Snapshot()));
      if (d.digest == w.digest) {
        // Same content: transcript and log are left alone, while metadata and baseline are still
        // updated.
        existing = true;
      } else if (!StartsWithContent(w.messages, (*stored)->Snapshot())) {
        return attemptResult{true, {}};
      }
    }
    if (!existing) {
      QM_ASSIGN_OR_RETURN(sessionEventProbe probe, probeSessionEventLogWithLimits(path));
      // The event log is brought up to date before the transcript. A forced save compacts it to
      // the new messages, an unforced one appends a replace event.
      if (probe.Usable) {
        QM_TRY(w.forced ? compactSessionEventLog(path, w.messages, 0, "recovery", w.digest_hex)
                        : appendSessionReplaceEvent(path, w.messages, 0, "recovery", w.digest_hex));
      }
      QM_TRY(writeSessionMessages(path, w.messages));
    }
    inheritParentProjection(w.source, path, w.messages);
    QM_ASSIGN_OR_RETURN(BranchMeta meta, saveRecoveryBranchMeta(path, w));
    if (!existing) {
      // Only logged on failure, because transcript and metadata are already written and the branch
      // can be kept without its index.
      if (auto r = writeSessionEventIndex(path, static_cast<int64_t>(w.messages.size()), meta.Revision, w.digest_hex);
          !r) {
        log::Warn("session: keeping recovery branch after event index write failure",
                  {{"path", path}, {"err", r.error()}});
      }
    }
    // Passes the snapshot's versions, not the session's current ones, so messages added since then
    // are not taken as saved.
    setPersistedBaseline(path, w.version, meta.Revision, true, true, w.rewrite_version, w.digest);
    return attemptResult{false,
                         RecoveryBranchInfo{path, w.digest_hex, existing, meta, w.listing.Preview, w.listing.Turns}};
  };

  std::set<std::string> tried;
  for (int i = 0; i < kLaneAttempts; ++i) {
    const std::string lane = RecoveryLane();
    // Looked up on each try, but a sibling that already collided is passed over for the lane path,
    // or the loop would keep returning to it.
    std::string candidate = siblingRecoveryBranchWithDigest(w.source, w.digest_hex);
    if (candidate.empty() || tried.contains(candidate)) {
      candidate = recoverySessionPathForLane(w.source, lane.empty() ? SessionWriterID() : lane);
    }
    // Only a collision leads to another try; any other error ends the save here.
    QM_ASSIGN_OR_RETURN(attemptResult r, attempt(candidate));
    if (!r.collision) return r.info;
    tried.insert(candidate);
    // A new lane gives the next try a different file name. If another save has rotated it already,
    // that lane is used.
    rotateRecoveryLane(lane);
  }
  return Fail(Error::New("allocate isolated recovery lane: too many existing collisions"));
}

}  // namespace qm::store
