// Capture of file states for the running checkpoint: the pre-image before a
// path is first changed in a turn, the after-image after each change, and a
// coverage gap for whatever cannot be captured. Files are examined and read
// without the store's lock; only the bookkeeping happens under it.
#include <algorithm>

#include "checkpoint/paths.h"
#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"
#include "hash/hash.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"

namespace qm::checkpoint {

namespace {

namespace enc = fileutil::encoding;

constexpr size_t kReadChunk = size_t{1} << 20;

std::function<void()>& beforeCaptureLock() {
  static std::function<void()> hook;
  return hook;
}

CoverageGap gapFor(std::string_view reason, std::string detail, std::string_view p) {
  return {std::string(reason), std::move(detail), "", std::string(p)};
}

// The bytes of a file opened below the root, at most cap of them held: past
// it only the digest is taken, streamed.
struct diskRead {
  bool ok = false;
  bool oversized = false;
  int64_t size = 0;
  std::string_view bytes;  // in the caller's buffer
  std::string sha256;      // of an oversized file only: the caller digests bytes
};

// The first read takes the whole file of the size examined before, and
// sees its end: one buffer, no copy, for the common case.
size_t firstRead(int64_t expected, int64_t cap) {
  if (expected < 0 || expected >= cap) return kReadChunk;
  return static_cast<size_t>(expected) + 1;
}

// A buffer of this thread's captures, reused so that reading a large file
// does not fault in fresh pages each time; a very large one is given back.
struct scratchBuffer {
  std::string& buf;
  explicit scratchBuffer(std::string& b) : buf(b) { buf.clear(); }
  ~scratchBuffer() {
    if (buf.capacity() > (size_t{4} << 20)) std::string().swap(buf);
  }
};

std::string& threadScratch(int which) {
  thread_local std::string bufs[2];
  return bufs[which];
}

diskRead readBounded(std::string_view root, std::string_view p, int64_t cap, int64_t expected, std::string& buf) {
  diskRead out;
  auto f = secureOpenWorkspaceFile(root, p);
  if (!f) return out;
  hash::Sha256Hasher h;
  std::string chunk;
  for (size_t want = firstRead(expected, cap);; want = kReadChunk) {
    std::string& into = buf.empty() && !out.oversized ? buf : chunk;
    if (auto r = (*f)->ReadUpToInto(into, want); !r) return diskRead{};
    if (into.empty()) break;
    const bool end = into.size() < want;  // ReadUpTo stops short only at the end
    out.size += static_cast<int64_t>(into.size());
    if (out.oversized) {
      h.Update(into);
    } else if (out.size > cap) {
      // From here on the digest is streamed and nothing is held.
      out.oversized = true;
      h.Update(buf);
      if (&into != &buf) h.Update(chunk);
      buf.clear();
    } else if (&into != &buf) {
      buf += chunk;
    }
    if (end) break;
  }
  out.ok = true;
  if (out.oversized) out.sha256 = h.SumHex();
  out.bytes = buf;
  return out;
}

}  // namespace

namespace {

enum class reading { kNone, kContent, kDigest };

// CapturePath, or with kDigest the same checks and gaps with only the
// digest of the bytes taken, streamed: what an after-image needs. With
// bytes, a file read whole in one piece of at most kKeptImage bytes is
// handed over in it.
constexpr int64_t kKeptImage = int64_t{4} << 20;

// With kDigest and digest_whole, a file read whole in its first piece is
// digested by digest_whole.
CapturedPath capturePath(std::string_view p, int64_t limit, reading read, std::string_view root,
                         std::string* bytes = nullptr,
                         const std::function<std::string(std::string_view)>& digest_whole = {}) {
  CapturedPath out;
  const auto style = platform::HostPathStyle();
  if (!path::IsAbs(p, style) && root.empty()) {
    out.err = Error::New("relative path without workspace root");
    return out;
  }
  const std::string abs =
      path::IsAbs(p, style) ? path::Clean(p, style) : path::Join({root, p}, style);
  if (!root.empty()) {
    if (auto ok = safePath(root, abs); !ok) {
      out.gap = gapFor(Is(ok.error(), kSymlinkInPath) ? "symlink" : "outside_workspace", ok.error().Message(), p);
      out.err = ok.error();
      return out;
    }
  }
  auto f = secureOpenWorkspaceFile(root, abs);
  if (!f) {
    if (fileutil::osfile::IsNotExist(f.error())) {
      out.fp.AbsPath = abs;
      return out;
    }
    out.gap = gapFor("unreadable", f.error().Message(), p);
    out.err = f.error();
    return out;
  }
  auto info = (*f)->Stat();
  if (!info) {
    out.gap = gapFor("unreadable", info.error().Message(), p);
    out.err = info.error();
    return out;
  }
  out.fp.AbsPath = abs;
  out.fp.Existed = true;
  out.fp.IsDir = info->isDir;
  out.fp.Mode = info->mode & 0777;
  out.fp.Size = info->size;
  if (info->isDir) {
    out.gap = gapFor("capture_failed", "path is a directory", p);
    out.err = Error::New("path is a directory: " + abs);
    return out;
  }
  if (read == reading::kNone) return out;
  if (limit < 1) limit = kCaptureCap;
  if (info->size > limit) {
    out.gap = gapFor("oversized", text::Sprintf("size %d exceeds limit %d", info->size, limit), p);
    out.err = Error::New("file too large: " + abs);
    return out;
  }
  if (read == reading::kDigest) {
    hash::Sha256Hasher h;
    int64_t total = 0;
    scratchBuffer scratch(threadScratch(1));
    std::string* chunk = &scratch.buf;
    for (size_t want = firstRead(info->size, limit);; want = kReadChunk) {
      const size_t ask = std::min(want, static_cast<size_t>(limit - total) + 1);
      if (auto r = (*f)->ReadUpToInto(*chunk, ask); !r) {
        out.gap = gapFor("unreadable", r.error().Message(), p);
        out.err = r.error();
        return out;
      }
      if (chunk->empty()) break;
      const bool end = chunk->size() < ask;
      total += static_cast<int64_t>(chunk->size());
      if (total > limit) {
        out.gap = gapFor("oversized", text::Sprintf("size exceeds limit %d", limit), p);
        out.err = Error::New("file too large: " + abs);
        return out;
      }
      if (end && digest_whole && total == static_cast<int64_t>(chunk->size())) {
        out.fp.SHA256 = digest_whole(*chunk);
        break;
      }
      h.Update(*chunk);
      if (end) break;
    }
    if (out.fp.SHA256.empty()) out.fp.SHA256 = h.SumHex();
    if (bytes && total == static_cast<int64_t>(chunk->size()) && total <= kKeptImage) bytes->swap(*chunk);
    return out;
  }
  // At most limit + 1 bytes, without reserving them all up front: the
  // reported size is the first guess, a file that grew is read on in chunks.
  Result<std::string> data = std::string();
  for (size_t want = static_cast<size_t>(std::min(info->size, limit)) + 1;;) {
    auto chunk = (*f)->ReadUpTo(want);
    if (!chunk) {
      data = Fail(chunk.error());
      break;
    }
    *data += *chunk;
    if (chunk->size() < want || static_cast<int64_t>(data->size()) > limit) break;
    want = std::min(kReadChunk, static_cast<size_t>(limit) + 1 - data->size());
  }
  if (!data) {
    out.gap = gapFor("unreadable", data.error().Message(), p);
    out.err = data.error();
    return out;
  }
  if (static_cast<int64_t>(data->size()) > limit) {
    out.gap = gapFor("oversized", text::Sprintf("size exceeds limit %d", limit), p);
    out.err = Error::New("file too large: " + abs);
    return out;
  }
  out.fp.SHA256 = hash::Sha256Hex(*data);
  out.fp.EncodingKind = static_cast<int>(enc::Detect(*data));
  out.fp.Content = std::move(*data);
  return out;
}

}  // namespace

CapturedPath CapturePath(std::string_view p, int64_t limit, bool read_content, std::string_view root) {
  return capturePath(p, limit, read_content ? reading::kContent : reading::kNone, root);
}

std::pair<Fingerprint, Error> FingerprintPath(std::string_view root, std::string_view p) {
  CapturedPath c = CapturePath(p, 0, true, root);
  if (c.gap) return {std::move(c.fp), Errorf("{}: {}", c.gap->Reason, c.gap->Detail)};
  return {std::move(c.fp), c.err};
}

std::string TurnStore::key(std::string_view path) const { return NormalizeRelPath(root_, path, opts_.Style); }

std::optional<int> TurnStore::detectEncoding(std::string_view path) const {
  auto abs = safePath(root_, path);
  if (!abs) return std::nullopt;
  auto data = secureReadFile(root_, *abs);
  if (!data) return std::nullopt;
  return static_cast<int>(enc::Detect(*data));
}

namespace {

constexpr size_t kRecentImages = 8;
constexpr size_t kRecentImageBytes = size_t{16} << 20;

}  // namespace

std::optional<std::string> internal::RecentImages::DigestOf(std::string_view key, std::string_view bytes) const {
  for (const auto& e : entries_) {
    if (e.key == key) {
      if (e.bytes.size() == bytes.size() && e.bytes == bytes) return e.sha256;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string internal::MarkedDigest::Finish(std::string_view bytes) {
  for (; done + kBlock <= bytes.size(); done += kBlock) {
    from.Update(bytes.substr(done, kBlock));
    marks.push_back(from.Clone());
  }
  from.Update(bytes.substr(done));
  done = bytes.size();
  return from.SumHex();
}

void internal::RecentImages::ResumeFrom(std::string_view key, std::string_view bytes, MarkedDigest& d) const {
  d = MarkedDigest();
  constexpr size_t kBlock = MarkedDigest::kBlock;
  for (const auto& e : entries_) {
    if (e.key != key) continue;
    const std::string_view kept = e.bytes;
    size_t same = 0;
    while (same < e.marks.size() && (same + 1) * kBlock <= bytes.size() &&
           kept.substr(same * kBlock, kBlock) == bytes.substr(same * kBlock, kBlock)) {
      ++same;
    }
    if (same == 0) return;
    for (size_t i = 0; i < same; ++i) d.marks.push_back(e.marks[i].Clone());
    d.from = e.marks[same - 1].Clone();
    d.done = same * kBlock;
    return;
  }
}

void internal::RecentImages::Keep(std::string_view key, std::string& bytes, std::string sha256,
                                  std::vector<hash::Sha256Hasher> marks) {
  // Marks are only of the bytes they were taken from.
  if (marks.size() > bytes.size() / MarkedDigest::kBlock) marks.clear();
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const entry& e) { return e.key == key; });
  if (it != entries_.end()) {
    bytes_ -= it->bytes.size();
    entry e = std::move(*it);
    entries_.erase(it);
    e.bytes.swap(bytes);
    e.sha256 = std::move(sha256);
    e.marks = std::move(marks);
    bytes_ += e.bytes.size();
    entries_.push_back(std::move(e));
  } else {
    entries_.push_back({std::string(key), std::string(), std::move(sha256), std::move(marks)});
    entries_.back().bytes.swap(bytes);
    bytes_ += entries_.back().bytes.size();
  }
  while (entries_.size() > kRecentImages || (bytes_ > kRecentImageBytes && entries_.size() > 1)) {
    bytes_ -= entries_.front().bytes.size();
    if (bytes.capacity() < entries_.front().bytes.capacity()) bytes.swap(entries_.front().bytes);
    entries_.erase(entries_.begin());
  }
  bytes.clear();
}

void TurnStore::CaptureBefore(std::string_view path, const CaptureBeforeOpts& o) {
  if (path.empty()) return;
  const std::string k = key(path);
  const std::string source = o.Source.empty() ? "before_mutation" : o.Source;
  CapturedPath c = CapturePath(path, kCaptureCap, true, root_);
  if (c.gap) RecordGap(c.gap->Reason, c.gap->Detail, c.gap->Tool, c.gap->Path);
  std::lock_guard lock(mu_);
  if (!cur_ || seen_.contains(k)) return;
  seen_.insert(k);
  FileSnap s;
  s.Path = std::string(path);
  s.CaptureSource = source;
  if (c.gap || c.err) {
    // The file may well exist: the snapshot claims neither an empty file
    // nor a missing one, so nothing is restored or removed from it.
    s.CaptureSource = std::string(kGapSource);
    s.Mode = c.fp.Mode;
  } else if (c.fp.Existed) {
    s.Mode = c.fp.Mode;
    s.SHA256 = c.fp.SHA256;
    if (blobs_ && !c.fp.Content.empty()) {
      if (auto ref = blobs_->PutDigested(c.fp.Content, c.fp.SHA256)) s.BlobRef = *ref;
    }
    const auto kind = enc::Detect(c.fp.Content);
    s.Encoding = static_cast<int>(kind);
    s.Content = enc::Decode(c.fp.Content, kind);
    if (s.SHA256.empty()) s.SHA256 = hash::Sha256Hex(c.fp.Content);
  }
  cur_->Files.push_back(std::move(s));
  cur_->Coverage = coverageOf(*cur_);
  persistBestEffortLocked(*cur_);
}

void TurnStore::CaptureBeforeFromChange(const CaptureBeforeOpts& o, const diff::Change& change) {
  if (change.Path.empty()) return;
  const std::string k = key(change.Path);
  bool captured;
  {
    std::lock_guard lock(mu_);
    captured = !cur_ || seen_.contains(k);
  }
  if (captured) {
    // Nothing read would be kept: only the path's gaps are recorded.
    if (change.Kind != "create") {
      CapturedPath c = CapturePath(change.Path, kCaptureCap, false, root_);
      if (c.gap) RecordGap(c.gap->Reason, c.gap->Detail, c.gap->Tool, c.gap->Path);
    }
    return;
  }
  FileSnap s;
  s.Path = change.Path;
  s.CaptureSource = o.Source.empty() ? "previewer" : o.Source;
  scratchBuffer scratch(threadScratch(0));
  std::string_view diskBytes;
  std::string diskRef;
  internal::MarkedDigest digest;
  bool keepImage = false;  // the bytes read were hashed here: the after-image resumes from them
  if (change.Kind != "create") {
    s.Content = change.OldText;
    CapturedPath c = CapturePath(change.Path, kCaptureCap, false, root_);
    if (c.gap) RecordGap(c.gap->Reason, c.gap->Detail, c.gap->Tool, c.gap->Path);
    s.Mode = c.err ? 0 : c.fp.Mode;
    // A path the capture refused (a link out, a file outside the workspace, an
    // unreadable one) keeps nothing: the previewer's old text came through
    // that path, and a restorable "before" would hold the outside file's bytes.
    const bool refused = c.err && c.gap && c.gap->Reason != "oversized";
    if (refused) {
      s.Content.reset();
      s.CaptureSource = std::string(kGapSource);
    }
    diskRead d;
    if (auto abs = safePath(root_, change.Path); !refused && abs && c.fp.Existed && !c.fp.IsDir) {
      d = readBounded(root_, *abs, kCaptureCap, c.fp.Size, scratch.buf);
    }
    if (d.ok && d.oversized) {
      // Nothing past the cap is held: the digest was streamed, no payload is kept.
      RecordGap("oversized", text::Sprintf("size %d exceeds limit %d", d.size, kCaptureCap), "", change.Path);
      s.Content.reset();
      s.SHA256 = d.sha256;
      s.CaptureSource = std::string(kGapSource);
    } else if (d.ok) {
      {
        std::lock_guard lock(mu_);
        if (auto known = images_.DigestOf(k, d.bytes)) {
          d.sha256 = std::move(*known);
        } else {
          images_.ResumeFrom(k, d.bytes, digest);
        }
      }
      if (d.sha256.empty()) {
        d.sha256 = digest.Finish(d.bytes);
        keepImage = d.bytes.size() <= static_cast<size_t>(kKeptImage);
      }
      s.SHA256 = d.sha256;
      s.Encoding = static_cast<int>(enc::Detect(d.bytes));
      if (blobs_) {
        if (auto ref = blobs_->PutDigested(d.bytes, d.sha256)) diskRef = *ref;
      }
      diskBytes = d.bytes;
    } else if (!refused) {
      s.SHA256 = hash::Sha256Hex(change.OldText);
      s.Encoding = detectEncoding(change.Path);
    }
  }
  if (auto& hook = beforeCaptureLock()) hook();
  std::lock_guard lock(mu_);
  if (!cur_ || seen_.contains(k)) return;
  seen_.insert(k);
  s.BlobRef = keepBlobLocked(std::move(diskRef), diskBytes);
  if (blobs_ && s.Content && s.BlobRef.empty() && s.CaptureSource != kGapSource) {
    if (auto ref = blobs_->Put(*s.Content)) s.BlobRef = *ref;
  }
  if (keepImage) images_.Keep(k, scratch.buf, s.SHA256, std::move(digest.marks));
  cur_->Files.push_back(std::move(s));
  cur_->Coverage = coverageOf(*cur_);
  persistBestEffortLocked(*cur_);
}

void TurnStore::Snapshot(const diff::Change& change) {
  CaptureBeforeOpts o;
  o.Source = "previewer";
  CaptureBeforeFromChange(o, change);
}

void TurnStore::CaptureAfter(std::string_view path, const CaptureAfterOpts& o) {
  if (path.empty()) return;
  const std::string k = key(path);
  std::string bytes;
  internal::MarkedDigest digest;
  auto digestWhole = [&](std::string_view whole) {
    {
      std::lock_guard lock(mu_);
      images_.ResumeFrom(k, whole, digest);
    }
    return digest.Finish(whole);
  };
  CapturedPath c = capturePath(path, kCaptureCap, reading::kDigest, root_, &bytes, digestWhole);
  if (c.gap) RecordGap(c.gap->Reason, c.gap->Detail, c.gap->Tool, c.gap->Path);
  std::lock_guard lock(mu_);
  if (!c.err && c.fp.Existed && !c.fp.SHA256.empty()) images_.Keep(k, bytes, c.fp.SHA256, std::move(digest.marks));
  // The buffer that went out of use reads the next file.
  if (std::string& next = threadScratch(1); bytes.capacity() > next.capacity()) next.swap(bytes);
  mutationSeq_ = o.Seq;
  auto apply = [&](FileSnap& f) {
    f.AfterExisted = c.fp.Existed;
    f.AfterSHA256 = c.fp.SHA256;
    f.AfterMode = c.fp.Mode;
  };
  if (cur_) {
    cur_->LastMutationSeq = o.Seq;
    bool matched = false;
    for (auto& f : cur_->Files) {
      if (key(f.Path) != k) continue;
      apply(f);
      matched = true;
    }
    if (matched) {
      cur_->Coverage = coverageOf(*cur_);
      persistBestEffortLocked(*cur_);
      last_.reset();
      return;
    }
  }
  for (auto it = done_.rbegin(); it != done_.rend(); ++it) {
    for (auto& f : it->Files) {
      if (key(f.Path) != k) continue;
      apply(f);
      persistBestEffortLocked(internal::withTexts(*it, checkpointPath(*it), blobs_ ? &*blobs_ : nullptr));
      last_.reset();
      return;
    }
  }
}

ScopedBeforeCaptureLock::ScopedBeforeCaptureLock(std::function<void()> hook)
    : previous_(std::exchange(beforeCaptureLock(), std::move(hook))) {}
ScopedBeforeCaptureLock::~ScopedBeforeCaptureLock() { beforeCaptureLock() = std::move(previous_); }

}  // namespace qm::checkpoint
