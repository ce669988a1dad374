// The save pipeline: event log (write-ahead), a copy of a superseded
// transcript, the transcript, the content revision, the event index, the
// display index, the listing fields; then the baseline moves and the
// persistence observer hears of it.
#include <filesystem>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "fileutil/osfile.h"
#include "log/log.h"
#include "store/conflict.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/folder_memo.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/listing.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/session.h"
#include "store/persist_observer.h"
#include "store/store_internal.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::store {

namespace osfile = fileutil::osfile;

namespace {

constexpr int64_t kCompactFloorBytes = 262144;

Error EmptySessionPath() { return Error::New("empty session path"); }

std::string OriginText(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{} ({}:{})", loc.function_name(), file, loc.line());
}

// Runs action under the per-path save mutex and the session file lock.
template <class Action>
Result<> withSessionSaveLocks(std::string_view session_path, Action&& action) {
  if (text::TrimSpace(session_path).empty()) return Fail(EmptySessionPath());
  auto unlock = lockSessionSavePath(session_path);
  const std::string path(text::TrimSpace(session_path));
  if (auto r = osfile::MkdirAll(FolderOf(path), 0755); !r) return Fail(Wrap(r.error(), "create session dir"));
  auto lock = lockSessionFile(path);
  if (!lock) return Fail(Wrap(lock.error(), "lock session file"));
  Result<> out = action();
  lock->Unlock();
  return out;
}

}  // namespace

fileIdentity identityOf(const std::string& path) {
  auto info = osfile::Stat(path);
  if (!info || info->is_dir) return {};
  return fileIdentity{true, info->volume, info->file_id, info->size,
                      std::chrono::duration_cast<std::chrono::nanoseconds>(info->mod_time.time_since_epoch()).count()};
}

// Rebuilds a missing or empty transcript from a readable event log.
Result<> healEmptyCheckpointFromWAL(std::string_view session_path) {
  const std::string path(text::TrimSpace(session_path));
  auto info = osfile::Stat(path);
  if (info && (info->is_dir || info->size > 0)) return Ok();
  if (!info && !osfile::IsNotExist(info.error())) return Ok();
  QM_ASSIGN_OR_RETURN(sessionEventProbe probe, probeSessionEventLogWithLimits(path));
  if (!probe.Usable || probe.Size <= 0 || probe.Newer) return Ok();
  auto loaded = loadSessionMessagesWithLimits(path);
  if (!loaded || !loaded->replayed || loaded->damaged || loaded->messages.empty()) return Ok();
  if (auto w = writeSessionMessages(path, loaded->messages); !w) {
    return Fail(Wrap(w.error(), "rebuild checkpoint from WAL"));
  }
  return Ok();
}

// Appends the transcript now on disk to the side file before it is replaced.
void keepSupersededTranscript(std::string_view session_path, bool keep) {
  const std::string path(text::TrimSpace(session_path));
  if (!keep || path.empty()) return;
  auto old = osfile::ReadFileLimit(path, size_t{512} << 20);
  if (!old || old->empty()) return;
  const std::string side = SessionSupersededBackup(path);
  auto fail = [&](const Error& err) {
    log::Warn("session: could not keep the superseded transcript", {{"path", side}, {"err", err}});
  };
  writeStep("superseded-copy", side);
  auto f = osfile::OpenAppend(side, 0600, true);
  if (!f) return fail(f.error());
  std::string header = fmt::format("// superseded at {} by the runtime holding this session's lease\n",
                                   text::RFC3339UTC(DefaultClock().Now()));
  if (auto w = f->WriteAll(header); !w) return fail(w.error());
  if (auto w = f->WriteAll(*old); !w) return fail(w.error());
  if (auto c = f->Close(); !c) return fail(c.error());
}

bool sessionArtifactExists(std::string_view session_path) {
  const std::string path(text::TrimSpace(session_path));
  if (osfile::Lstat(path)) return true;
  const std::string log = SessionEventLog(path);
  for (const std::string& f : SessionSidecarFiles(path)) {
    if (f == log) {
      auto probe = probeSessionEventLogWithLimits(path);
      if (!probe) return true;
      // An empty log holds nothing: a writer killed before its first record
      // leaves one, and the session must still be creatable there.
      if (!probe->Usable || probe->Size == 0) continue;
    }
    if (osfile::Lstat(f)) return true;
  }
  for (const std::string& d : SessionSidecarDirs(path)) {
    if (osfile::Lstat(d)) return true;
  }
  return false;
}

void Session::SetPersistObserver(SessionPersistObserverPtr observer) {
  std::unique_lock lock(mu_);
  persist_observer_ = std::move(observer);
}

std::shared_ptr<const saveFootprint> Session::footprint() const {
  std::shared_lock lock(mu_);
  return footprint_;
}

void Session::setFootprint(std::shared_ptr<const saveFootprint> f) {
  std::unique_lock lock(mu_);
  footprint_ = std::move(f);
}

int64_t Session::appendOnlyFrom() const {
  std::shared_lock lock(mu_);
  return append_only_from_;
}

Session::saveSnapshot Session::snapshotForSave() const {
  std::shared_lock lock(mu_);
  return {{provider::SharedMessages(messages_), version_, rewrite_version_}, nonappend_seq_, append_only_from_};
}

void Session::markAppendBase(int64_t count, uint64_t seq) {
  std::unique_lock lock(mu_);
  append_only_from_ = nonappend_seq_ == seq && static_cast<int64_t>(messages_->size()) >= count ? count : -1;
}

Result<> Session::Save(std::string_view p, std::source_location origin) {
  return saveObserved(p, sessionSaveKind::snapshot, origin);
}
Result<> Session::SaveSnapshot(std::string_view p, std::source_location origin) {
  return saveObserved(p, sessionSaveKind::snapshot, origin);
}
Result<> Session::SaveRewrite(std::string_view p, std::source_location origin) {
  return saveObserved(p, sessionSaveKind::rewrite, origin);
}
Result<> Session::SaveRewriteCompact(std::string_view p, std::source_location origin) {
  return saveObserved(p, sessionSaveKind::rewriteCompact, origin);
}

Result<> Session::SaveIfAbsent(std::string_view session_path, std::source_location origin) {
  if (text::TrimSpace(session_path).empty()) return Fail(EmptySessionPath());
  SessionFolderMemo folders;
  QM_TRY(withSessionSaveLocks(session_path, [&]() -> Result<> {
    if (sessionArtifactExists(session_path)) return Fail(Error::New("file already exists"));
    return saveLocked(session_path, sessionSaveKind::snapshot, origin);
  }));
  notifyPersisted(session_path, false, -1);
  return Ok();
}

Result<> Session::saveObserved(std::string_view session_path, sessionSaveKind kind,
                               const std::source_location& origin) {
  if (text::TrimSpace(session_path).empty()) return Fail(EmptySessionPath());
  // The save keys its tables and locks by the canonical path a dozen times.
  SessionFolderMemo folders;
  int64_t append_from = -1, appended_onto = 0;
  if (kind == sessionSaveKind::snapshot) {
    const std::string index_path = SessionDisplayIndexPath(session_path);
    std::shared_ptr<const saveFootprint> fp = footprint();
    if (fp && fp->display && fp->key == CanonicalSessionPath(session_path) &&
        identityOf(index_path) == fp->display_file) {
      append_from = fp->display->head.MessageCount;
      // The steps logged since that save only appended to its content.
      if (fp->display->head.RevisionKnown && fp->display->head.Revision == fp->revision &&
          !fp->restructured) {
        appended_onto = fp->revision;
      }
    } else if (auto idx = LoadSessionDisplayIndex(index_path)) {
      append_from = idx->MessageCount;
      // Loaded at the revision the index stands at: the steps since appended to it.
      if (fp && fp->key == CanonicalSessionPath(session_path) && idx->RevisionKnown && idx->Revision == fp->revision &&
          idx->MessageCount == fp->message_count && !fp->restructured) {
        appended_onto = fp->revision;
      }
    }
  }
  QM_TRY(withSessionSaveLocks(session_path, [&] { return saveLocked(session_path, kind, origin); }));
  notifyPersisted(session_path, kind != sessionSaveKind::snapshot, append_from, appended_onto);
  return Ok();
}

namespace {

std::mutex process_observer_mu;
SessionPersistObserverPtr process_observer;

}  // namespace

SessionPersistObserverPtr SetProcessPersistObserver(SessionPersistObserverPtr observer) {
  std::lock_guard lock(process_observer_mu);
  return std::exchange(process_observer, std::move(observer));
}

SessionPersistObserverPtr ProcessPersistObserver() {
  std::lock_guard lock(process_observer_mu);
  return process_observer;
}

void Session::notifyPersisted(std::string_view session_path, bool rewrite, int64_t append_from,
                              int64_t appended_onto) {
  SessionPersistObserverPtr observer;
  int64_t count = 0;
  {
    std::shared_lock lock(mu_);
    observer = persist_observer_;
    count = static_cast<int64_t>(messages_->size());
  }
  if (!observer) observer = ProcessPersistObserver();
  if (!observer) return;
  SessionPersistEvent e;
  e.Path = std::string(session_path);
  e.MessageCount = count;
  e.AppendFrom = append_from;
  e.AppendedOnto = appended_onto;
  e.Rewrite = rewrite;
  if (auto [state, found] = PersistedStateFor(session_path); found) {
    e.Revision = state.Revision;
    e.ContentDigest = state.DigestHex;
  }
  (void)observer->EnqueueSessionPersist(e);
}

// One save's working state, from the snapshot to the baseline.
struct saveRun {
  std::string path;
  provider::SharedMessages S;
  uint64_t V = 0;
  int64_t RV = 0;
  uint64_t seq = 0;
  Digest G{};
  std::string Ghex;
  int64_t Z = 0;
  std::shared_ptr<hash::Sha256Hasher> hasher;
  // Continued from the last save's footprint (pure appends), when it applies.
  std::shared_ptr<const saveFootprint> prior;
  // The listing fields this save's revision record carried, once written.
  std::optional<SessionPreviewInfo> recorded_listing;
};

namespace {

// The digest of the snapshot, continued from the last save's state when
// only appends happened since.
Result<> digestSnapshot(saveRun& run, int64_t append_only_from) {
  size_t from = 0;
  auto h = std::make_shared<hash::Sha256Hasher>();
  int64_t size = 0;
  if (run.prior && run.prior->hasher && append_only_from == run.prior->message_count &&
      static_cast<int64_t>(run.S.size()) >= run.prior->message_count) {
    *h = run.prior->hasher->Clone();
    size = run.prior->content_size;
    from = static_cast<size_t>(run.prior->message_count);
  } else {
    run.prior = nullptr;
  }
  for (size_t i = from; i < run.S.size(); ++i) {
    QM_ASSIGN_OR_RETURN(std::string line, encodeForStorage(run.S[i]));
    line.push_back('\n');
    h->Update(line);
    size += static_cast<int64_t>(line.size());
  }
  run.hasher = std::move(h);
  run.G = run.hasher->Sum();
  run.Ghex = hash::HexEncode(run.G);
  run.Z = size;
  return Ok();
}

void warnKept(std::string_view what, const std::string& path, const Error& err) {
  log::Warn(what, {{"path", path}, {"err", err}});
}

}  // namespace

namespace {

// The listing fields of the snapshot, continued from the last save's when only appends happened.
SessionPreviewInfo listingOfSave(const saveRun& run) {
  const std::vector<provider::Message>& S = run.S;
  if (run.prior && run.prior->message_count <= static_cast<int64_t>(S.size())) {
    return sessionPreviewContinued(S, static_cast<size_t>(run.prior->message_count),
                                   {run.prior->preview, run.prior->turns});
  }
  return SessionPreviewFromMessages(S);
}

}  // namespace

// The baseline moves, then the listing fields follow (their failure is only logged).
void Session::markSavePersisted(const saveRun& run, const std::shared_ptr<const DisplayIndexFile>& written_index,
                                int64_t revision) {
  const std::string& T = run.path;
  const std::vector<provider::Message>& S = run.S;
  setPersistedBaseline(T, run.V, revision, true, true, run.RV, run.G);
  markAppendBase(static_cast<int64_t>(S.size()), run.seq);
  SessionPreviewInfo listing = listingOfSave(run);
  auto fp = std::make_shared<saveFootprint>();
  fp->key = CanonicalSessionPath(T);
  fp->log = identityOf(SessionEventLog(T));
  fp->revision = revision;
  fp->digest_hex = run.Ghex;
  fp->message_count = static_cast<int64_t>(S.size());
  fp->content_size = run.Z;
  fp->hasher = run.hasher;
  fp->preview = listing.Preview;
  fp->turns = listing.Turns;
  if (written_index) {
    fp->display = written_index;
    fp->display_file = identityOf(SessionDisplayIndexPath(T));
  }
  setFootprint(std::move(fp));
  // Unchanged listing fields are not written again. Those the revision
  // record just carried are current: the save still holds the session's
  // file lock, and only its holder writes them.
  bool stale = true;
  if (run.recorded_listing && run.recorded_listing->Turns == listing.Turns &&
      run.recorded_listing->Preview == listing.Preview) {
    stale = false;
  } else if (auto meta = LoadBranchMeta(T); meta && meta->found) {
    stale =
        meta->meta.SchemaVersion != 2 || meta->meta.Turns != listing.Turns || meta->meta.Preview != listing.Preview;
  }
  if (stale) {
    auto r = UpdateBranchMeta(T, false, [&](BranchMeta& m) -> Result<> {
      m.SchemaVersion = 2;
      m.Turns = listing.Turns;
      m.Preview = listing.Preview;
      return Ok();
    });
    if (!r) warnKept("session: listing metadata update deferred", T, r.error());
  }
}

// The save of pure appends onto this session's own last save, costing the
// new messages only; nothing when its conditions do not hold, and then
// nothing was written.
std::optional<Result<>> Session::saveAppendedFast(const std::string& T) {
  // Only a session whose last save wrote these files, with nothing but
  // appends since, and files that nobody touched after that save.
  std::shared_ptr<const saveFootprint> fp = footprint();
  if (!fp || !fp->hasher || !fp->display || !fp->log.exists || fp->key != CanonicalSessionPath(T))
    return std::nullopt;
  const int64_t F = fp->message_count;
  struct appendedSnapshot {
    std::vector<provider::Message> added;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
    uint64_t seq = 0;
  };
  std::optional<appendedSnapshot> snap;
  {
    std::shared_lock lock(mu_);
    if (F <= 0 || append_only_from_ != F || static_cast<int64_t>(messages_->size()) <= F || normalized_dirty_ ||
        event_log_damaged_) {
      return std::nullopt;
    }
    snap.emplace();
    snap->added.assign(messages_->begin() + F, messages_->end());
    snap->version = version_;
    snap->rewrite_version = rewrite_version_;
    snap->seq = nonappend_seq_;
  }
  // The first count messages, when nothing but appends happened since the snapshot.
  auto prefixIfAppendOnly = [this](uint64_t seq, size_t count) -> std::optional<provider::SharedMessages> {
    std::shared_lock lock(mu_);
    if (nonappend_seq_ != seq || messages_->size() < count) return std::nullopt;
    if (messages_->size() == count) return provider::SharedMessages(messages_);
    return provider::SharedMessages(
        std::vector<provider::Message>(messages_->begin(), messages_->begin() + static_cast<std::ptrdiff_t>(count)));
  };
  // A load that found the files as a save leaves them stands for that save.
  const sessionPersistState B = persistState(T);
  if (!B.ok || !(B.saveVerified || fp->loaded) || !B.revisionKnown || B.path != fp->key ||
      B.revision != fp->revision || hash::HexEncode(B.digest) != fp->digest_hex) {
    return std::nullopt;
  }
  const std::string index_path = SessionDisplayIndexPath(T);
  if (!sessionEventSidecarsFit(T) || identityOf(SessionEventLog(T)) != fp->lastLog() ||
      identityOf(index_path) != fp->display_file || fp->display->head.MessageCount != F) {
    return std::nullopt;
  }
  auto disk = sessionContentRevision(T);
  if (!disk || disk->revision != fp->revision || disk->digest != fp->digest_hex) return std::nullopt;

  auto hasher = std::make_shared<hash::Sha256Hasher>(fp->hasher->Clone());
  int64_t size = fp->content_size;
  for (const provider::Message& m : snap->added) {
    auto line = encodeForStorage(m);
    if (!line) return Result<>(Fail(line.error()));
    line->push_back('\n');
    hasher->Update(*line);
    size += static_cast<int64_t>(line->size());
  }
  // A log past the compaction threshold takes the full path, which compacts it.
  if (fp->lastLog().size > std::max<int64_t>(4 * size, kCompactFloorBytes)) return std::nullopt;
  const Digest G = hasher->Sum();
  const std::string Ghex = hash::HexEncode(G);
  const int64_t count = F + static_cast<int64_t>(snap->added.size());
  // The steps of a turn logged since the last save are in the log already.
  const int64_t logged = fp->steps ? fp->steps->message_count : F;
  const int64_t log_revision = fp->steps ? fp->steps->revision : fp->revision;
  if (logged < F || logged > count) return std::nullopt;

  // The event log first: once its record is synced the save holds.
  int64_t revision_base = log_revision;
  if (logged == F) {
    if (auto r = appendSessionAppendEvent(T, F, snap->added, log_revision, Ghex); !r) return Result<>(Fail(r.error()));
  } else if (logged < count) {
    const std::vector<provider::Message> rest(snap->added.begin() + (logged - F), snap->added.end());
    if (auto r = appendSessionAppendEvent(T, logged, rest, log_revision, Ghex); !r) return Result<>(Fail(r.error()));
  } else {
    // Nothing past the last step: the revision recorded is that step's record's.
    revision_base = log_revision - 1;
  }
  bool settled = false;
  int64_t index_base = F;
  std::optional<provider::SharedMessages> whole;
  if (auto a = appendSessionDisplayReadModelTail(T, snap->added, F, fp->revision, fp->display->head); !a) {
    warnKept("session: keeping save after display read-model append failure", T, a.error());
  } else {
    settled = *a;
  }
  if (!settled) {
    // The transcript is rewritten whole from the saved messages, when the
    // session still begins with them.
    whole = prefixIfAppendOnly(snap->seq, static_cast<size_t>(count));
    if (whole) {
      if (auto r = writeSessionMessages(T, *whole); !r) {
        warnKept("session: keeping save after display read-model rewrite failure", T, r.error());
      } else {
        settled = true;
        index_base = -1;
      }
    }
  }
  SessionPreviewInfo listing = sessionPreviewContinued(snap->added, 0, {fp->preview, fp->turns});
  const SessionListingFields fields{listing.Preview, listing.Turns};
  QM_ASSIGN_OR_RETURN(int64_t revision, recordSessionContentRevisionWith(T, revision_base, G, &fields));
  if (auto r = writeSessionEventIndex(T, count, revision, Ghex); !r) {
    warnKept("session: keeping save after event index write failure", T, r.error());
  }
  std::shared_ptr<const DisplayIndexFile> written;
  if (settled) {
    Result<std::optional<DisplayIndexFile>> extended = std::optional<DisplayIndexFile>();
    if (index_base > 0)
      // The index stands where this session's last save (or load) left it,
      // however many step records came since.
      extended = extendSessionDisplayIndexFile(index_path, fp->display.get(), snap->added, F, revision, G,
                                               fp->display->head.Revision);
    if (extended && *extended) {
      written = std::make_shared<const DisplayIndexFile>(std::move(**extended));
    } else {
      if (!whole) whole = prefixIfAppendOnly(snap->seq, static_cast<size_t>(count));
      auto idx = whole ? BuildSessionDisplayIndex(*whole, revision, true, G) : std::nullopt;
      auto r = idx ? writeSessionDisplayIndexFile(index_path, *idx)
                   : Result<DisplayIndexFile>(Fail(Error::New("encode session display index")));
      if (!r) {
        warnKept("session: keeping save after display index write failure", T, r.error());
      } else {
        written = std::make_shared<const DisplayIndexFile>(std::move(*r));
      }
    }
  }

  setPersistedBaseline(T, snap->version, revision, true, true, snap->rewrite_version, G);
  markAppendBase(count, snap->seq);
  auto next = std::make_shared<saveFootprint>();
  next->key = fp->key;
  next->log = identityOf(SessionEventLog(T));
  next->revision = revision;
  next->digest_hex = Ghex;
  next->message_count = count;
  next->content_size = size;
  next->hasher = std::move(hasher);
  next->preview = std::move(listing.Preview);
  next->turns = listing.Turns;
  if (written) {
    next->display = std::move(written);
    next->display_file = identityOf(index_path);
  }
  setFootprint(std::move(next));
  return Result<>(Ok());
}

namespace {

// What the three ways of writing a save share once it is decided how.
struct savePath {
  saveRun& run;
  const std::string& T;
  const std::vector<provider::Message>& S;
  const bool usable;
  std::shared_ptr<const DisplayIndexFile> written_index;

  // The revision record, carrying the listing fields so they need no write of their own.
  Result<int64_t> recordRevisionWithListing(int64_t base) {
    SessionPreviewInfo listing = listingOfSave(run);
    const SessionListingFields fields{listing.Preview, listing.Turns};
    auto revision = recordSessionContentRevisionSynced(T, base, run.G, fields);
    if (revision) run.recorded_listing = std::move(listing);
    return revision;
  }

  // The display index written from base on (the whole of it for -1).
  void refreshIndex(int64_t revision, int64_t base) {
    const std::string index_path = SessionDisplayIndexPath(T);
    const DisplayIndexFile* known = run.prior && run.prior->display ? run.prior->display.get() : nullptr;
    if (known && identityOf(index_path) != run.prior->display_file) known = nullptr;
    if (base > 0 && base <= static_cast<int64_t>(S.size())) {
      const std::vector<provider::Message> added(S.begin() + base, S.end());
      auto r = extendSessionDisplayIndexFile(index_path, known, added, base, revision, run.G);
      if (r && *r) {
        written_index = std::make_shared<const DisplayIndexFile>(std::move(**r));
        return;
      }
    }
    auto idx = BuildSessionDisplayIndex(S, revision, true, run.G);
    if (!idx) {
      warnKept("session: keeping save after display index write failure", T,
               Error::New("encode session display index"));
      return;
    }
    auto r = writeSessionDisplayIndexFile(index_path, *idx);
    if (!r) {
      warnKept("session: keeping save after display index write failure", T, r.error());
      return;
    }
    written_index = std::make_shared<const DisplayIndexFile>(std::move(*r));
  }

  void writeEventIndex(int64_t revision) {
    if (!usable) return;
    if (auto r = writeSessionEventIndex(T, static_cast<int64_t>(S.size()), revision, run.Ghex); !r) {
      warnKept("session: keeping save after event index write failure", T, r.error());
    }
  }
};

// The content is already on disk: at most its revision record and indexes
// are brought up to date. Gives the revision the save stands at.
Result<int64_t> saveContentInPlace(savePath& p, const snapshotWriteDecision& D) {
  saveRun& run = p.run;
  const std::string& T = p.T;
  if (!D.metaStale) {
    // A writer stopped after its revision leaves the indexes behind: the
    // next save that finds the content in place brings them up to date.
    const int64_t n = static_cast<int64_t>(p.S.size());
    if (p.usable) {
      auto ei = readSessionEventIndex(T);
      if (!ei || !*ei || (*ei)->LogSize != sessionEventLogSize(T) || (*ei)->MessageCount != n ||
          (*ei)->Revision != D.baseRevision || (*ei)->ContentDigest != run.Ghex) {
        p.writeEventIndex(D.baseRevision);
      }
    }
    const bool index_current = [&] {
      if (run.prior && run.prior->display && identityOf(SessionDisplayIndexPath(T)) == run.prior->display_file &&
          run.prior->message_count == n && run.prior->revision == D.baseRevision &&
          run.prior->display->head.MessageCount == n) {
        p.written_index = run.prior->display;
        return true;
      }
      auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(T));
      auto t = osfile::Stat(T);
      return idx && t && idx->MessageCount == n && idx->RevisionKnown && idx->Revision == D.baseRevision &&
             idx->ContentDigest == run.Ghex && idx->TranscriptSize == t->size;
    }();
    if (!index_current) {
      run.prior = nullptr;
      p.refreshIndex(D.baseRevision, -1);
    }
    return D.baseRevision;
  }
  // The listing fields ride along, so that every revision record carries its content's.
  QM_ASSIGN_OR_RETURN(int64_t revision, p.recordRevisionWithListing(D.baseRevision));
  const auto rewritten = writeSessionMessages(T, p.S);
  if (!rewritten) warnKept("session: keeping save after display read-model repair failure", T, rewritten.error());
  p.writeEventIndex(revision);
  if (rewritten) {
    run.prior = nullptr;
    p.refreshIndex(revision, -1);
  }
  return revision;
}

// Past this size the event log is compacted rather than appended to.
int64_t compactThreshold(const saveRun& run) { return std::max<int64_t>(4 * run.Z, kCompactFloorBytes); }

// The whole transcript written again, and the event log replaced or compacted.
Result<int64_t> saveWhole(savePath& p, const snapshotWriteDecision& D, sessionSaveKind kind, int64_t log_probe_size) {
  const std::string& T = p.T;
  if (p.usable) {
    const std::string_view reason = D.logDamaged                              ? "repair"
                                    : kind == sessionSaveKind::rewrite        ? "rewrite"
                                    : kind == sessionSaveKind::rewriteCompact ? "rewrite-compact"
                                                                              : "snapshot";
    // A replace record holds the whole conversation: appended onto records
    // already there it would keep a second copy of every message.
    const bool compact = kind == sessionSaveKind::rewriteCompact || D.logDamaged || log_probe_size > 0;
    QM_TRY(compact ? compactSessionEventLog(T, p.S, D.baseRevision, reason, p.run.Ghex)
                   : appendSessionReplaceEvent(T, p.S, D.baseRevision, reason, p.run.Ghex));
  }
  keepSupersededTranscript(T, D.supersede);
  QM_TRY(writeSessionMessages(T, p.S));
  QM_ASSIGN_OR_RETURN(int64_t revision, p.recordRevisionWithListing(D.baseRevision));
  p.writeEventIndex(revision);
  p.run.prior = nullptr;
  p.refreshIndex(revision, -1);
  return revision;
}

// The messages past what is on disk appended to the event log and the transcript.
Result<int64_t> saveAppended(savePath& p, const snapshotWriteDecision& D) {
  saveRun& run = p.run;
  const std::string& T = p.T;
  const std::vector<provider::Message>& S = p.S;
  const int64_t F = D.appendFrom;
  const int64_t log_size = sessionEventLogSize(T);
  const DisplayIndexFile* known = run.prior && run.prior->display ? run.prior->display.get() : nullptr;
  if (known && identityOf(SessionDisplayIndexPath(T)) != run.prior->display_file) known = nullptr;
  bool appended = false;
  auto appendTranscript = [&] {
    auto a = known && F > 0 && F <= static_cast<int64_t>(S.size())
                 ? appendSessionDisplayReadModelTail(T, std::vector<provider::Message>(S.begin() + F, S.end()), F,
                                                     D.baseRevision, known->head)
                 : appendSessionDisplayReadModel(T, S, F, D.baseRevision);
    if (!a) {
      warnKept("session: keeping save after display read-model append failure", T, a.error());
      return;
    }
    appended = *a;
  };
  bool settled_by_compaction = false;
  if (log_size == 0) {
    QM_TRY(appendSessionReplaceEvent(T, S, D.baseRevision, "snapshot", run.Ghex));
    appendTranscript();
  } else if (log_size > compactThreshold(run)) {
    QM_TRY(compactSessionEventLog(T, S, D.baseRevision, "compact", run.Ghex));
    QM_TRY(writeSessionMessages(T, S));
    settled_by_compaction = true;
  } else {
    const std::vector<provider::Message> tail(S.begin() + F, S.end());
    QM_TRY(appendSessionAppendEvent(T, F, tail, D.baseRevision, run.Ghex));
    appendTranscript();
  }
  SettledReadModel settled{true, -1};
  if (!settled_by_compaction) settled = settleDisplayReadModel(T, S, appended, F);
  QM_ASSIGN_OR_RETURN(int64_t revision, p.recordRevisionWithListing(D.baseRevision));
  p.writeEventIndex(revision);
  if (settled.settled) {
    if (settled.base_count < 0) run.prior = nullptr;
    p.refreshIndex(revision, settled.base_count);
  }
  return revision;
}

}  // namespace

Result<> Session::saveLocked(std::string_view session_path, sessionSaveKind kind, const std::source_location& origin) {
  saveRun run;
  run.path = std::string(text::TrimSpace(session_path));
  const std::string& T = run.path;
  QM_ASSIGN_OR_RETURN(std::function<void()> finish, requireWriteAuthorityForSave(this, T));
  struct Finally {
    std::function<void()>& f;
    ~Finally() {
      if (f) f();
    }
  } finally{finish};
  observeUnleasedSessionWrite(T, static_cast<int>(kind), OriginText(origin));
  QM_TRY(healEmptyCheckpointFromWAL(T));
  // The steps written since their last sync hold once the save does.
  QM_TRY(SyncSteps());
  if (kind == sessionSaveKind::snapshot && snapshotUpToDate(T)) return Ok();
  if (kind == sessionSaveKind::snapshot) {
    if (auto appended = saveAppendedFast(T)) return std::move(*appended);
  }

  saveSnapshot snap = snapshotForSave();
  run.S = std::move(snap.v.messages);
  run.V = snap.v.version;
  run.RV = snap.v.rewrite_version;
  run.seq = snap.nonappend_seq;
  run.prior = footprint();
  if (run.prior && run.prior->key != CanonicalSessionPath(T)) run.prior = nullptr;
  QM_TRY(digestSnapshot(run, snap.append_only_from));
  const std::vector<provider::Message>& S = run.S;

  QM_ASSIGN_OR_RETURN(sessionEventProbe probe, probeSessionEventLogWithLimits(T));
  if (probe.Newer) return Fail(newerSessionSchemaError(T, probe.Schema));
  const bool usable = probe.Usable;
  if (usable && probe.Size > 0) {
    if (auto r = repairSessionEventLogTail(T); !r) return Fail(Wrap(r.error(), "repair session event log"));
  }
  const bool rewrite = kind != sessionSaveKind::snapshot;
  QM_ASSIGN_OR_RETURN(snapshotWriteDecision D, checkSnapshotWrite(T, S, run.V, rewrite, run.G));
  // Loaded from a damaged log: the tail repair above made the stored log
  // read clean, but this session's files still need the repairing write.
  if (eventLogDamaged()) {
    D.logDamaged = true;
    D.unchanged = false;
    D.appendable = false;
    D.appendFrom = 0;
  }

  savePath path{run, T, S, usable, nullptr};
  Result<int64_t> revision = [&]() -> Result<int64_t> {
    if (D.unchanged && kind != sessionSaveKind::rewriteCompact) return saveContentInPlace(path, D);
    if (!D.appendable || !usable || kind == sessionSaveKind::rewriteCompact)
      return saveWhole(path, D, kind, probe.Size);
    return saveAppended(path, D);
  }();
  if (!revision) return Fail(revision.error());
  markSavePersisted(run, path.written_index, *revision);
  return Ok();
}

}  // namespace qm::store
