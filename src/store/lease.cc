/*
 * Grants, checks and gives back the exclusive right to write a session's transcript. Taking a
 * lease claims the key in the claims table, locks the lease file, writes the information file and
 * only then enters the live table. A write authority is a token that points back to its lease and
 * counts saves on it, and Release waits for that count to reach zero. A removal guard holds the
 * lease lock and the save lock together; it can be made from a lease and turned back into one.
 * Where a lease's mu_ and the table mutex are both held, mu_ is taken first.
 */
#include "store/lease.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "fileutil/osfile.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/host.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "text/strings.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

const Error ErrSessionFileLockHeld = Error::Sentinel("session file lock held");
const Error ErrSessionLeaseHeld = Error::Sentinel("session lease held by another runtime");
const Error ErrSessionWriteAuthorityMissing = Error::Sentinel("session write authority missing");
const Error ErrSessionWriteAuthorityStale = Error::Sentinel("session write authority stale");

namespace {

// 64 shifted left by 10 is 65536 bytes, the limit handed to the read of the information file.
constexpr size_t kMaxLeaseInfoBytes = 64u << 10;

// Incremented before use, so the first owner is 1 and 0 stays free to mean "no owner" in a removal
// guard.
std::atomic<uint64_t> owner_ids{0};

// The process-wide tables, keyed by canonical path, valued by owner id.
struct Tables {
  std::mutex mu;
  // Entered before the lease lock is tried, and kept while a lease is converted to a removal
  // guard.
  std::map<std::string, uint64_t> claims;
  // Entered only once the lock is held and the information file is written; write authorities are
  // checked against it.
  std::map<std::string, uint64_t> live;
  // Keys already reported by observeUnleasedSessionWrite; nothing erases them while the process
  // runs.
  std::set<std::string> warned;
};
Tables& tables() {
  static Tables t;
  return t;
}

bool InsertIfAbsent(std::map<std::string, uint64_t>& m, const std::string& k, uint64_t v) {
  std::lock_guard lock(tables().mu);
  // emplace leaves an existing entry alone, so of two threads claiming one key the second gets
  // false.
  return m.emplace(k, v).second;
}
void Put(std::map<std::string, uint64_t>& m, const std::string& k, uint64_t v) {
  std::lock_guard lock(tables().mu);
  m[k] = v;
}
// The owner is compared so that a late release cannot erase a successor's entry: if owner 5 gives
// up a key that now belongs to 7, nothing happens.
void EraseIf(std::map<std::string, uint64_t>& m, const std::string& k, uint64_t v) {
  std::lock_guard lock(tables().mu);
  if (auto it = m.find(k); it != m.end() && it->second == v) m.erase(it);
}
void Erase(std::map<std::string, uint64_t>& m, const std::string& k) {
  std::lock_guard lock(tables().mu);
  m.erase(k);
}
bool Has(std::map<std::string, uint64_t>& m, const std::string& k) {
  std::lock_guard lock(tables().mu);
  return m.contains(k);
}

// Built on the location, not the key, because the key may be lower-cased and would then name
// another file on disk.
std::string LeaseLockPath(const std::string& location) { return location + ".lease.lock"; }
std::string LeaseInfoPath(const std::string& location) { return location + ".lease.json"; }

// The named file locked, or nullopt when another holder has it.
Result<std::optional<platform::LockFile>> TryLockNamed(const std::string& path) {
  // A holder deleting the file as we opened it leaves us a lock nobody sees:
  // that holder has let go, so the lock is taken again on the file made anew.
  for (int attempt = 0; attempt < 16; ++attempt) {
    QM_ASSIGN_OR_RETURN(std::optional<platform::LockFile> f, platform::TryLockFile(path));
    // A lock held elsewhere ends the loop at once; only a lock on a file that has lost its name is
    // tried again.
    if (!f || f->StillNamed()) return f;
  }
  // After 16 lost races the caller is told the lock is held, rather than looping without end.
  return std::optional<platform::LockFile>();
}

// This process's probes of a lease lock (a start's tidying of what a dead
// holder left) and its takes of one never overlap: a probe holds the lock
// through another open file, so a take meanwhile would find it held and
// refuse the session as in use by another process.
std::mutex& leaseLockTriesMu() {
  // Not recursive: tryTakeSessionLeaseLock locks it itself, while a caller of
  // tryLockSessionLeaseFile must hold it already. Calling the first with it held would deadlock.
  static std::mutex mu;
  return mu;
}

// A probe of the lease lock, kept only for as long as the caller needs it
// (under leaseLockTriesMu).
Result<sessionLockFile> tryLockSessionLeaseFile(const std::string& location) {
  QM_ASSIGN_OR_RETURN(auto f, TryLockNamed(LeaseLockPath(location)));
  if (!f) return Fail(ErrSessionLeaseHeld);
  return sessionLockFile(std::move(*f));
}

bool NamesThisProcess(const SessionLeaseInfo& info) {
  // Process ids are reused by the system, so the writer id has to match as well.
  return info.PID == platform::ProcessID() && info.WriterID == SessionWriterID();
}

}  // namespace

Error newSessionLeaseError(std::string path, std::optional<SessionLeaseInfo> info) {
  // The text is built first, since path and info are moved into the typed error afterwards.
  // Without a known writer the message ends at the path.
  std::string msg = info && !info->WriterID.empty()
                        ? fmt::format("{}: {} is held by {}", ErrSessionLeaseHeld.Message(), path, info->WriterID)
                        : fmt::format("{}: {}", ErrSessionLeaseHeld.Message(), path);
  return Error::Typed(SessionLeaseError{std::move(path), std::move(info)}, std::move(msg), ErrSessionLeaseHeld);
}

// Unlocked before the close: a child spawned meanwhile shares the open file
// until it runs its program, and closing alone would leave the lock held
// that long.
void sessionLockFile::Unlock() {
  (void)file_.Unlock();
  file_.Close();
}

Result<> sessionLockFile::RemoveAndUnlock() {
  // Deleted while still locked, so no new holder can lock the old file unseen
  // (openers check that the name still leads to what they locked).
  Result<> r = Ok();
  // With no file open there is no name to delete, and the call only lets go.
  if (file_.IsOpen()) {
    r = osfile::Remove(file_.Path());
    if (!r && osfile::IsNotExist(r.error())) r = Ok();
  }
  (void)file_.Unlock();
  file_.Close();
  // A failed deletion is reported only after the lock is gone, so an error here never means the
  // lock is still held.
  return r;
}

Result<sessionLockFile> tryTakeSessionLockFile(const std::string& lock_path) {
  QM_ASSIGN_OR_RETURN(auto f, TryLockNamed(lock_path));
  // Only a busy lock becomes the sentinel; other errors pass through unchanged, so callers can
  // tell "held" from a failing file system.
  if (!f) return Fail(ErrSessionFileLockHeld);
  return sessionLockFile(std::move(*f));
}

Result<sessionLockFile> tryTakeSessionLeaseLock(std::string_view session_path) {
  std::lock_guard tries(leaseLockTriesMu());
  auto r = tryTakeSessionLockFile(LeaseLockPath(canonicalSessionLocation(session_path)));
  // Callers of the lease functions test for the lease sentinel, so the general lock-file one is
  // translated here.
  if (!r && Is(r.error(), ErrSessionFileLockHeld)) return Fail(ErrSessionLeaseHeld);
  return r;
}

// Only stores its parts: entering the tables is left to the function that makes the lease.
SessionLease::SessionLease(std::string path, std::string location, uint64_t owner, sessionLockFile lock)
    : path_(std::move(path)), location_(std::move(location)), owner_id_(owner), lease_lock_(std::move(lock)) {}

bool SessionLease::Released() const {
  std::lock_guard lock(mu_);
  return released_;
}

bool SessionLease::beginSave() {
  std::lock_guard lock(mu_);
  // Tested and counted under one lock, so either Release sees this save or this save sees the
  // release.
  if (released_) return false;
  ++active_saves_;
  return true;
}

void SessionLease::endSave() {
  std::lock_guard lock(mu_);
  // The first test keeps a surplus call from taking the count below zero.
  if (active_saves_ > 0 && --active_saves_ == 0) release_wait_.notify_all();
}

void SessionLease::Release() {
  std::optional<sessionLockFile> lock_file;
  {
    std::unique_lock lock(mu_);
    if (released_) return;
    // mu_ is given up while waiting and released_ is still false, so saves beginning meanwhile are
    // let in and waited for too. A thread that calls this with its own save unfinished waits for
    // itself.
    release_wait_.wait(lock, [&] { return active_saves_ == 0; });
    // Another Release, or a conversion to a removal guard, may have finished during the wait.
    if (released_) return;
    released_ = true;
    // Moved out so that the file work below runs without mu_.
    lock_file = std::exchange(lease_lock_, std::nullopt);
  }
  // From here the order matters. The information file is deleted while the lease lock is still
  // held, so it cannot be a later holder's. The claim goes before the closing call, which would
  // otherwise see the session as held locally and leave the save lock's file behind.
  EraseIf(tables().live, path_, owner_id_);
  (void)osfile::Remove(LeaseInfoPath(location_));
  EraseIf(tables().claims, path_, owner_id_);
  if (lock_file) (void)lock_file->RemoveAndUnlock();
  (void)removeStaleSessionLockSidecar(location_, SessionFileLock(location_));
}

Result<SessionWriteAuthorityPtr> SessionLease::IssueWriteAuthority(uint64_t generation) {
  // Zero is what write_generation_ starts at and what an authority treats as missing, so it cannot
  // be issued.
  if (generation == 0) {
    return Fail(Error::WithCause(ErrSessionWriteAuthorityMissing.Message() + ": zero generation",
                                 ErrSessionWriteAuthorityMissing));
  }
  std::lock_guard lock(mu_);
  if (released_ || !lease_lock_) return Fail(ErrSessionWriteAuthorityStale);
  // Authorities are compared with this number for equality: once 4 is issued, the token of
  // generation 3 fails.
  write_generation_ = generation;
  // The token shares ownership of the lease, which therefore outlives it; shared_from_this needs
  // the lease to be owned by a shared_ptr already.
  return std::make_shared<const SessionWriteAuthority>(path_, owner_id_, generation, shared_from_this());
}

namespace {

// Whether the live table still gives the path to this owner.
bool LiveOwner(const std::string& key, uint64_t owner) {
  // Called with the lease's mu_ held, so nothing may lock a lease while holding the table mutex.
  std::lock_guard lock(tables().mu);
  auto it = tables().live.find(key);
  return it != tables().live.end() && it->second == owner;
}

}  // namespace

// The answer holds only for the moment of the call. A save must go through BeginSave, which checks
// and counts in one step.
bool SessionWriteAuthority::Valid() const {
  if (!lease_ || generation_ == 0) return false;
  std::lock_guard lock(lease_->mu_);
  return !lease_->released_ && lease_->lease_lock_ && lease_->path_ == path_ && lease_->owner_id_ == owner_id_ &&
         lease_->write_generation_ == generation_ && LiveOwner(path_, owner_id_);
}

bool SessionWriteAuthority::Covers(std::string_view session_path) const {
  return Valid() && canonicalSessionSavePath(session_path) == path_;
}

Result<std::function<void()>> SessionWriteAuthority::BeginSave(std::string_view session_path) const {
  // Checked here as well as in beginSaveOfKey, so that a token without a lease fails before the
  // path is resolved.
  if (!lease_ || generation_ == 0) return Fail(ErrSessionWriteAuthorityMissing);
  return beginSaveOfKey(canonicalSessionSavePath(session_path));
}

Result<std::function<void()>> SessionWriteAuthority::beginSaveOfKey(const std::string& key) const {
  if (!lease_ || generation_ == 0) return Fail(ErrSessionWriteAuthorityMissing);
  {
    std::lock_guard lock(lease_->mu_);
    if (key != path_ || lease_->released_ || !lease_->lease_lock_ || lease_->path_ != path_ ||
        lease_->owner_id_ != owner_id_ || lease_->write_generation_ != generation_ || !LiveOwner(path_, owner_id_)) {
      return Fail(ErrSessionWriteAuthorityStale);
    }
    // Still under the lock of the checks above, so Release cannot slip in between. The count drops
    // only when the returned function runs; if it never does, Release waits forever.
    ++lease_->active_saves_;
  }
  // Shared by the copies of the returned function, so that running several of them ends the save
  // once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The function keeps its own hold on the lease, so it works even after the authority is gone.
  SessionLeasePtr lease = lease_;
  return std::function<void()>([lease, done] {
    if (!done->exchange(true)) lease->endSave();
  });
}

SessionLeaseInfo newSessionLeaseInfo(std::string canonical_path) {
  SessionLeaseInfo info;
  info.SessionPath = std::move(canonical_path);
  info.WriterID = SessionWriterID();
  info.PID = platform::ProcessID();
  // If the lookup fails the name stays empty, and the field is then left out of the file.
  if (auto h = platform::Hostname()) info.Hostname = *h;
  info.AcquiredAt = DefaultClock().Now();
  return info;
}

namespace {

// An empty acquired_at reads as the zero time.
struct acquiredAtCodec {
  void Write(json::Writer& w, const Time& t) const { w.String(text::RFC3339UTC(t)); }
  Result<> Read(const json::Record& r, std::string_view key, Time& t) const {
    std::string s;
    QM_TRY(r.String(key, s));
    if (s.empty()) return Ok();
    QM_ASSIGN_OR_RETURN(t, text::ParseRFC3339(s));
    return Ok();
  }
};

// One list for both directions: the reader fills a SessionLeaseInfo through it and the writer
// prints one, so a field added here is both saved and loaded.
struct leaseInfoFields {
  template <class V, class M>
  void operator()(V& v, M& i) const {
    v.String("session_path", i.SessionPath);
    v.String("writer_id", i.WriterID);
    v.Int("pid", i.PID);
    v.String("hostname", i.Hostname, json::kOmitEmpty);
    v.Custom("acquired_at", i.AcquiredAt, acquiredAtCodec{});
  }
};

}  // namespace

Result<SessionLeaseInfo> LoadSessionLeaseInfo(std::string_view session_path) {
  QM_ASSIGN_OR_RETURN(std::string text,
                      readBoundedText(LeaseInfoPath(canonicalSessionLocation(session_path)), kMaxLeaseInfoBytes));
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(text));
  QM_ASSIGN_OR_RETURN(json::Record r, json::Record::Root(doc, "SessionLeaseInfo", "session.SessionLeaseInfo"));
  SessionLeaseInfo info;
  QM_TRY(json::FieldReader(r).Fill(info, leaseInfoFields{}));
  return info;
}

Result<> SaveSessionLeaseInfo(std::string_view session_path, const SessionLeaseInfo& info) {
  json::EncodeOptions opts;
  opts.indent = "  ";
  opts.trailing_newline = true;
  json::Writer w(opts);
  json::FieldWriter(w).Record(info, leaseInfoFields{});
  QM_ASSIGN_OR_RETURN(std::string data, std::move(w).Finish());
  if (!data.ends_with('\n')) data.push_back('\n');
  // Mode 0600 lets only the file's owner read and write it.
  return replaceFileSynced(LeaseInfoPath(canonicalSessionLocation(session_path)), data, ".lease.", 0600);
}

namespace {

Error HeldError(const std::string& key, std::string_view session_path) {
  auto info = LoadSessionLeaseInfo(session_path);
  // Naming the holder is a courtesy: if the information cannot be read, the error is still "held",
  // without a name.
  return newSessionLeaseError(key, info ? std::optional<SessionLeaseInfo>(*info) : std::nullopt);
}

}  // namespace

SessionRemovalGuard::SessionRemovalGuard(std::string path, std::string location, std::string save_lock_path,
                                         sessionLockFile save_lock, sessionLockFile lease_lock, uint64_t restore_owner)
    : path_(std::move(path)),
      location_(std::move(location)),
      save_lock_path_(std::move(save_lock_path)),
      save_lock_(std::move(save_lock)),
      lease_lock_(std::move(lease_lock)),
      restore_owner_(restore_owner) {}

SessionRemovalGuard& SessionRemovalGuard::operator=(SessionRemovalGuard&& other) noexcept {
  if (this != &other) {
    // Whatever this guard held is let go first, or its locks and table entries would be lost from
    // sight.
    Release();
    path_ = std::move(other.path_);
    location_ = std::move(other.location_);
    save_lock_path_ = std::move(other.save_lock_path_);
    // exchange empties the source; a plainly moved-from optional still counts as holding a value,
    // and the other guard would unlock it again.
    save_lock_ = std::exchange(other.save_lock_, std::nullopt);
    lease_lock_ = std::exchange(other.lease_lock_, std::nullopt);
    restore_owner_ = std::exchange(other.restore_owner_, 0);
    // An empty path makes RemoveSidecarsAndRelease on the source return at once.
    other.path_.clear();
    other.location_.clear();
  }
  return *this;
}

Result<SessionRemovalGuard> TryAcquireSessionRemovalGuard(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session path"));
  const std::string key = canonicalSessionSavePath(session_path);
  const std::string location = canonicalSessionLocation(session_path);
  // A claim in this process refuses the guard before any lock file is touched.
  if (sessionLeaseHeldLocally(session_path)) return Fail(HeldError(key, session_path));
  auto lease_lock = tryTakeSessionLeaseLock(location);
  if (!lease_lock) {
    if (Is(lease_lock.error(), ErrSessionLeaseHeld)) return Fail(HeldError(key, session_path));
    return Fail(lease_lock.error());
  }
  const std::string save_path = SessionFileLock(location);
  auto save_lock = tryTakeSessionLockFile(save_path);
  if (!save_lock) {
    // Both locks or neither: a busy save lock gives the lease lock back.
    lease_lock->Unlock();
    if (Is(save_lock.error(), ErrSessionFileLockHeld)) return Fail(newSessionLeaseError(key, std::nullopt));
    return Fail(save_lock.error());
  }
  // Owner 0 marks a guard that was not made from a lease. It has no table entries, so a lease
  // attempt in this process is stopped by the lease lock instead.
  return SessionRemovalGuard(key, location, save_path, std::move(*save_lock), std::move(*lease_lock), 0);
}

Result<SessionRemovalGuard> TryConvertToRemovalGuard(const SessionLeasePtr& lease) {
  if (!lease) return Fail(Error::New("nil session lease"));
  std::lock_guard lock(lease->mu_);
  if (lease->released_ || !lease->lease_lock_) return Fail(newSessionLeaseError(lease->path_, std::nullopt));
  const std::string save_path = SessionFileLock(lease->location_);
  // Tried before anything on the lease changes, so a refusal leaves the lease working as it was.
  auto save_lock = tryTakeSessionLockFile(save_path);
  if (!save_lock) {
    if (Is(save_lock.error(), ErrSessionFileLockHeld)) return Fail(newSessionLeaseError(lease->path_, std::nullopt));
    return Fail(save_lock.error());
  }
  // Only the live entry goes. The claim stays, keeping others in this process out and letting
  // RestoreSessionLease prove its right.
  EraseIf(tables().live, lease->path_, lease->owner_id_);
  sessionLockFile lease_lock = std::move(*lease->lease_lock_);
  lease->lease_lock_.reset();
  // Makes a later Release of the old lease do nothing and its write authorities stale.
  lease->released_ = true;
  return SessionRemovalGuard(lease->path_, lease->location_, save_path, std::move(*save_lock), std::move(lease_lock),
                             lease->owner_id_);
}

Result<SessionLeasePtr> SessionRemovalGuard::RestoreSessionLease() {
  if (restore_owner_ == 0 || !save_lock_ || !lease_lock_) {
    return Fail(Error::New("removal guard cannot restore a session lease"));
  }
  {
    std::lock_guard lock(tables().mu);
    auto it = tables().claims.find(path_);
    // TryReclaimCurrentProcessSessionLease can put another owner in the claim; the old one may
    // then not come back.
    if (it == tables().claims.end() || it->second != restore_owner_) {
      return Fail(newSessionLeaseError(path_, std::nullopt));
    }
    // Set under the same lock as the check, so the claim cannot change in between.
    tables().live[path_] = restore_owner_;
  }
  // A new object under the old owner id. Authorities of the old lease stay stale, since they point
  // at that released object, and new ones must be issued.
  auto lease = std::make_shared<SessionLease>(path_, location_, restore_owner_, std::move(*lease_lock_));
  // The lock itself was moved, not let go, so the session is never free during the change.
  lease_lock_.reset();
  save_lock_->Unlock();
  save_lock_.reset();
  // From now on the guard's Release leaves the tables and the information file to the new lease.
  restore_owner_ = 0;
  return lease;
}

void SessionRemovalGuard::Release() {
  // Only a converted guard has entries and an information file to clear. This happens before the
  // locks go, so a next holder's file is not hit. A second call finds nothing left to do.
  if (restore_owner_ != 0 && !path_.empty()) {
    EraseIf(tables().live, path_, restore_owner_);
    EraseIf(tables().claims, path_, restore_owner_);
    (void)osfile::Remove(LeaseInfoPath(location_));
    restore_owner_ = 0;
  }
  if (save_lock_) save_lock_->Unlock();
  if (lease_lock_) lease_lock_->Unlock();
  save_lock_.reset();
  lease_lock_.reset();
}

Result<> SessionRemovalGuard::RemoveSidecarsAndRelease() {
  // A default or moved-from guard has no files to delete.
  if (path_.empty()) return Ok();
  if (restore_owner_ != 0) {
    EraseIf(tables().live, path_, restore_owner_);
    EraseIf(tables().claims, path_, restore_owner_);
  }
  std::vector<Error> errs;
  // Deleted while the lease lock is still held; a failure is noted and the remaining steps still
  // run.
  if (auto r = osfile::Remove(LeaseInfoPath(location_)); !r && !osfile::IsNotExist(r.error())) {
    errs.push_back(r.error());
  }
  if (save_lock_) {
    if (auto r = save_lock_->RemoveAndUnlock(); !r) errs.push_back(r.error());
  }
  if (lease_lock_) {
    if (auto r = lease_lock_->RemoveAndUnlock(); !r) errs.push_back(r.error());
  }
  save_lock_.reset();
  lease_lock_.reset();
  restore_owner_ = 0;
  if (errs.empty()) return Ok();
  return Fail(Error::Join(std::move(errs)));
}

Result<SessionLeasePtr> TryAcquireSessionLease(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session path"));
  const std::string key = canonicalSessionSavePath(session_path);
  const std::string location = canonicalSessionLocation(session_path);
  // Made before the lock is tried, because the lock file lives in this folder.
  QM_TRY(osfile::MkdirAll(std::filesystem::path(location).parent_path(), 0755));
  const uint64_t owner = ++owner_ids;
  // Settles the matter inside the process: a second runtime is refused here without trying the
  // lock file.
  if (!InsertIfAbsent(tables().claims, key, owner)) return Fail(HeldError(key, session_path));
  auto lock = tryTakeSessionLeaseLock(location);
  if (!lock) {
    // The claim is taken back, or the session would look held in this process with no lease behind
    // it.
    EraseIf(tables().claims, key, owner);
    if (!Is(lock.error(), ErrSessionLeaseHeld)) return Fail(lock.error());
    return Fail(HeldError(key, session_path));
  }
  // A live entry left by an earlier owner must not stand while this lease is not yet complete.
  Erase(tables().live, key);
  auto lease = std::make_shared<SessionLease>(key, location, owner, std::move(*lock));
  if (auto w = SaveSessionLeaseInfo(location, newSessionLeaseInfo(key)); !w) {
    // Release undoes the claim, the information file and the lock together.
    lease->Release();
    return Fail(w.error());
  }
  Put(tables().live, key, owner);
  return lease;
}

Result<SessionLeasePtr> TryReclaimCurrentProcessSessionLease(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session path"));
  const std::string key = canonicalSessionSavePath(session_path);
  const std::string location = canonicalSessionLocation(session_path);
  auto info = LoadSessionLeaseInfo(location);
  std::optional<SessionLeaseInfo> known = info ? std::optional<SessionLeaseInfo>(*info) : std::nullopt;
  // Information naming another process refuses at once, without trying the lock. Missing or
  // unreadable information goes on, and the lock decides.
  if (known && !NamesThisProcess(*known)) return Fail(newSessionLeaseError(key, known));
  auto lock = tryTakeSessionLeaseLock(location);
  if (!lock) {
    if (Is(lock.error(), ErrSessionLeaseHeld)) return Fail(newSessionLeaseError(key, known));
    return Fail(lock.error());
  }
  const uint64_t owner = ++owner_ids;
  auto lease = std::make_shared<SessionLease>(key, location, owner, std::move(*lock));
  Erase(tables().live, key);
  // Overwrites the claim, where TryAcquireSessionLease would refuse. The former owner's own
  // release then leaves the entry alone, as its id no longer matches.
  Put(tables().claims, key, owner);
  if (auto w = SaveSessionLeaseInfo(location, newSessionLeaseInfo(key)); !w) {
    lease->Release();
    return Fail(w.error());
  }
  Put(tables().live, key, owner);
  return lease;
}

bool SessionLeaseHeldByCurrentRuntime(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return false;
  // Asks the live table, so a lease still being taken does not count; sessionLeaseHeldLocally does
  // count it.
  return Has(tables().live, canonicalSessionSavePath(session_path));
}

bool sessionLeaseHeldLocally(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return false;
  return Has(tables().claims, canonicalSessionSavePath(session_path));
}

bool SessionLeaseHeldByOtherRuntime(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return false;
  const std::string key = canonicalSessionSavePath(session_path);
  const std::string location = canonicalSessionLocation(session_path);
  if (Has(tables().live, key)) return false;
  auto info = LoadSessionLeaseInfo(location);
  // Without an information file the answer is no, and the lock is not probed.
  if (!info && osfile::IsNotExist(info.error())) return false;
  if (info && NamesThisProcess(*info)) return false;
  // Unreadable, or someone else's: the lock tells whether its holder lives.
  std::lock_guard tries(leaseLockTriesMu());
  auto probe = tryLockSessionLeaseFile(location);
  // A probe that fails for any other reason also counts as held, so callers leave the session
  // alone when in doubt.
  if (!probe) return true;
  (void)osfile::Remove(LeaseInfoPath(location));
  // The holder was gone, so its information was deleted under the probe. The lock file itself
  // stays.
  probe->Unlock();
  return false;
}

namespace {

// Transcripts that take no lease of their own: a guardian's, and a sub-agent
// run's ("<folder>/subagents/<ref>.jsonl", written only by its own run inside
// a turn of the parent). Both are written by the runtime holding the session.
bool writtenUnderSessionLease(std::string_view session_path) {
  const std::string_view trimmed = text::TrimSpace(session_path);
  if (trimmed.ends_with(".guardian.jsonl")) return true;
  const std::filesystem::path p{std::string(trimmed)};
  return p.parent_path().filename() == "subagents" && IsSessionTranscriptName(p.filename().string());
}

}  // namespace

void observeUnleasedSessionWrite(std::string_view session_path, int save_kind, std::string_view origin) {
  if (writtenUnderSessionLease(session_path)) return;
  const std::string key = canonicalSessionSavePath(session_path);
  // Asks the claims, so a save is not reported while a lease is being taken or is turned into a
  // removal guard.
  if (Has(tables().claims, key)) return;
  {
    std::lock_guard lock(tables().mu);
    // insert tells whether the key is new, so the test and the mark are one step and two threads
    // cannot both report.
    if (!tables().warned.insert(key).second) return;
  }
  // Logged after the table mutex is let go, with the file name only and not its folders.
  log::Warn("session: save without a held lease (write-authority probe, store P2)",
            {{"path", std::filesystem::path(key).filename().string()},
             {"mode", save_kind},
             {"writer", SessionWriterID()},
             {"origin", origin.empty() ? std::string("unknown") : std::string(origin)}});
}

Result<> removeStaleSessionLockSidecar(std::string_view session_path, const std::string& file) {
  // The check for other runtimes may itself delete a dead holder's information. It has let
  // leaseLockTriesMu go by the time it returns, so the call below can take it.
  if (sessionLeaseHeldLocally(session_path) || SessionLeaseHeldByOtherRuntime(session_path)) return Ok();
  return removeStaleSessionLeaseLockSidecar(session_path, file);
}

Result<> removeStaleSessionLeaseLockSidecar(std::string_view session_path, const std::string& file) {
  if (!std::filesystem::exists(file)) return Ok();
  (void)session_path;
  std::lock_guard tries(leaseLockTriesMu());
  auto lock = tryTakeSessionLockFile(file);
  if (!lock) {
    // A held lock is not stale: its file is left and this counts as success.
    if (Is(lock.error(), ErrSessionFileLockHeld)) return Ok();
    return Fail(lock.error());
  }
  return lock->RemoveAndUnlock();
}

Result<> removeStaleSessionLeaseInfoSidecar(std::string_view session_path, const std::string& file) {
  if (sessionLeaseHeldLocally(session_path)) return Ok();
  const std::string location = canonicalSessionLocation(session_path);
  auto st = osfile::Lstat(LeaseLockPath(location));
  // Without a lock file nobody holds the lease, so the information goes without a probe.
  if (!st) {
    if (!osfile::IsNotExist(st.error())) return Fail(st.error());
    auto r = osfile::Remove(file);
    if (!r && !osfile::IsNotExist(r.error())) return r;
    return Ok();
  }
  std::lock_guard tries(leaseLockTriesMu());
  auto probe = tryLockSessionLeaseFile(location);
  if (!probe) {
    // The holder lives, so its information stays.
    if (Is(probe.error(), ErrSessionLeaseHeld)) return Ok();
    return Fail(probe.error());
  }
  auto r = osfile::Remove(file);
  // Let go before the result is looked at, so a failed deletion does not keep the lease locked.
  probe->Unlock();
  if (!r && !osfile::IsNotExist(r.error())) return r;
  return Ok();
}

}  // namespace qm::store
