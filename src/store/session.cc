/*
 * Holds a conversation in memory and tracks how it stands against the files it was last saved to
 * or loaded from. Snapshots share the message list, and a writer copies the list first if a
 * snapshot still holds it. Changes raise version_, and most changes to existing messages raise
 * rewrite_version_ too; setPersistedBaseline records which of those a save covered, and the
 * queries compare the two sides to tell unchanged, appended and rewritten lists apart. The write
 * authority is kept beside this and decides whether a save may begin. One shared mutex guards the
 * fields, and methods ending in Locked expect the caller to hold it exclusively.
 */
#include "store/session.h"

#include <mutex>
#include <optional>

#include "fileutil/osfile.h"
#include "store/layout.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::store {
namespace {

// Fills both the call id and the name of messages made up here, which answer no real tool call.
constexpr std::string_view kLocalOnlyToolName = "__quillmot_local_only__";

}  // namespace

// The way to change messages in place; needs mu_ held exclusively. A count above 1 means a
// snapshot still reads this list, so the change goes to a copy and the snapshot keeps what it saw.
// References taken from *messages_ before the call may point into the old list.
std::vector<provider::Message>& Session::writableLocked() {
  if (messages_.use_count() != 1) {
    auto copy = std::make_shared<std::vector<provider::Message>>();
    // Leaves room for growth: 80 messages reserve 80 + 10 + 8 = 98, so the next appends after a
    // copy need not move the list again.
    copy->reserve(messages_->size() + messages_->size() / 8 + 8);
    copy->assign(messages_->begin(), messages_->end());
    messages_ = std::move(copy);
  } else {
    // The last snapshot let go elsewhere released the count; taking and
    // dropping a reference is a read-modify-write of that count, so its
    // reads happen before this writer's changes. (A fence would do for the
    // language, but the thread sanitizer does not see fences.)
    { const auto witness = messages_; }
  }
  return *messages_;
}

// Raises only version_, not rewrite_version_: earlier messages are untouched, so the next save can
// still append.
void Session::Add(provider::Message message) {
  std::unique_lock lock(mu_);
  writableLocked().push_back(std::move(message));
  ++version_;
}

// Attaches the receipt to the newest assistant message of the current turn. The search runs
// backwards, skips local-only messages and stops at the user message that opened the turn, so a
// receipt cannot end up on an earlier turn's answer. An empty receipt changes nothing.
void Session::AddDecisionReceipt(const std::optional<provider::DecisionReceipt>& receipt) {
  if (!receipt) return;
  std::unique_lock lock(mu_);
  const std::vector<provider::Message>& now = *messages_;
  for (size_t i = now.size(); i-- > 0;) {
    const provider::Message& seen = now[i];
    if (seen.Role == provider::kRoleUser && !seen.LocalOnly) break;
    if (seen.Role == provider::kRoleAssistant && !seen.LocalOnly) {
      // The index stays valid across a copy, but now and seen may refer to the old list from here
      // on, so only m is used.
      provider::Message& m = writableLocked()[i];
      auto receipts = m.DecisionReceipts;
      receipts.push_back(receipt);
      m.DecisionReceipts = std::move(receipts);
      // An existing message changed, so appending new ones is no longer enough to bring the files
      // up to date.
      ++rewrite_version_;
      noteRewriteLocked();
      ++version_;
      return;
    }
  }
  // The turn has no assistant message yet, so the receipt travels in a message of its own. That is
  // a plain append, and rewrite_version_ stays as it is.
  provider::Message local;
  local.Role = std::string(provider::kRoleTool);
  local.ToolCallID = std::string(kLocalOnlyToolName);
  local.Name = std::string(kLocalOnlyToolName);
  local.LocalOnly = true;
  local.DecisionReceipt = receipt;
  writableLocked().push_back(std::move(local));
  ++version_;
}

namespace {

// The message and call index of the newest call with the id.
std::optional<std::pair<size_t, size_t>> FindToolCall(const std::vector<provider::Message>& messages,
                                                      const std::string& id) {
  // Testing before the decrement makes the loop end after index 0 and not run at all on an empty
  // list, where an unsigned index would otherwise wrap. Within one message the first matching call
  // wins.
  for (size_t i = messages.size(); i-- > 0;) {
    const provider::Message& m = messages[i];
    if (m.Role != provider::kRoleAssistant) continue;
    for (size_t j = 0; j < m.ToolCalls.size(); ++j) {
      if (m.ToolCalls[j].ID == id) return std::pair{i, j};
    }
  }
  return std::nullopt;
}

}  // namespace

// Returns false for an empty or unknown id. The lookup reads the shared list first, so a miss
// neither copies the messages nor raises a version. A hit counts as a rewrite, since the call may
// sit in a message that is already saved.
bool Session::UpdateToolCallPreview(const provider::ToolCall& call) {
  if (call.ID.empty()) return false;
  std::unique_lock lock(mu_);
  auto at = FindToolCall(*messages_, call.ID);
  bool changed = at.has_value();
  if (changed) {
    provider::ToolCall& c = writableLocked()[at->first].ToolCalls[at->second];
    c.Diff = call.Diff;
    c.Added = call.Added;
    c.Removed = call.Removed;
    ++rewrite_version_;
    noteRewriteLocked();
    ++version_;
  }
  return changed;
}

// Also refuses a call whose ResolvedReadOnly is unset, because the value is read through it below.
bool Session::UpdateToolCallResolution(const provider::ToolCall& call) {
  if (call.ID.empty() || !call.ResolvedReadOnly) return false;
  std::unique_lock lock(mu_);
  auto at = FindToolCall(*messages_, call.ID);
  bool changed = at.has_value();
  if (changed) {
    provider::ToolCall& c = writableLocked()[at->first].ToolCalls[at->second];
    c.ResolvedName = call.ResolvedName;
    c.CapabilityID = call.CapabilityID;
    c.ResolvedReadOnly = *call.ResolvedReadOnly;
    ++rewrite_version_;
    noteRewriteLocked();
    ++version_;
  }
  return changed;
}

// Puts in a new list, so existing snapshots keep the old one. Unlike Rewrite it leaves
// rewrite_version_ alone: NeedsRewriteSave does not turn true through this call, though
// snapshotUpToDate turns false through version_.
void Session::Replace(std::vector<provider::Message> messages) {
  std::unique_lock lock(mu_);
  messages_ = std::make_shared<std::vector<provider::Message>>(std::move(messages));
  ++version_;
  noteRewriteLocked();
  footprint_ = restructuredFootprint(footprint_);
}

// Raises both counters, so NeedsRewriteSave stays true until a baseline with this rewrite version
// is set. An empty reason still counts as a rewrite but is not queued for
// DrainContentRewriteReasons.
void Session::Rewrite(std::vector<provider::Message> messages, std::string reason) {
  std::unique_lock lock(mu_);
  messages_ = std::make_shared<std::vector<provider::Message>>(std::move(messages));
  ++version_;
  ++rewrite_version_;
  noteRewriteLocked();
  footprint_ = restructuredFootprint(footprint_);
  if (!reason.empty()) rewrite_reasons_.push_back(std::move(reason));
}

// Still a rewrite for the next save; only the reason is left out, so draining the reasons does not
// show it.
void Session::ReplaceLocalMetadata(std::vector<provider::Message> messages) { Rewrite(std::move(messages), ""); }

// Marks the list as rewritten without touching it, which makes both snapshotUpToDate and an
// append-only tail false.
void Session::IncrementRewrite() {
  std::unique_lock lock(mu_);
  ++version_;
  ++rewrite_version_;
  noteRewriteLocked();
}

// Queues a reason only; neither counter moves, so this alone does not make the session unsaved.
void Session::NoteContentRewrite(std::string reason) {
  if (reason.empty()) return;
  std::unique_lock lock(mu_);
  rewrite_reasons_.push_back(std::move(reason));
}

// Hands each reason out once: the list is emptied in the same locked step.
std::vector<std::string> Session::DrainContentRewriteReasons() {
  std::unique_lock lock(mu_);
  return std::exchange(rewrite_reasons_, {});
}

// Copies no messages, only a reference to the list. The cost falls on the next in-place change,
// which copies if the snapshot is still alive.
provider::SharedMessages Session::Snapshot() const {
  std::shared_lock lock(mu_);
  return provider::SharedMessages(messages_);
}

// Reads the list and both counters under one lock. Taken separately, an Add in between would pair
// the messages with a version they do not have.
Session::Versioned Session::snapshotWithVersion() const {
  std::shared_lock lock(mu_);
  return Versioned{provider::SharedMessages(messages_), version_, rewrite_version_};
}

// Copies only the messages from start on: start 3 of 5 gives 2 messages and a count of 5. A
// negative start, or one at or past the end, gives no messages, while the count and versions are
// still filled in.
Session::Tail Session::snapshotTail(int64_t start) const {
  std::shared_lock lock(mu_);
  Tail t;
  const std::vector<provider::Message>& messages = *messages_;
  t.count = messages.size();
  t.version = version_;
  t.rewrite_version = rewrite_version_;
  if (start >= 0 && static_cast<size_t>(start) < messages.size()) {
    t.messages.assign(messages.begin() + start, messages.end());
  }
  return t;
}

size_t Session::Len() const {
  std::shared_lock lock(mu_);
  return messages_->size();
}

// Bounds are clamped to the list, with end exclusive: -2 to 99 on 5 messages gives all 5. An empty
// or reversed range gives an empty result.
std::vector<provider::Message> Session::MessageRange(int64_t start, int64_t end) const {
  std::shared_lock lock(mu_);
  const std::vector<provider::Message>& messages = *messages_;
  int64_t n = static_cast<int64_t>(messages.size());
  if (start < 0) start = 0;
  if (end > n) end = n;
  if (start >= end) return {};
  return {messages.begin() + start, messages.begin() + end};
}

uint64_t Session::TranscriptVersion() const {
  std::shared_lock lock(mu_);
  return version_;
}

int64_t Session::RewriteVersion() const {
  std::shared_lock lock(mu_);
  return rewrite_version_;
}

bool Session::NeedsRewriteSave() const {
  std::shared_lock lock(mu_);
  return persisted_rewrite_version_ < rewrite_version_;
}

bool Session::HasContent() const {
  std::shared_lock lock(mu_);
  for (const auto& m : *messages_) {
    if (m.Role != provider::kRoleSystem) return true;
  }
  return false;
}

bool Session::HasSystemMessage() const {
  std::shared_lock lock(mu_);
  return !messages_->empty() && messages_->front().Role == provider::kRoleSystem;
}

// Compares content rather than counters, so a change that was undone counts as saved. A blank path
// answers false; a failed digest, no baseline or a baseline for another path answers true, so
// doubt leads to a save.
bool Session::HasUnsavedChanges(std::string_view session_path) const {
  if (text::TrimSpace(session_path).empty()) return false;
  // Hashing works on the snapshot without the lock, so a long conversation does not hold up
  // writers.
  Versioned snap = snapshotWithVersion();
  auto ds = digestAndSizeSessionMessages(snap.messages);
  if (!ds) return true;
  std::string key = canonicalSessionSavePath(session_path);
  std::shared_lock lock(mu_);
  if (!persisted_.ok || persisted_.path != key) return true;
  // These states call for a save even when the digest matches, since the files themselves need
  // rewriting or repair.
  if (normalized_dirty_ || event_log_damaged_ || persisted_rewrite_version_ < snap.rewrite_version) return true;
  return ds->digest != persisted_.digest;
}

// The clone takes over the baseline, so it can go on saving to the same files. Its version grows
// by 1 when the messages differ: cloned at version 7 with 7 persisted, it starts at 8 and counts
// as changed. The observer, write authority and recovery lane are not copied and must be set
// again.
SessionPtr Session::CloneWithMessages(std::vector<provider::Message> messages) const {
  std::shared_lock lock(mu_);
  auto out = std::make_shared<Session>();
  bool same = messagesEqualForStorageList(*messages_, messages);
  out->messages_ = std::make_shared<std::vector<provider::Message>>(std::move(messages));
  out->version_ = version_ + (same ? 0 : 1);
  out->rewrite_version_ = rewrite_version_;
  out->persisted_rewrite_version_ = persisted_rewrite_version_;
  out->persisted_ = persisted_;
  out->normalized_dirty_ = normalized_dirty_;
  out->event_log_damaged_ = event_log_damaged_;
  out->rewrite_reasons_ = rewrite_reasons_;
  return out;
}

std::pair<SessionPtr, bool> Session::CloneWithMessagesIfCompatible(std::vector<provider::Message> messages) const {
  {
    std::shared_lock lock(mu_);
    if (!messagesCompatibleForStorageBaseline(*messages_, messages)) return {nullptr, false};
  }
  return {CloneWithMessages(std::move(messages)), true};
}

Result<std::string> Session::ContentDigest() const { return ContentDigestForMessages(Snapshot()); }

Result<std::string> ContentDigestOf(const Session* s) {
  if (!s) return Fail(Error::New("nil session"));
  return s->ContentDigest();
}

// Takes the version and rewrite version of the snapshot that was saved, not the current ones,
// since messages may have been added during the save. Those then still count as unsaved.
void Session::setPersistedBaseline(std::string_view path, uint64_t version, int64_t revision, bool revision_known,
                                   bool save_verified, int64_t rewrite_version, const Digest& digest) {
  std::string key = canonicalSessionSavePath(path);
  std::unique_lock lock(mu_);
  persisted_ = sessionPersistState{std::move(key), digest, version, revision, revision_known, save_verified, true};
  // Only moves forward, so a late report of an older save cannot make a finished rewrite look
  // pending again.
  if (persisted_rewrite_version_ < rewrite_version) persisted_rewrite_version_ = rewrite_version;
  // Pure appends from here on can continue this baseline's digest.
  append_only_from_ = version == version_ ? static_cast<int64_t>(messages_->size()) : -1;
  // Only a verified save has put the normalised list and a whole log on disk. Otherwise the marks
  // stay, and the next save still has work to do.
  if (save_verified) {
    normalized_dirty_ = false;
    raw_messages_.clear();
    event_log_damaged_ = false;
  }
}

sessionPersistState Session::persistState(std::string_view path) const {
  return persistStateOfKey(canonicalSessionSavePath(path));
}

// A session has one baseline, for one path. Asked about another, it returns an empty state whose
// ok is unset, which callers must check first.
sessionPersistState Session::persistStateOfKey(const std::string& key) const {
  std::shared_lock lock(mu_);
  if (!persisted_.ok || persisted_.path != key) return {};
  return persisted_;
}

std::pair<PersistedState, bool> Session::PersistedStateFor(std::string_view path) const {
  std::string key = canonicalSessionSavePath(path);
  std::shared_lock lock(mu_);
  if (!persisted_.ok || persisted_.path != key) return {PersistedState{}, false};
  PersistedState s;
  s.Digest = persisted_.digest;
  s.DigestHex = hash::HexEncode(persisted_.digest);
  s.Revision = persisted_.revision;
  s.RevisionKnown = persisted_.revisionKnown;
  s.RewriteEpoch = persisted_rewrite_version_;
  // The two flags answer different questions: after a single Add the tail is append-only but no
  // longer unchanged, and after a Rewrite neither holds.
  s.AppendOnlyTail = rewrite_version_ == persisted_rewrite_version_;
  s.UnchangedSincePersisted = persisted_.version == version_;
  return {s, true};
}

// Matching versions are not enough. A session normalised on load has seen no edit, yet differs
// from its file, and a damaged log needs a save even with equal content.
bool Session::snapshotUpToDate(std::string_view path) const {
  std::string key = canonicalSessionSavePath(path);
  std::shared_lock lock(mu_);
  return persisted_.ok && persisted_.saveVerified && persisted_.path == key && persisted_.version == version_ &&
         persisted_.revisionKnown && rewrite_version_ == persisted_rewrite_version_ && !normalized_dirty_ &&
         !event_log_damaged_;
}

// Tells whether the content on disk is what this session last saved or loaded. The digest must
// match the baseline, and the snapshot must not be older than it. An unknown revision, or 0 on
// disk, cannot contradict this, so the digest decides alone.
bool Session::ownsPersistedState(std::string_view path, int64_t disk_revision, std::string_view disk_digest_hex,
                                 uint64_t snapshot_version, const Digest& disk_digest) const {
  sessionPersistState base = persistState(path);
  if (!base.ok || snapshot_version < base.version || disk_digest != base.digest) return false;
  if (!base.revisionKnown || disk_revision == 0 || disk_revision == base.revision) return true;
  // Another writer raised the revision without changing the content.
  return disk_digest_hex == hash::HexEncode(disk_digest);
}

// Keeps the list as it was read, next to the normalised one in messages_, until a verified save
// clears both the mark and the list.
void Session::markNormalizedDirty(std::vector<provider::Message> raw_messages) {
  std::unique_lock lock(mu_);
  normalized_dirty_ = true;
  raw_messages_ = std::move(raw_messages);
}

void Session::markEventLogDamaged() {
  std::unique_lock lock(mu_);
  event_log_damaged_ = true;
}

bool Session::normalizedDirty() const {
  std::shared_lock lock(mu_);
  return normalized_dirty_;
}

bool Session::eventLogDamaged() const {
  std::shared_lock lock(mu_);
  return event_log_damaged_;
}

// Stores the value as given, even when it is lower than before, so the caller has to pass the
// right one.
void Session::setLogRevisionFloor(int64_t revision) {
  std::unique_lock lock(mu_);
  log_revision_floor_ = revision;
}

int64_t Session::logRevisionFloor() const {
  std::shared_lock lock(mu_);
  return log_revision_floor_;
}

std::vector<provider::Message> Session::rawMessages() const {
  std::shared_lock lock(mu_);
  return raw_messages_;
}

void Session::SetRecoveryLane(std::string lane) {
  std::unique_lock lock(mu_);
  recovery_lane_ = std::move(lane);
}

std::string Session::RecoveryLane() const {
  std::shared_lock lock(mu_);
  return recovery_lane_;
}

// Binding a non-null authority makes one mandatory from then on. Binding null or calling
// ClearWriteAuthority takes the authority away but not the requirement, so later saves are refused
// instead of passing unchecked.
void Session::BindWriteAuthority(SessionWriteAuthorityPtr authority) {
  std::unique_lock lock(mu_);
  if (authority) auth_required_ = true;
  write_auth_ = std::move(authority);
}

void Session::RequireWriteAuthority() {
  std::unique_lock lock(mu_);
  auth_required_ = true;
}

bool Session::WriteAuthorityRequired() const {
  std::shared_lock lock(mu_);
  return auth_required_;
}

SessionWriteAuthorityPtr Session::WriteAuthority() const {
  std::shared_lock lock(mu_);
  return write_auth_;
}

void Session::ClearWriteAuthority() {
  std::unique_lock lock(mu_);
  write_auth_.reset();
}

bool Session::hasValidWriteAuthority(std::string_view session_path) const {
  // The copied pointer keeps the authority alive after the lock is released, so Covers runs
  // without holding mu_.
  SessionWriteAuthorityPtr auth = WriteAuthority();
  return auth && auth->Covers(session_path);
}

// Reads both under one lock, so a caller cannot see the requirement from before a binding together
// with the authority from after it.
std::pair<bool, SessionWriteAuthorityPtr> Session::writeAuthBinding() const {
  std::shared_lock lock(mu_);
  return {auth_required_, write_auth_};
}

// No error if none is required or the bound one covers the path. An authority that has a path and
// a non-zero generation but does not cover it is reported as stale, and everything else as
// missing.
Error Session::authorityErrorForPath(std::string_view session_path) const {
  auto [required, auth] = writeAuthBinding();
  if (!required) return Error();
  if (auth && auth->Covers(session_path)) return Error();
  if (auth && !auth->Path().empty() && auth->Generation() != 0) return ErrSessionWriteAuthorityStale;
  return ErrSessionWriteAuthorityMissing;
}

namespace {

// On success the result holds a function in either case; when no authority is required it does
// nothing, so callers need not tell the cases apart. A null session fails, since its requirement
// cannot be read.
template <class Begin>
Result<std::function<void()>> requireWriteAuthority(const Session* s, Begin&& begin) {
  if (!s) return Fail(ErrSessionWriteAuthorityMissing);
  auto [required, auth] = s->writeAuthBinding();
  if (!required) return std::function<void()>([] {});
  if (!auth) return Fail(ErrSessionWriteAuthorityMissing);
  return begin(*auth);
}

}  // namespace

Result<std::function<void()>> requireWriteAuthorityForSave(const Session* s, std::string_view session_path) {
  return requireWriteAuthority(s, [&](const SessionWriteAuthority& a) { return a.BeginSave(session_path); });
}

Result<std::function<void()>> requireWriteAuthorityForSaveOfKey(const Session* s, const std::string& key) {
  return requireWriteAuthority(s, [&](const SessionWriteAuthority& a) { return a.beginSaveOfKey(key); });
}

// Gives the later modification time of the transcript and its event log, because a write may touch
// only one of them. Missing files and directories are passed over, and if neither file counts the
// result is the zero time.
Time SessionContentModTime(std::string_view session_path) {
  Time best = text::kZeroTime;
  auto consider = [&](const std::string& p) {
    if (p.empty()) return;
    auto info = fileutil::osfile::Stat(p);
    if (!info || info->is_dir) return;
    // The zero time stands for nothing found yet, so the first file is taken whatever its time is.
    if (text::IsZeroTime(best) || info->mod_time > best) best = info->mod_time;
  };
  std::string t(text::TrimSpace(session_path));
  consider(t);
  consider(SessionEventLog(t));
  return best;
}

}  // namespace qm::store
