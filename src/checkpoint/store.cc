/*
 * Keeps a session's per-turn checkpoints in memory, mirrors each as a JSON file, and holds the
 * file bytes in a blob store. Loading fills the finished list from disk; Begin moves the running
 * checkpoint onto that list, opens the next one and then applies retention. Texts whose bytes a
 * blob holds are let go from finished checkpoints and read back on demand from the saved file or
 * the blob. One mutex guards the checkpoints, and methods ending in "Locked" expect the caller to
 * hold it. Without a folder nothing is written and there is no blob store.
 */
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "checkpoint/paths.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "log/log.h"
#include "platform/host.h"

namespace qm::checkpoint {

namespace fs = std::filesystem;

namespace {

// Checkpoint files hold pre-image texts inline, each up to the capture cap.
constexpr int64_t kMaxCheckpointFile = int64_t{1} << 30;
// A larger buffer goes back to the system after its write.
constexpr size_t kKeptEncodeBuffer = size_t{8} << 20;

// Load looks for this reason among the saved gaps before adding one, so changing the text would
// give a checkpoint already marked a second gap.
constexpr std::string_view kLegacyReason = "legacy_unverified";
constexpr std::string_view kLegacyDetail = "v1 checkpoint cannot verify later manual edits";
constexpr std::string_view kExpiredReason = "expired_file_payload";
constexpr std::string_view kExpiredDetail = "file recovery payload expired";


// "turn-%d.json" exactly.
std::optional<int64_t> turnOfName(std::string_view name) {
  if (!name.starts_with("turn-") || !name.ends_with(".json")) return std::nullopt;
  // Prefix and suffix take five characters each and cannot overlap, so size - 10 never wraps:
  // "turn-12.json" has 12 characters and leaves "12", while "turn-.json" leaves nothing and is
  // refused below.
  std::string_view digits = name.substr(5, name.size() - 10);
  bool negative = false;
  if (digits.starts_with("-")) {
    negative = true;
    digits.remove_prefix(1);
  }
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop needs no overflow
  // check.
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

// Drops texts and blob references but keeps paths, modes and digests, so an expired checkpoint can
// still be listed. With the references cleared, the next prune no longer keeps those blobs for it.
void dropPayload(Checkpoint& c) {
  c.ExpiredFilePayload = true;
  for (auto& f : c.Files) {
    f.PayloadExpired = true;
    f.Content.reset();
    f.BlobRef.clear();
  }
}

// A deleted file has no digest after the change, yet AfterExisted is then set to false. That is
// why the test is whether it has a value, not whether it is true.
bool hasAfterImage(const FileSnap& s) { return !s.AfterSHA256.empty() || s.AfterExisted.has_value(); }

}  // namespace

// Such an entry has its text in memory and its bytes in a blob, and the running checkpoint's file
// is written without the text. Begin uses this test to decide whether a closing checkpoint must be
// written once more.
bool internal::waitingText(const FileSnap& f) {
  return f.Content && !f.BlobRef.empty() && !f.SHA256.empty() && !f.PayloadExpired && f.CaptureSource != kGapSource &&
         !hasAfterImage(f);
}

StoreOptions::StoreOptions() : Style(platform::HostPathStyle()) {}

TurnStore::TurnStore(std::string folder, std::string workspace_root, StoreOptions options, Clock& clock)
    : folder_(std::move(folder)), root_(std::move(workspace_root)), opts_(options), clock_(clock) {
  if (!folder_.empty()) blobs_.emplace((fs::path(folder_) / "blobs").string());
  load();
}

TurnStorePtr New(std::string folder, std::string workspace_root, StoreOptions options, Clock& clock) {
  auto s = std::make_shared<TurnStore>(std::move(folder), std::move(workspace_root), options, clock);
  for (const auto& line : s->RecoverTransactions())
    log::Info("checkpoint: transaction recovery", {{"result", line}});
  return s;
}

void TurnStore::load() {
  if (folder_.empty()) return;
  std::set<int64_t> loaded;
  // The main folder is read before "expired", and the first copy of a turn that decodes wins. If
  // expiry was cut off after writing the reduced copy but before removing the full one, the full
  // one is therefore used.
  for (const bool expired : {false, true}) {
    const fs::path dir = expired ? fs::path(folder_) / "expired" : fs::path(folder_);
    std::error_code ec;
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code tec;
      if (e.is_directory(tec)) continue;
      entries.push_back(e.path());
    }
    std::sort(entries.begin(), entries.end());
    for (const auto& p : entries) {
      auto n = turnOfName(p.filename().string());
      if (!n || loaded.contains(*n)) continue;
      auto raw = fileutil::osfile::ReadFileLimited(p, kMaxCheckpointFile);
      if (!raw) continue;
      namespace enc = fileutil::encoding;
      auto c = DecodeCheckpoint(enc::Decode(*raw, enc::Detect(*raw)));
      if (!c) continue;  // left where it is
      // The folder decides, not the file's own flag: checkpointPath picks the location from
      // ExpiredFilePayload, so the two must agree.
      if (expired) dropPayload(*c);
      if (c->SchemaVersion < 2) {
        c->SchemaVersion = 1;
        c->Legacy = true;
        c->Coverage = "legacy";
        const bool marked = std::any_of(c->CoverageGaps.begin(), c->CoverageGaps.end(),
                                        [](const CoverageGap& g) { return g.Reason == kLegacyReason; });
        if (!marked) c->CoverageGaps.push_back({std::string(kLegacyReason), std::string(kLegacyDetail), "", ""});
      }
      loaded.insert(*n);
      internal::dropTexts(*c);
      done_.push_back(std::move(*c));
    }
  }
  // Entries were sorted as path text, where "turn-10.json" comes before "turn-2.json"; retention
  // and lookups need the order of the numbers.
  std::stable_sort(done_.begin(), done_.end(), [](const Checkpoint& a, const Checkpoint& b) { return a.Turn < b.Turn; });
}

// The pointers lead into done_ and cur_, so they hold only until either is changed. On equal turns
// the stable sort leaves the running checkpoint after the finished ones.
std::vector<Checkpoint*> TurnStore::allLocked() {
  std::vector<Checkpoint*> out;
  for (auto& c : done_) out.push_back(&c);
  if (cur_) out.push_back(&*cur_);
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint* a, const Checkpoint* b) { return a->Turn < b->Turn; });
  return out;
}

std::vector<const Checkpoint*> TurnStore::allLocked() const {
  std::vector<const Checkpoint*> out;
  for (const auto& c : done_) out.push_back(&c);
  if (cur_) out.push_back(&*cur_);
  std::stable_sort(out.begin(), out.end(), [](const Checkpoint* a, const Checkpoint* b) { return a->Turn < b->Turn; });
  return out;
}

// The flag alone chooses the place: turn 7 is "turn-7.json", or "expired/turn-7.json" once
// expired. Setting the flag without moving the file would leave the old one behind.
std::string TurnStore::checkpointPath(const Checkpoint& c) const {
  const std::string name = "turn-" + std::to_string(c.Turn) + ".json";
  return (c.ExpiredFilePayload ? fs::path(folder_) / "expired" / name : fs::path(folder_) / name).string();
}

namespace {

// An entry whose text went: its bytes are in the blob store, not expired.
bool textLetGo(const FileSnap& f) { return !f.Content && !f.BlobRef.empty() && !f.SHA256.empty() && !f.PayloadExpired; }

}  // namespace

// Frees memory only where the text can be had again. An entry without a blob keeps its text, since
// this may be the sole copy, and the digest must be there because a null text without one means
// the file did not exist.
void internal::dropTexts(Checkpoint& c) {
  if (c.Legacy || c.ExpiredFilePayload) return;
  for (auto& f : c.Files) {
    if (f.Content && !f.BlobRef.empty() && !f.SHA256.empty() && !f.PayloadExpired) f.Content.reset();
  }
}

// Returns a full copy and leaves c as it is. Each missing text comes from the saved file first,
// then from the blob; if neither has it, the entry stays without content.
Checkpoint internal::withTexts(const Checkpoint& c, const std::string& path, const BlobStore* blobs) {
  Checkpoint full = c;
  if (c.Legacy || c.ExpiredFilePayload || std::none_of(c.Files.begin(), c.Files.end(), textLetGo)) return full;
  namespace enc = fileutil::encoding;
  std::optional<Checkpoint> saved;
  if (auto raw = fileutil::osfile::ReadFileLimited(path, kMaxCheckpointFile)) {
    if (auto d = DecodeCheckpoint(enc::Decode(*raw, enc::Detect(*raw)))) saved = std::move(*d);
  }
  for (size_t i = 0; i < full.Files.size(); ++i) {
    FileSnap& f = full.Files[i];
    if (!textLetGo(f)) continue;
    // Entries are matched by position, and the path is checked as well, so a saved file with fewer
    // or different entries cannot lend its text to the wrong one.
    if (saved && i < saved->Files.size() && saved->Files[i].Path == f.Path && saved->Files[i].Content) {
      f.Content = saved->Files[i].Content;
    } else if (blobs) {
      // The file is gone, was never written whole, or was last written
      // while the entry waited for its after-image: the bytes say it.
      if (auto data = blobs->Get(f.BlobRef)) {
        const auto kind = f.Encoding ? static_cast<enc::Kind>(*f.Encoding) : enc::Detect(*data);
        f.Content = enc::Decode(*data, kind);
      }
    }
  }
  return full;
}

Error TurnStore::persistLocked(const Checkpoint& c) {
  if (folder_.empty()) return Error();
  // One buffer for every write: the running checkpoint is rewritten at each
  // capture with its pre-image texts inline, except those still waiting for
  // their after-image, whose bytes their blobs already hold durably.
  internal::encodeCheckpoint(encoded_, c, cur_ && &c == &*cur_);
  // 0600 in 0700 folders: a checkpoint copies prompts and files such as ".env".
  auto w = fileutil::AtomicWriteFileStrict(checkpointPath(c), encoded_.Pieces(), 0600);
  // The buffers may be released only after the write, because the pieces are views into them.
  // Swapping with an empty string gives the memory back, which clear() need not do.
  if (encoded_.own.capacity() > kKeptEncodeBuffer) std::string().swap(encoded_.own);
  encoded_.splices.clear();
  return w ? Error() : w.error();
}

void TurnStore::persistBestEffortLocked(const Checkpoint& c) {
  if (Error e = persistLocked(c)) log::Warn("checkpoint: persist failed", {{"turn", c.Turn}, {"err", e}});
}

void TurnStore::SetSessionID(std::string_view id) {
  std::lock_guard lock(mu_);
  sessionID_ = std::string(id);
}

// One above the highest turn, or 0 when there is none. The flag matters for negative turns: a lone
// turn -3 gives -2, where starting the maximum at 0 would give 1.
int64_t TurnStore::NextTurn() const {
  std::lock_guard lock(mu_);
  bool any = false;
  int64_t high = 0;
  for (const auto* c : allLocked()) {
    high = any ? std::max(high, c->Turn) : c->Turn;
    any = true;
  }
  return any ? high + 1 : 0;
}

std::map<int64_t, int64_t> TurnStore::Bounds() const {
  std::lock_guard lock(mu_);
  std::map<int64_t, int64_t> out;
  for (const auto& c : done_) out[c.Turn] = c.MsgIndex;
  // Assigned last, so the running checkpoint's index wins if a finished one has the same turn.
  if (cur_) out[cur_->Turn] = cur_->MsgIndex;
  return out;
}

void TurnStore::Begin(int64_t turn, std::string_view prompt, int64_t msg_index) {
  std::lock_guard lock(mu_);
  if (cur_) {
    cur_->Coverage = coverageOf(*cur_);
    Checkpoint closing = std::move(*cur_);
    // cur_ has to be empty before the write below; the closing checkpoint is then no longer taken
    // for the running one, and its waiting texts are written out.
    cur_.reset();
    // A pre-image no after-image followed goes into the file with its text now.
    if (std::any_of(closing.Files.begin(), closing.Files.end(), internal::waitingText)) {
      persistBestEffortLocked(closing);
    }
    done_.push_back(std::move(closing));
    if (blobs_) internal::dropTexts(done_.back());
  }
  Checkpoint c;
  c.SchemaVersion = 2;
  c.Turn = turn;
  c.Time = now();
  c.Prompt = std::string(prompt);
  c.MsgIndex = msg_index;
  c.SessionID = sessionID_;
  c.Coverage = "none";
  cur_ = std::move(c);
  // Both belong to the turn that ended: the next one captures its pre-images afresh, and an
  // earlier rewind is no longer held here for undo.
  seen_.clear();
  last_.reset();
  persistBestEffortLocked(*cur_);
  // Settled manifests go before retention runs, since the blobs they refer to would otherwise
  // count as held and survive the prune.
  dropSettledManifestsLocked();
  gcLocked();
}

std::vector<Meta> TurnStore::List() const {
  std::lock_guard lock(mu_);
  std::vector<Meta> out;
  for (const auto* c : allLocked()) {
    Meta m;
    m.Turn = c->Turn;
    m.Time = c->Time;
    m.Prompt = c->Prompt;
    m.MsgIndex = c->MsgIndex;
    for (const auto& f : c->Files) m.Paths.push_back(f.Path);
    m.Coverage = c->Coverage;
    m.CoverageGaps = c->CoverageGaps;
    m.ExpiredFilePayload = c->ExpiredFilePayload;
    m.ActiveWriters = c->ActiveWriters;
    m.Legacy = c->Legacy || c->Coverage == "legacy";
    // The order sets which reason is shown: legacy comes before expired. Coverage "none" gives
    // neither a reason nor the right to undo files.
    if (m.Legacy) {
      m.DisabledReason = "legacy checkpoint cannot verify later manual edits";
    } else if (c->ExpiredFilePayload) {
      m.DisabledReason = std::string(kExpiredDetail);
    } else if (c->Coverage != "none") {
      m.CanUndoFiles = !c->Files.empty();
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<Checkpoint> TurnStore::Checkpoints() const {
  std::lock_guard lock(mu_);
  std::vector<Checkpoint> out;
  for (const auto* c : allLocked())
    out.push_back(internal::withTexts(*c, checkpointPath(*c), blobs_ ? &*blobs_ : nullptr));
  return out;
}

// Paths are compared in resolved form, so different spellings of one file match. If turns 2 and 5
// both changed it, the state is the one before turn 2, while Owned is judged by the entry of turn
// 5.
std::pair<FileState, bool> TurnStore::FileStateOf(std::string_view path) const {
  auto abs = safePath(root_, path);
  if (!abs) return {FileState{}, false};
  std::lock_guard lock(mu_);
  const FileSnap* first = nullptr;
  const FileSnap* lastMatch = nullptr;
  for (const auto* c : allLocked()) {
    for (const auto& f : c->Files) {
      auto fabs = safePath(root_, f.Path);
      if (!fabs || *fabs != *abs) continue;
      if (!first) first = &f;
      lastMatch = &f;
    }
  }
  // Nothing to put back: expired, or a pre-image that could not be captured.
  if (!first || first->PayloadExpired || first->CaptureSource == kGapSource) return {FileState{}, false};
  FileState s;
  s.Encoding = first->Encoding;
  s.Mode = first->Mode;
  s.SHA256 = first->SHA256;
  s.BlobRef = first->BlobRef;
  s.Owned = hasAfterImage(*lastMatch);
  // Content can stay null with a true result: without a digest the file did not exist, with one
  // its bytes could not be read back.
  if (first->Content) {
    s.Content = first->Content;
  } else if (!first->BlobRef.empty() && blobs_) {
    if (auto data = blobs_->Get(first->BlobRef)) {
      namespace enc = fileutil::encoding;
      const auto kind = enc::Detect(*data);
      s.Content = enc::Decode(*data, kind);
      s.Encoding = static_cast<int>(kind);
    }
  }
  return {std::move(s), true};
}

// Files go first and memory follows only when all are gone. After an error the list is unchanged,
// and the call can be repeated because a missing file is no failure. Blobs are not removed here;
// they wait for a later prune.
Error TurnStore::TruncateFrom(int64_t turn) {
  std::lock_guard lock(mu_);
  std::vector<int64_t> turns;
  for (const auto* c : allLocked())
    if (c->Turn >= turn) turns.push_back(c->Turn);
  if (!folder_.empty()) {
    for (int64_t t : turns) {
      const std::string name = "turn-" + std::to_string(t) + ".json";
      // Both places are tried, since an interrupted expiry can leave a turn in each, and a
      // leftover would come back at the next load.
      for (const fs::path& p : {fs::path(folder_) / name, fs::path(folder_) / "expired" / name}) {
        std::error_code ec;
        fs::remove(p, ec);
        if (ec && ec != std::errc::no_such_file_or_directory) {
          return Errorf("remove checkpoint turn {}: {}", t, ec.message());
        }
      }
    }
  }
  std::erase_if(done_, [&](const Checkpoint& c) { return c.Turn >= turn; });
  if (cur_ && cur_->Turn >= turn) {
    cur_.reset();
    seen_.clear();
  }
  return Error();
}

void TurnStore::SetActiveWriters(std::vector<ActiveWriter> writers) {
  std::lock_guard lock(mu_);
  activeWriters_ = std::move(writers);
  if (cur_) {
    cur_->ActiveWriters = activeWriters_;
    cur_->Coverage = coverageOf(*cur_);
    persistBestEffortLocked(*cur_);
  }
}

std::vector<ActiveWriter> TurnStore::ActiveWriters() const {
  std::lock_guard lock(mu_);
  return activeWriters_;
}

void TurnStore::RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                          std::string_view path) {
  std::lock_guard lock(mu_);
  if (!cur_) return;
  CoverageGap g{std::string(reason), std::string(detail), std::string(tool), std::string(path)};
  auto& gaps = cur_->CoverageGaps;
  // An equal gap is kept once and causes no further write, so a tool that repeats the same failure
  // does not make the checkpoint grow.
  if (std::find(gaps.begin(), gaps.end(), g) != gaps.end()) return;
  gaps.push_back(std::move(g));
  cur_->Coverage = coverageOf(*cur_);
  persistBestEffortLocked(*cur_);
}

// ---- retention ----

void TurnStore::gcLocked() {
  if (!blobs_) return;
  std::vector<Checkpoint*> candidates;
  for (auto* c : allLocked())
    if (!c->Files.empty()) candidates.push_back(c);
  if (candidates.size() > static_cast<size_t>(opts_.RetainN)) {
    // Candidates run from the oldest turn, so 103 of them with a limit of 100 expire the first
    // three. Expired ones keep their file entries and still count, but expiring them again does
    // nothing.
    const size_t over = candidates.size() - static_cast<size_t>(std::max(0, opts_.RetainN));
    bool expiredAny = false;
    for (size_t i = 0; i < over; ++i) {
      if (Error e = expirePayloadLocked(*candidates[i])) {
        log::Warn("checkpoint: expire payload failed", {{"turn", candidates[i]->Turn}, {"err", e}});
        continue;
      }
      expiredAny = true;
    }
    if (expiredAny) pruneBlobsLocked();
  }
  auto [total, err] = blobs_->Size();
  if (err || total <= opts_.BlobQuota) return;
  // Nothing expires on the running total alone: another writer of the
  // folder would have made it drift.
  std::tie(total, err) = blobs_->Measure();
  if (err || total <= opts_.BlobQuota) return;
  // Blobs that transaction manifests hold stay whatever expires: once what
  // is left above the quota is theirs alone, expiring more frees nothing.
  int64_t held = 0;
  for (const auto& ref : manifestBlobRefsLocked()) {
    std::error_code ec;
    const auto size = fs::file_size(blobs_->path(ref), ec);
    if (!ec) held += static_cast<int64_t>(size);
  }
  for (auto* c : candidates) {
    // With a quota of 1 GiB, a total of 1.5 GiB and 0.6 GiB held by manifests, the other 0.9 GiB
    // already fits, so the loop stops although the total is above the quota.
    if (total <= opts_.BlobQuota || total - held <= opts_.BlobQuota) break;
    if (c->ExpiredFilePayload) continue;
    if (Error e = expirePayloadLocked(*c)) {
      log::Warn("checkpoint: expire payload failed", {{"turn", c->Turn}, {"err", e}});
      continue;
    }
    // Pruning after each checkpoint makes the next total show what it freed, so no more recovery
    // data is given up than the quota demands.
    pruneBlobsLocked();
    std::tie(total, err) = blobs_->Size();
    if (err) break;
  }
}

// The reduced copy is written before the full file is removed, and c changes only after both
// succeed. A crash in between leaves two files, of which load takes the full one.
Error TurnStore::expirePayloadLocked(Checkpoint& c) {
  if (c.ExpiredFilePayload) return Error();
  Checkpoint copy = c;
  dropPayload(copy);
  copy.Coverage = "partial";
  copy.CoverageGaps.push_back({std::string(kExpiredReason), std::string(kExpiredDetail), "", ""});
  if (Error e = persistLocked(copy)) return e;
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove(checkpointPath(c), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      std::error_code rec;
      // The full file is still there, so the reduced copy is withdrawn and c goes on with its
      // payload intact.
      fs::remove(checkpointPath(copy), rec);
      return Errorf("remove checkpoint turn {}: {}", c.Turn, ec.message());
    }
  }
  c = std::move(copy);
  return Error();
}

void TurnStore::pruneBlobsLocked() {
  if (!blobs_) return;
  // This set must name every blob still needed by checkpoints or manifests. Any new place that
  // stores a blob reference has to be added here, or its bytes are lost at the next prune.
  std::set<std::string> keep;
  auto add = [&](const std::string& ref) {
    if (validBlobRef(ref)) keep.insert(ref);
  };
  for (const auto* c : allLocked())
    for (const auto& f : c->Files) add(f.BlobRef);
  keep.merge(manifestBlobRefsLocked());
  if (auto r = blobs_->Prune(keep); !r) log::Warn("checkpoint: prune blobs", {{"err", r.error()}});
}

// The caller should record the returned reference before releasing the lock, or a prune could take
// the blob again. An empty result after a failed write means no blob holds the bytes.
std::string TurnStore::keepBlobLocked(std::string ref, std::string_view data) {
  // Put verified or wrote it moments ago: only a prune since can have taken it.
  if (ref.empty() || !blobs_ || blobs_->Exists(ref)) return ref;
  auto again = blobs_->Put(data);
  return again ? *again : std::string();
}

}  // namespace qm::checkpoint
