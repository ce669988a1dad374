/*
 * Keeps the sidecar file that holds a session's branch metadata: its titles, parent, settings, and
 * the revision and digest of the content last saved. The update functions share one path: take the
 * session's meta lock, read the stored record or make a fresh one, change it, and replace the
 * whole file. Plain loads take no lock. A sidecar that doesn't decode is set aside and rebuilt
 * under the lock from what the session's other files record. Two process-wide tables let a caller
 * supply the first record of a session, or a change to be written together with the next revision.
 */
#include "store/meta.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "store/branch_seed.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/layout.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/store_internal.h"
#include "text/strings.h"
#include "turntext/transient_blocks.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

namespace {

// Tags an error as "read but not decodable". Only such a sidecar may be set aside and rebuilt; one
// that merely couldn't be read may hold a good record.
struct branchMetaDecodeError {};

Error EmptyPath() { return Error::New("empty session path"); }

// The session meta file's records, one field list each for writing and reading.
struct InFlightTurnFields {
  template <class V, class M>
  void operator()(V& v, M& t) const {
    v.String("id", t.ID, json::kOmitEmpty);
    v.Int("start_message_index", t.StartMessageIndex);
    v.Bool("preserve_user", t.PreserveUser);
    v.Time("started_at", t.StartedAt);
    v.Int("start_revision", t.StartRevision, json::kOmitEmpty, "int64");
    v.String("start_digest", t.StartDigest, json::kOmitEmpty);
    v.String("commit_digest", t.CommitDigest, json::kOmitEmpty);
    v.String("input", t.Input, json::kOmitEmpty);
  }
};

// An update rewrites the whole file from this list, so a member of BranchMeta that isn't listed is
// lost at the next write.
struct BranchMetaFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("id", m.ID);
    v.String("name", m.Name, json::kOmitEmpty);
    v.String("parent_id", m.ParentID, json::kOmitEmpty);
    v.Time("created_at", m.CreatedAt);
    v.Time("updated_at", m.UpdatedAt);
    v.String("scope", m.Scope, json::kOmitEmpty);
    v.String("workspace_root", m.WorkspaceRoot, json::kOmitEmpty);
    v.String("topic_id", m.TopicID, json::kOmitEmpty);
    v.String("topic_title", m.TopicTitle, json::kOmitEmpty);
    v.String("custom_title", m.CustomTitle, json::kOmitEmpty);
    v.String("model", m.Model, json::kOmitEmpty);
    v.String("token_mode", m.TokenMode, json::kOmitEmpty);
    v.String("agent_preset", m.AgentPreset, json::kOmitEmpty);
    v.String("mode", m.Mode, json::kOmitEmpty);
    v.String("tool_approval_mode", m.ToolApprovalMode, json::kOmitEmpty);
    v.String("goal", m.Goal, json::kOmitEmpty);
    v.Bool("recovered", m.Recovered, json::kOmitEmpty);
    v.String("recovery_reason", m.RecoveryReason, json::kOmitEmpty);
    v.String("recovery_digest", m.RecoveryDigest, json::kOmitEmpty);
    v.Int("recovery_depth", m.RecoveryDepth, json::kOmitEmpty);
    v.String("recovery_root_id", m.RecoveryRootID, json::kOmitEmpty);
    v.Int("revision", m.Revision, json::kOmitEmpty, "int64");
    v.String("content_digest", m.ContentDigest, json::kOmitEmpty);
    v.String("writer_id", m.WriterID, json::kOmitEmpty);
    v.Int("schema_version", m.SchemaVersion, json::kOmitEmpty);
    v.Int("turns", m.Turns, json::kOmitEmpty);
    v.String("preview", m.Preview, json::kOmitEmpty);
    v.Object("in_flight_turn", m.InFlightTurn, "InFlightTurnMeta", "session.InFlightTurnMeta", InFlightTurnFields{});
  }
};

std::string sanitizeStoredDisplayText(const std::string& v) {
  if (text::TrimSpace(v).empty()) return "";
  return turntext::UserPreviewText(v);
}

}  // namespace

bool sameInFlightTurn(const InFlightTurnMeta& a, const InFlightTurnMeta& b) { return a == b; }

// Any other stored value, an empty one included, counts as global.
std::string BranchMeta::DefaultScope() const { return Scope == "project" ? "project" : "global"; }

Result<std::string> encodeBranchMeta(const BranchMeta& m) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  json::FieldWriter(w).Record(m, BranchMetaFields{});
  QM_ASSIGN_OR_RETURN(std::string out, std::move(w).Finish());
  if (!out.ends_with('\n')) out.push_back('\n');
  return out;
}

Result<BranchMeta> decodeBranchMeta(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "BranchMeta", "session.BranchMeta"));
  BranchMeta m;
  QM_TRY(json::FieldReader(r).Fill(m, BranchMetaFields{}));
  return m;
}

bool isBranchMetaDecodeError(const Error& err) { return As<branchMetaDecodeError>(err) != nullptr; }

// Takes no lock. An empty path or a missing sidecar is a success with found unset, so callers must
// test found before using the record. Decoding failures carry the branchMetaDecodeError tag and
// other read errors pass through as they are.
Result<LoadedBranchMeta> LoadBranchMeta(std::string_view session_path) {
  if (session_path.empty()) return LoadedBranchMeta{};
  const std::string sidecar = SessionMeta(session_path);
  auto text = readBoundedText(sidecar, kMaxMetaBytes);
  if (!text) {
    if (osfile::IsNotExist(text.error())) return LoadedBranchMeta{};
    return Fail(text.error());
  }
  auto meta = decodeBranchMeta(*text);
  if (!meta) {
    return Fail(Error::Typed(branchMetaDecodeError{},
                             fmt::format("decode branch meta {}: {}", sidecar, meta.error().Message()), meta.error()));
  }
  LoadedBranchMeta out{std::move(*meta), true};
  // These repairs are made in memory only; the file gets them when a later update writes the
  // loaded record back.
  if (out.meta.ID.empty()) out.meta.ID = BranchID(session_path);
  out.meta.TopicTitle = sanitizeStoredDisplayText(out.meta.TopicTitle);
  out.meta.CustomTitle = sanitizeStoredDisplayText(out.meta.CustomTitle);
  out.meta.Preview = sanitizeStoredDisplayText(out.meta.Preview);
  return out;
}

// Reads up to four times, waiting 20, 50 and 100 ms in between, so a lasting failure costs 170 ms
// before the last error is returned. A missing sidecar is a success and returns at once.
Result<LoadedBranchMeta> loadBranchMetaRetry(std::string_view session_path) {
  static constexpr Duration kWaits[] = {std::chrono::milliseconds(20), std::chrono::milliseconds(50),
                                        std::chrono::milliseconds(100)};
  auto r = LoadBranchMeta(session_path);
  for (Duration wait : kWaits) {
    if (r) return r;
    std::this_thread::sleep_for(wait);
    r = LoadBranchMeta(session_path);
  }
  return r;
}

std::string sessionMetaLockPath(std::string_view session_path) {
  const std::string key = canonicalSessionSavePath(session_path);
  const std::string location = canonicalSessionLocation(session_path);
  const Digest d = hash::Sha256(key);
  // Eight bytes of the hash give 16 hex digits, so the lock name has 27 characters however long
  // the session's name is. Hashing the canonical path makes spellings with the same canonical form
  // share one lock.
  std::string name = "." + hash::HexEncode(std::span<const uint8_t>(d.data(), 8)) + ".meta.lock";
  return (std::filesystem::path(location).parent_path() / name).string();
}

Result<filelock::Lock> LockSessionMetaPath(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return Fail(EmptyPath());
  const std::string lock_path = sessionMetaLockPath(session_path);
  const std::string dir = std::filesystem::path(lock_path).parent_path().string();
  // The lock may be wanted before the session's first save, when its folder need not exist yet.
  if (auto r = osfile::MkdirAll(dir, 0755); !r) return Fail(Wrap(r.error(), "create session metadata dir"));
  // Waiting for another holder ends after five seconds with an error instead of blocking the save
  // for good.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  auto lock = filelock::Acquire(ctx, lock_path);
  cancel();
  if (!lock) return Fail(Wrap(lock.error(), "lock session metadata"));
  return lock;
}

// Keeps a stale copy from rolling the content record back. If next has revision 3 and stored has
// 5, next takes revision, digest and writer from stored as one set. At equal revisions only blank
// fields are filled in, and a higher revision in next is left alone.
void preserveBranchMetaPersistence(BranchMeta* next, const BranchMeta& stored) {
  if (!next) return;
  if (next->Revision < stored.Revision) {
    next->Revision = stored.Revision;
    next->ContentDigest = stored.ContentDigest;
    next->WriterID = stored.WriterID;
  } else if (next->Revision == stored.Revision) {
    if (text::TrimSpace(next->ContentDigest).empty()) next->ContentDigest = stored.ContentDigest;
    if (text::TrimSpace(next->WriterID).empty()) next->WriterID = stored.WriterID;
  }
}

namespace {

// What the sidecar held when the writer read it under the same hold of the
// meta lock, so the write need not read it again (nullopt: none was there).
struct knownStoredMeta {
  std::optional<BranchMeta> meta;
};

// Does not take the meta lock; the caller holds it. A null known makes the function read the
// stored record itself, while a known without a record means the caller looked and found none.
Result<> writeBranchMeta(std::string_view session_path, bool touch_updated, BranchMeta meta, replaceSync sync,
                         const knownStoredMeta* known = nullptr) {
  if (session_path.empty()) return Fail(EmptyPath());
  const Time now = NowUTC();
  if (meta.ID.empty()) meta.ID = BranchID(session_path);
  if (text::IsZeroTime(meta.CreatedAt)) meta.CreatedAt = now;
  // Without touch_updated the given time stays, but a zero time is still replaced so that no
  // record is written without one.
  if (touch_updated || text::IsZeroTime(meta.UpdatedAt)) meta.UpdatedAt = now;
  if (known) {
    if (known->meta) preserveBranchMetaPersistence(&meta, *known->meta);
  } else if (auto stored = LoadBranchMeta(session_path); stored && stored->found) {
    preserveBranchMetaPersistence(&meta, stored->meta);
  }
  QM_ASSIGN_OR_RETURN(std::string data, encodeBranchMeta(meta));
  // Titles, previews and goals are the user's words: private, and synced
  // before the rename so a crash leaves the old or the new sidecar.
  return replaceFileWith(SessionMeta(session_path), data, ".branch.", 0600, sync);
}

}  // namespace

// For callers that already hold the meta lock, as recoverCorruptBranchMetaLocked does; others go
// through UpdateBranchMeta, which takes it.
Result<> saveBranchMeta(std::string_view session_path, bool touch_updated, BranchMeta meta) {
  return writeBranchMeta(session_path, touch_updated, std::move(meta), replaceSync::full);
}

namespace {

// The transcript's modification time is a better guess at the session's age than the moment of
// repair, which would make an old session look new.
Time TranscriptTimeOrNow(std::string_view session_path) {
  auto info = osfile::Stat(std::string(text::TrimSpace(session_path)));
  return info ? info->mod_time : NowUTC();
}

// Under the meta lock: sets an undecodable sidecar aside and writes a fresh
// one whose revision is the highest any of the session's files records.
Result<BranchMeta> recoverCorruptBranchMetaLocked(std::string_view session_path, const Error& cause) {
  const std::string sidecar = SessionMeta(session_path);
  // The time in nanoseconds keeps the files set aside by earlier repairs from being overwritten.
  const std::string aside =
      fmt::format("{}.corrupt-{}", sidecar,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(NowUTC().time_since_epoch()).count());
  // Comes before anything is written: if the rename fails, the undecodable sidecar is still in
  // place and the error is returned.
  QM_TRY(osfile::Rename(sidecar, aside));
  BranchMeta fresh;
  fresh.ID = BranchID(session_path);
  fresh.CreatedAt = fresh.UpdatedAt = TranscriptTimeOrNow(session_path);
  fresh.Revision = highestSessionEventRevision(session_path);
  // The index wins a tie because it also supplies the digest. With events up to 7 and an index at
  // 7, the record gets revision 7 and the index's digest; with an index at 6 it keeps 7 and has no
  // digest yet.
  if (auto idx = readSessionEventIndex(session_path); idx && *idx && (*idx)->Revision >= fresh.Revision) {
    fresh.Revision = (*idx)->Revision;
    fresh.ContentDigest = (*idx)->ContentDigest;
  }
  // The display index must be strictly ahead, so at an equal revision it doesn't replace a digest
  // already taken from the event index.
  if (auto disp = LoadSessionDisplayIndex(SessionDisplayIndexPath(session_path));
      disp && disp->RevisionKnown && disp->Revision > fresh.Revision) {
    fresh.Revision = disp->Revision;
    fresh.ContentDigest = disp->ContentDigest;
  }
  if (fresh.Revision > 0) fresh.WriterID = SessionWriterID();
  log::Warn("session: set undecodable branch metadata aside",
            {{"path", sidecar}, {"moved_to", aside}, {"revision", fresh.Revision}, {"err", cause}});
  // Not touching the update time keeps the transcript's time set above.
  QM_TRY(saveBranchMeta(session_path, false, fresh));
  return fresh;
}

// The stored record under the meta lock, a corrupt one recovered; nullopt when there is none.
Result<std::optional<BranchMeta>> loadLocked(std::string_view session_path) {
  auto loaded = LoadBranchMeta(session_path);
  // Under the lock no other writer is halfway through, so a decoding failure is taken as real
  // damage at once, with no retry.
  if (!loaded && isBranchMetaDecodeError(loaded.error())) {
    QM_ASSIGN_OR_RETURN(BranchMeta fresh, recoverCorruptBranchMetaLocked(session_path, loaded.error()));
    return std::optional<BranchMeta>(std::move(fresh));
  }
  // Other failures may pass, so these are retried before the caller's update is given up.
  if (!loaded) loaded = loadBranchMetaRetry(session_path);
  if (!loaded) return Fail(loaded.error());
  if (!loaded->found) return std::optional<BranchMeta>();
  return std::optional<BranchMeta>(std::move(loaded->meta));
}

}  // namespace

namespace {

// Seeds by sidecar path. The table doesn't own the scopes it points to; a scope takes its own
// entry out when it ends.
struct branchMetaSeedTable {
  std::mutex mu;
  std::map<std::string, ScopedBranchMetaSeed*, std::less<>> seeds;
};

// A function-local static is built on first use, and C++ makes that safe between threads.
branchMetaSeedTable& branchMetaSeeds() {
  static branchMetaSeedTable t;
  return t;
}

// Same arrangement as the seed table, for changes that wait for the next revision write.
struct revisionMetaChangeTable {
  std::mutex mu;
  std::map<std::string, ScopedRevisionMetaChange*, std::less<>> scopes;
};

revisionMetaChangeTable& revisionMetaChanges() {
  static revisionMetaChangeTable t;
  return t;
}

}  // namespace

ScopedBranchMetaSeed::ScopedBranchMetaSeed(std::string_view session_path, BranchMeta seed)
    : key_(SessionMeta(session_path)), seed_(std::move(seed)) {
  auto& t = branchMetaSeeds();
  std::lock_guard lock(t.mu);
  // A second seed for the same session replaces the first, which then stays unconsumed.
  t.seeds[key_] = this;
}

ScopedBranchMetaSeed::~ScopedBranchMetaSeed() {
  auto& t = branchMetaSeeds();
  std::lock_guard lock(t.mu);
  // The entry may be gone, because the seed was taken, or may belong to a newer scope. Without the
  // comparison this would remove the other scope's seed.
  if (auto it = t.seeds.find(key_); it != t.seeds.end() && it->second == this) t.seeds.erase(it);
}

bool ScopedBranchMetaSeed::Consumed() const {
  auto& t = branchMetaSeeds();
  std::lock_guard lock(t.mu);
  // Read under the table's lock because a save on another thread may be setting it.
  return consumed_;
}

// Hands out a seed at most once. The copy is made under the lock, since the scope's destructor
// needs the same lock and can't finish while its seed is being read.
std::optional<BranchMeta> takeBranchMetaSeed(std::string_view session_path) {
  auto& t = branchMetaSeeds();
  std::lock_guard lock(t.mu);
  // Saves building the sidecar path in the usual case of no seeds at all.
  if (t.seeds.empty()) return std::nullopt;
  auto it = t.seeds.find(SessionMeta(session_path));
  if (it == t.seeds.end()) return std::nullopt;
  it->second->consumed_ = true;
  BranchMeta m = it->second->seed_;
  t.seeds.erase(it);
  return m;
}

namespace {

// The record for a session that has none yet. This uses up a waiting seed, so call it only when
// the record is really going to be used.
BranchMeta freshBranchMeta(std::string_view session_path) {
  if (auto seeded = takeBranchMetaSeed(session_path)) {
    BranchMeta m = std::move(*seeded);
    if (m.ID.empty()) m.ID = BranchID(session_path);
    if (text::IsZeroTime(m.CreatedAt)) m.CreatedAt = TranscriptTimeOrNow(session_path);
    return m;
  }
  BranchMeta m;
  m.ID = BranchID(session_path);
  m.CreatedAt = m.UpdatedAt = TranscriptTimeOrNow(session_path);
  return m;
}

}  // namespace

// The caller must hold the meta lock, since a corrupt sidecar may be renamed and rewritten on the
// way. A fresh record is returned without being saved.
Result<BranchMeta> storedOrFreshBranchMetaUnlocked(std::string_view session_path) {
  if (session_path.empty()) return Fail(EmptyPath());
  QM_ASSIGN_OR_RETURN(std::optional<BranchMeta> stored, loadLocked(session_path));
  if (stored) return std::move(*stored);
  return freshBranchMeta(session_path);
}

Result<> UpdateBranchMeta(std::string_view session_path, bool touch_updated, const BranchMetaMutation& mutate) {
  // Held from the read to the end of the write, so two updates of one session can't overwrite each
  // other's changes.
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  if (session_path.empty()) return Fail(EmptyPath());
  knownStoredMeta known;
  QM_ASSIGN_OR_RETURN(known.meta, loadLocked(session_path));
  // A missing record is written once, already changed, rather than first
  // as it would be made and then again.
  BranchMeta m = known.meta ? *known.meta : freshBranchMeta(session_path);
  // An error from the mutation ends the update before its write.
  if (mutate) QM_TRY(mutate(m));
  // The record as read goes along too, so a mutation that lowers the revision has it put back by
  // preserveBranchMetaPersistence.
  return writeBranchMeta(session_path, touch_updated, std::move(m), replaceSync::full, &known);
}

namespace {

// Decides what a given record without an in-flight turn means: under Given it clears the stored
// marker, under KeepStored the stored marker stays.
enum class MarkerRule { Given, KeepStored };

// Apart from the content revision fields, and the marker under KeepStored, everything comes from
// given. Values stored since the caller read its copy are replaced, so a change to single fields
// belongs in UpdateBranchMeta.
Result<> replaceWhole(std::string_view session_path, const BranchMeta& given, bool touch, MarkerRule rule) {
  return UpdateBranchMeta(session_path, touch, [&](BranchMeta& current) -> Result<> {
    BranchMeta next = given;
    preserveBranchMetaPersistence(&next, current);
    if (rule == MarkerRule::KeepStored && !next.InFlightTurn) next.InFlightTurn = current.InFlightTurn;
    current = std::move(next);
    return Ok();
  });
}

}  // namespace

Result<> SaveBranchMeta(std::string_view p, const BranchMeta& m) { return replaceWhole(p, m, true, MarkerRule::Given); }
Result<> SaveBranchMetaPreserveUpdated(std::string_view p, const BranchMeta& m) {
  return replaceWhole(p, m, false, MarkerRule::Given);
}
Result<> saveBranchMetaKeepInFlightTurn(std::string_view p, const BranchMeta& m) {
  return replaceWhole(p, m, true, MarkerRule::KeepStored);
}

Result<> UpdateSessionMeta(std::string_view session_path, std::string_view model, std::string_view preview,
                           int64_t turns, bool touch_updated) {
  if (session_path.empty()) return Fail(EmptyPath());
  return UpdateBranchMeta(session_path, touch_updated, [&](BranchMeta& m) -> Result<> {
    // A blank model leaves the stored one as it is, while preview and turns are overwritten even
    // when empty or zero.
    if (!text::TrimSpace(model).empty()) m.Model = std::string(text::TrimSpace(model));
    m.Preview = std::string(preview);
    m.Turns = turns;
    m.SchemaVersion = 2;
    return Ok();
  });
}

Result<> RenameSession(std::string_view session_path, std::string_view title) {
  if (session_path.empty()) return Fail(EmptyPath());
  return UpdateBranchMeta(session_path, false, [&](BranchMeta& m) -> Result<> {
    // A blank title clears the custom title. The rename leaves the update time alone, so it
    // doesn't count as new activity.
    m.CustomTitle = std::string(text::TrimSpace(title));
    return Ok();
  });
}

Result<ContentRevision> sessionContentRevision(std::string_view session_path) {
  auto loaded = loadBranchMetaRetry(session_path);
  if (!loaded && isBranchMetaDecodeError(loaded.error())) {
    // Readers mend too: otherwise every later save would fail on the same file.
    QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
    // Reads again under the lock: if another writer mended the sidecar in the meantime, its record
    // is used and nothing is set aside twice.
    QM_ASSIGN_OR_RETURN(std::optional<BranchMeta> m, loadLocked(session_path));
    if (!m) return ContentRevision{};
    return ContentRevision{m->Revision, std::string(text::TrimSpace(m->ContentDigest))};
  }
  if (!loaded) return Fail(loaded.error());
  if (!loaded->found) return ContentRevision{};
  return ContentRevision{loaded->meta.Revision, std::string(text::TrimSpace(loaded->meta.ContentDigest))};
}

Result<int64_t> recordSessionContentRevision(std::string_view session_path, int64_t base_revision,
                                             const Digest& digest) {
  // With no listing fields, the stored turns and preview stay as they are.
  return recordSessionContentRevisionWith(session_path, base_revision, digest, nullptr);
}

// The change a revision record of path is to carry, taken under the table's
// lock; marked consumed once the record is written.
struct revisionMetaChangeUse {
  // Null when no change was waiting; consumed then does nothing. Otherwise the scope must outlive
  // the revision record, because consumed writes through this pointer.
  ScopedRevisionMetaChange* scope = nullptr;
  bool touch = false;
  RevisionMetaChange change;

  static revisionMetaChangeUse take(std::string_view session_path) {
    auto& t = revisionMetaChanges();
    std::lock_guard lock(t.mu);
    revisionMetaChangeUse use;
    if (t.scopes.empty()) return use;
    auto it = t.scopes.find(SessionMeta(session_path));
    if (it == t.scopes.end()) return use;
    use.scope = it->second;
    use.touch = it->second->touch_;
    use.change = it->second->change_;
    // Taken out before the write, so a later revision record can't apply the same change again,
    // not even after this write fails.
    t.scopes.erase(it);
    return use;
  }
  // Called only after the write succeeded. If it failed, Consumed stays false and the owner of the
  // scope can tell that its change isn't on disk.
  void consumed() const {
    if (!scope) return;
    auto& t = revisionMetaChanges();
    std::lock_guard lock(t.mu);
    scope->consumed_ = true;
  }
};

ScopedRevisionMetaChange::ScopedRevisionMetaChange(std::string_view session_path, bool touch_updated,
                                                   RevisionMetaChange change)
    : key_(SessionMeta(session_path)), touch_(touch_updated), change_(std::move(change)) {
  auto& t = revisionMetaChanges();
  std::lock_guard lock(t.mu);
  // Waits for the next revision record of this session; a newer scope for the same session takes
  // the place of an older one.
  t.scopes[key_] = this;
}

ScopedRevisionMetaChange::~ScopedRevisionMetaChange() {
  auto& t = revisionMetaChanges();
  std::lock_guard lock(t.mu);
  // Leaves the entry alone if a newer scope has replaced this one.
  if (auto it = t.scopes.find(key_); it != t.scopes.end() && it->second == this) t.scopes.erase(it);
}

bool ScopedRevisionMetaChange::Consumed() const {
  auto& t = revisionMetaChanges();
  std::lock_guard lock(t.mu);
  return consumed_;
}

namespace {

// Writes the next revision with its digest and writer in one replacement of the sidecar, and
// returns the new number. Lock, read and write belong together: two saves reading the same old
// revision would otherwise hand out the same number.
Result<int64_t> recordRevision(std::string_view session_path, int64_t base_revision, const Digest& digest,
                               const SessionListingFields* listing, replaceSync sync) {
  QM_ASSIGN_OR_RETURN(filelock::Lock lock, LockSessionMetaPath(session_path));
  knownStoredMeta known;
  QM_ASSIGN_OR_RETURN(known.meta, loadLocked(session_path));
  BranchMeta m;
  if (known.meta) {
    m = *known.meta;
  } else if (auto seeded = takeBranchMetaSeed(session_path)) {
    // A seed spares the first save a second write. A creation time it lacks is filled in by
    // writeBranchMeta with the current time, not with the transcript's.
    m = std::move(*seeded);
    if (m.ID.empty()) m.ID = BranchID(session_path);
  } else {
    m.ID = BranchID(session_path);
  }
  // Going above both numbers keeps revisions rising even if one side lags: stored 4 and base 6
  // give 7, stored 9 and base 6 give 10, and a new session starts at 1.
  const int64_t next = std::max(m.Revision, base_revision) + 1;
  m.Revision = next;
  m.ContentDigest = hash::HexEncode(digest);
  m.WriterID = SessionWriterID();
  if (listing) {
    m.SchemaVersion = 2;
    m.Turns = listing->Turns;
    m.Preview = listing->Preview;
  }
  writeStep("record-revision", SessionMeta(session_path));
  // The data is flushed before the rename: the sidecar also holds the title
  // and goals. A rename lost to a power cut leaves the old record, whose
  // digest then trails the event log: the next save repairs it.
  // Every writer of the sidecar holds the meta lock, held here since the
  // read: what was written is what is there, so it is not read back.
  // The caller's own change after the save rides on this write.
  const revisionMetaChangeUse change = revisionMetaChangeUse::take(session_path);
  // Runs after the fields above are set, so the change sees the new revision and can still alter
  // the listing fields; its second argument says whether those were supplied.
  if (change.change) change.change(m, listing != nullptr);
  QM_TRY(writeBranchMeta(session_path, change.touch, std::move(m), sync, &known));
  change.consumed();
  return next;
}

}  // namespace

Result<int64_t> recordSessionContentRevisionWith(std::string_view session_path, int64_t base_revision,
                                                 const Digest& digest, const SessionListingFields* listing) {
  // The lighter sync is used only when listing fields come along; a record without them gets the
  // full one.
  return recordRevision(session_path, base_revision, digest, listing,
                        listing ? replaceSync::dataOnly : replaceSync::full);
}

Result<int64_t> recordSessionContentRevisionSynced(std::string_view session_path, int64_t base_revision,
                                                   const Digest& digest, const SessionListingFields& listing) {
  // For callers that supply listing fields and still need the full sync.
  return recordRevision(session_path, base_revision, digest, &listing, replaceSync::full);
}

Result<std::pair<PersistedState, bool>> SessionContentIdentity(std::string_view session_path) {
  QM_ASSIGN_OR_RETURN(ContentRevision rev, sessionContentRevision(session_path));
  // No recorded digest, whether from a missing sidecar or a session never recorded, gives false
  // with an empty state and isn't an error.
  if (rev.digest.empty()) return std::pair<PersistedState, bool>{};
  auto bytes = hash::HexDecode(rev.digest);
  // A SHA-256 digest has 32 bytes, so the stored text must be 64 hex digits. The check also keeps
  // the copy below within the array.
  if (!bytes || bytes->size() != 32) return Fail(Error::New("invalid session content digest"));
  PersistedState s;
  std::copy(bytes->begin(), bytes->end(), s.Digest.begin());
  // Encoded anew from the bytes, so the text has the form HexEncode gives, however the digest was
  // spelled in the file.
  s.DigestHex = hash::HexEncode(s.Digest);
  s.Revision = rev.revision;
  s.RevisionKnown = true;
  return std::pair<PersistedState, bool>{s, true};
}

}  // namespace qm::store
