/*
 * Turns the stored files of a session into a Session and provides the locks that guard those
 * files. LoadSession takes the path's mutex and hands over to loadSessionUnlocked, which picks the
 * event log or the transcript, normalizes and migrates the messages, and records what is on disk
 * as the baseline for the next save. A load that changed nothing and found the files in agreement
 * also leaves a footprint of them. The mutexes live in one process-wide table, and the wait for
 * the lock file is governed by two process-wide settings.
 */
#include "store/load.h"

#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "log/log.h"
#include "provider/normalize.h"
#include "store/identity.h"
#include "store/jsontok.h"
#include "store/layout.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "text/printf.h"
#include "text/strings.h"
#include "turntext/transient_blocks.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

namespace {

// A transcript holds what the event log holds, which replay bounds at 128 MiB;
// the transcript keeps creation times and indentation-free lines, so a few
// times that leaves room for any session the log could replay.
constexpr size_t kMaxTranscriptBytes = size_t{512} << 20;

// Both settings are read once at the start of a wait in lockSessionFileAt, so a change does not
// affect a wait already running.
std::atomic<int64_t> file_lock_deadline_ms{5000};
std::atomic<int64_t> file_lock_step_ms{25};

// mu guards the map only, not the sessions. Entries are never removed, so a pointer to a path's
// mutex stays valid after mu is released.
struct saveMutexTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> paths;
};
// The table is never destroyed, so a lock taken while static objects are torn down at exit still
// finds it.
saveMutexTable& saveMutexes() {
  static saveMutexTable* t = new saveMutexTable();
  return *t;
}

// Whether the transcript holds every replayed message and more.
bool checkpointExtendingReplay(std::string_view session_path, const std::vector<provider::Message>& replayed,
                               std::vector<provider::Message>& transcript) {
  auto t = loadSessionMessagesFromJSONL(session_path);
  // An unreadable transcript counts as not extending the replay, and so does one of equal length.
  // With 5 messages replayed, a transcript of 7 that starts with those 5 is taken, one of 5 is
  // not.
  if (!t || t->size() <= replayed.size()) return false;
  if (!messagesHavePrefix(*t, replayed) && !messagesHavePrefixWithCompatibleSystem(*t, replayed)) return false;
  transcript = std::move(*t);
  return true;
}

// An undamaged replay is used as it is, along with its digest. After damage the longer transcript
// wins if it continues the replayed messages, otherwise the replayed part has to do; both are
// flagged damaged and carry no digest. The highest revision is passed on in each case, because it
// describes the log and not the messages chosen.
loadedSessionMessages resolveReplayedMessages(std::string_view session_path, sessionEventReplay replay) {
  const int64_t highest = replay.HighestRevision;
  if (!replay.Damaged) return {std::move(replay.Messages), true, false, replay.Digest, highest};
  std::vector<provider::Message> transcript;
  if (checkpointExtendingReplay(session_path, replay.Messages, transcript)) {
    return {std::move(transcript), false, true, std::nullopt, highest};
  }
  return {std::move(replay.Messages), true, true, std::nullopt, highest};
}

}  // namespace

Error newerSessionSchemaError(std::string_view session_path, int64_t schema) {
  return Errorf("session event log for {} uses schema {}; this build supports up to {}", session_path, schema, 1);
}

Result<std::vector<provider::Message>> loadSessionMessagesFromJSONL(std::string_view session_path) {
  const std::string path(text::TrimSpace(session_path));
  // One byte more than the limit is allowed, so a transcript of exactly 512 MiB passes while a
  // larger one gives itself away by the extra byte.
  QM_ASSIGN_OR_RETURN(std::string data, osfile::ReadFileLimit(path, kMaxTranscriptBytes + 1));
  if (data.size() > kMaxTranscriptBytes) {
    return Fail(text::GoErrorf("decode %s: %w", path, Errorf("transcript exceeds {} bytes", kMaxTranscriptBytes)));
  }
  std::vector<provider::Message> out;
  jsontok::Tokenizer tz(data);
  // Values are found by parsing and not by splitting at line ends. The first bad value fails the
  // whole load, so a caller never gets a shortened history; an empty file gives an empty list
  // without error.
  while (tz.More()) {
    const size_t start = tz.pos();
    jsontok::WalkResult w = jsontok::WalkValue(tz, tz.Next());
    if (w.status != jsontok::Walk::Ok) {
      // The walker's own error comes first. Without one, a file that stops inside a value reports
      // "unexpected EOF", anything else "invalid character".
      Error cause =
          w.err ? w.err : Error::New(w.status == jsontok::Walk::Truncated ? "unexpected EOF" : "invalid character");
      return Fail(text::GoErrorf("decode %s: %w", path, cause));
    }
    auto m = provider::MessageFromJSON(std::string_view(data).substr(start, tz.pos() - start));
    if (!m) return Fail(text::GoErrorf("decode %s: %w", path, m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

Result<loadedSessionMessages> loadSessionMessagesWithLimits(std::string_view session_path,
                                                            const sessionReplayLimits& limits) {
  const std::string path(text::TrimSpace(session_path));
  QM_ASSIGN_OR_RETURN(sessionEventProbe probe, probeSessionEventLogWithLimits(path, limits));
  // A newer log is refused outright. Falling back to the transcript here would open the session
  // without what that log holds.
  if (probe.Newer) return Fail(newerSessionSchemaError(path, probe.Schema));
  bool damaged = false;
  // A missing, unusable or empty log falls through to the transcript and is not reported as
  // damaged.
  if (probe.Usable && probe.Size > 0) {
    auto replay = replaySessionEventLogWithLimits(SessionEventLog(path), limits);
    if (!replay) {
      // A history the program grew past what the log may replay stays the
      // user's to read: its read model, the transcript, opens it instead.
      auto size = fileutil::osfile::Stat(path);
      // Only an error about the limits may fall back, and only when the transcript exists and its
      // size is within the encoded limit. Any other replay error is returned.
      if (!Is(replay.error(), ErrSessionHistoryExceedsLimits) || !size || size->size > limits.MaxEncodedBytes) {
        return Fail(replay.error());
      }
      QM_ASSIGN_OR_RETURN(std::vector<provider::Message> messages, loadSessionMessagesFromJSONL(path));
      // An empty transcript cannot stand in for a history that was too large to replay, so the
      // replay's error is kept instead of opening an empty session.
      if (messages.empty()) return Fail(replay.error());
      log::Warn("session: history past the replay limits opened from its transcript",
                {{"path", path}, {"messages", static_cast<int64_t>(messages.size())}});
      return loadedSessionMessages{std::move(messages), false, false, std::nullopt};
    }
    if (replay->Records > 0) return resolveReplayedMessages(path, std::move(*replay));
    // The log had bytes but yielded no record, so the transcript is used and the session is
    // marked.
    damaged = true;
  }
  QM_ASSIGN_OR_RETURN(std::vector<provider::Message> messages, loadSessionMessagesFromJSONL(path));
  return loadedSessionMessages{std::move(messages), false, damaged, std::nullopt};
}

namespace {

// The files a clean load read, as the footprint the next save checks them
// against: when nobody changed them since, the stored session is what was
// loaded, and the first save need not load it again to compare. With the
// digest state, the listing fields the metadata recorded for this content
// and the display index's layout, that save also writes only what is new.
void noteLoadedFiles(Session& s, const std::string& path, const fileIdentity& log_before, const BranchMeta& meta,
                     const DigestAndSize& content, bool altered, bool for_saving) {
  // Each early return here leaves the session without a footprint, which costs the next save a
  // comparison but loses nothing.
  if (altered || !log_before.exists) return;
  const std::string log = SessionEventLog(path);
  if (identityOf(log) != log_before) return;  // written while it was read
  auto disk = sessionContentRevision(path);
  const std::string digest = hash::HexEncode(content.digest);
  // The recorded revision and digest must match both the metadata and the messages just loaded, or
  // the files stem from different saves.
  if (!disk || disk->revision != meta.Revision || disk->digest != digest) return;
  auto fp = std::make_shared<saveFootprint>();
  fp->key = CanonicalSessionPath(path);
  fp->log = log_before;
  fp->revision = meta.Revision;
  fp->digest_hex = digest;
  fp->message_count = static_cast<int64_t>(s.Len());
  fp->content_size = content.size;
  fp->loaded = true;
  // Every revision record carries the listing fields of its content.
  if (for_saving && content.state && meta.SchemaVersion == 2 && fp->message_count > 0) {
    const std::string index_path = SessionDisplayIndexPath(path);
    const fileIdentity index_before = identityOf(index_path);
    auto layout = index_before.exists ? loadSessionDisplayIndexFile(index_path) : std::nullopt;
    const fileIdentity transcript = identityOf(path);
    // The index was identified before it was read and is identified again now, so the layout
    // belongs to index_before. Its head must also agree on count, revision, digest and the
    // transcript's present size; a transcript that has since grown by a line fails the last test.
    if (layout && identityOf(index_path) == index_before && layout->head.MessageCount == fp->message_count &&
        layout->head.RevisionKnown && layout->head.Revision == meta.Revision && layout->head.ContentDigest == digest &&
        transcript.exists && layout->head.TranscriptSize == transcript.size) {
      fp->hasher = content.state;
      fp->preview = meta.Preview;
      fp->turns = meta.Turns;
      fp->display = std::make_shared<const DisplayIndexFile>(std::move(*layout));
      fp->display_file = index_before;
    }
  }
  s.setFootprint(std::move(fp));
}

}  // namespace

Result<SessionPtr> loadSessionUnlocked(std::string_view session_path, bool for_saving) {
  const std::string path(text::TrimSpace(session_path));
  // Taken before anything is read, so that noteLoadedFiles can tell whether the log changed during
  // the load.
  const fileIdentity log_before = identityOf(SessionEventLog(path));
  QM_ASSIGN_OR_RETURN(loadedSessionMessages loaded, loadSessionMessagesWithLimits(path));
  std::vector<provider::Message> raw = std::move(loaded.messages);
  provider::Changed normalized = provider::NormalizeSessionMessages(raw);
  // step1 refers to either normalized or raw, so neither may be moved from until the migration has
  // run.
  const provider::Messages& step1 = provider::Normalized(normalized, raw);
  std::optional<std::vector<provider::Message>> migrated = turntext::migrateLegacyProviderContent(step1);
  const bool changed = normalized.has_value() || migrated.has_value();
  std::vector<provider::Message> messages;
  // The migration worked on the normalized messages, so its result holds both changes and is
  // preferred.
  if (migrated) {
    messages = std::move(*migrated);
  } else if (normalized) {
    messages = std::move(*normalized);
  } else {
    messages = std::move(raw);
  }
  // The replay's digest holds for the messages as stored, so only while
  // nothing above changed them.
  auto ds = loaded.digest && !changed ? Result<DigestAndSize>(*loaded.digest) : digestAndSizeSessionMessages(messages);
  auto s = std::make_shared<Session>(std::move(messages));
  if (loaded.damaged) s->markEventLogDamaged();
  // raw is still intact here, since it is moved into messages only when nothing changed.
  if (changed) s->markNormalizedDirty(std::move(raw));
  // Without a digest the session is still returned, but with no baseline, revision floor or
  // footprint.
  if (!ds) return s;
  s->setLogRevisionFloor(loaded.highestRevision);
  auto meta = loadBranchMetaRetry(path);
  // Unreadable metadata does not fail the load; the baseline then gets revision 0. Metadata that
  // was read but not found also gives 0, with the fourth argument true.
  if (!meta) {
    s->setPersistedBaseline(path, 0, 0, false, false, 0, ds->digest);
  } else {
    // With revision 7 here and a log record numbered 8, the load counts as altered below and no
    // footprint is noted.
    const int64_t revision = meta->found ? meta->meta.Revision : 0;
    s->setPersistedBaseline(path, 0, revision, true, false, 0, ds->digest);
    // A log record numbered past the revision record (its writer stopped
    // between the two) leaves the next save to the path that counts on from it.
    noteLoadedFiles(*s, path, log_before, meta->found ? meta->meta : BranchMeta{}, *ds,
                    changed || loaded.damaged || loaded.highestRevision > revision, for_saving);
  }
  return s;
}

Result<SessionPtr> LoadSession(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return Fail(Error::New("empty session path"));
  // Held in a named variable until the return, so the whole read is covered. It keeps out holders
  // of the same mutex in this process only; another process may still write, which is why the file
  // identities are checked.
  auto unlock = lockSessionSavePath(session_path);
  return loadSessionUnlocked(session_path, true);
}

std::unique_lock<std::mutex> lockSessionSavePath(std::string_view session_path) {
  return lockSessionSaveKey(CanonicalSessionPath(session_path));
}

// The mutex is not recursive: a thread that already holds it must not come here again with the
// same key, and loads through loadSessionUnlocked instead.
std::unique_lock<std::mutex> lockSessionSaveKey(const std::string& key) {
  std::mutex* m = nullptr;
  {
    saveMutexTable& t = saveMutexes();
    std::lock_guard lock(t.mu);
    auto it = t.paths.find(key);
    if (it == t.paths.end()) it = t.paths.emplace(key, std::make_unique<std::mutex>()).first;
    m = it->second.get();
  }
  // Locked after the table's own lock is released. Waiting inside the block above would let one
  // slow save hold up the lookups for all other paths.
  return std::unique_lock<std::mutex>(*m);
}

std::string sessionFileLockPath(std::string_view session_path) {
  return SessionFileLock(canonicalSessionLocation(session_path));
}

Result<sessionLockFile> lockSessionFile(std::string_view session_path) {
  return lockSessionFileAt(canonicalSessionLocation(session_path));
}

Result<sessionLockFile> lockSessionFileAt(const std::string& location) {
  const std::string lock_path = SessionFileLock(location);
  // A steady clock keeps the wait the same length when the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(file_lock_deadline_ms.load());
  // At least 1 ms, so a step of zero does not turn the loop into a busy one.
  auto step = std::chrono::milliseconds(std::max<int64_t>(1, file_lock_step_ms.load()));
  for (;;) {
    // The attempt comes before the deadline check, so even a deadline of zero gets one try.
    auto r = tryTakeSessionLockFile(lock_path);
    if (r) return r;
    // Only a lock held by someone else is worth waiting for; other errors return at once.
    if (!Is(r.error(), ErrSessionFileLockHeld)) return r;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Fail(ErrSessionFileLockHeld);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The last sleep is cut to the time left: with 10 ms remaining and a step of 25, it sleeps 10
    // and then tries once more. Less than a millisecond rounds down to 0 and is raised to 1.
    if (left < step) step = std::max(left, std::chrono::milliseconds(1));
    std::this_thread::sleep_for(step);
  }
}

// The exchange installs the new value and hands back the old one in a single step. The settings
// apply to the whole process, so waits begun in other threads are shortened too.
ScopedSessionFileLockWait::ScopedSessionFileLockWait(std::chrono::milliseconds deadline, std::chrono::milliseconds step)
    : prev_deadline_(file_lock_deadline_ms.exchange(deadline.count())),
      prev_step_(file_lock_step_ms.exchange(step.count())) {}

// Puts back what the constructor found, so nested scopes must end in reverse order.
ScopedSessionFileLockWait::~ScopedSessionFileLockWait() {
  file_lock_deadline_ms.store(prev_deadline_.count());
  file_lock_step_ms.store(prev_step_.count());
}

}  // namespace qm::store
