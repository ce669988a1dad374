// Log and meta files of jobs: their folders, the meta record, moves between
// folders, and loading an earlier run's jobs back.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "event/notice.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "jobs/jobs_internal.h"
#include "json/decode.h"
#include "json/fields.h"
#include "json/record.h"
#include "json/writer.h"
#include "store/paths.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::jobs {

namespace fs = std::filesystem;

namespace {

qm::Result<> systemRenameArtifact(const std::string& from, const std::string& to) {
  return fileutil::osfile::Rename(from, to);
}

// An empty function means no override. Access takes no lock, so swap it only while no other thread
// moves artifacts.
RenameArtifactFunc& renameSeam() {
  static RenameArtifactFunc f;
  return f;
}
// Override for the meta rewrite in loadSessionArtifacts; writeJobMetaLocked does not go through
// it.
WriteMetaFunc& repairSeam() {
  static WriteMetaFunc f;
  return f;
}

qm::Result<> renameArtifact(const std::string& from, const std::string& to) {
  return renameSeam() ? renameSeam()(from, to) : systemRenameArtifact(from, to);
}

// The explicit chmod brings a folder that already existed to 0700 as well.
qm::Result<> ensurePrivateArtifactDir(const std::string& dir) {
  QM_TRY(fileutil::osfile::MkdirAll(dir, 0700));
  return fileutil::osfile::Chmod(dir, 0700);
}

// The cleaned parent of path equals the cleaned folder; "." never matches.
bool artifactPathInDir(const std::string& path, const std::string& dir) {
  // The comparison is on text alone and resolves no symlinks: "/t/a/../s1/bash-1.log" counts as
  // lying in "/t/s1/".
  fs::path p = fs::path(path).lexically_normal();
  fs::path d = fs::path(dir).lexically_normal();
  if (p.empty() || d.empty() || p == "." || d == ".") return false;
  // lexically_normal keeps a trailing slash while parent_path has none, so the slash must go
  // before the two can match.
  std::string ds = d.string();
  while (ds.size() > 1 && ds.back() == '/') ds.pop_back();
  return p.parent_path().string() == ds;
}

// Makes two spellings of a folder comparable, "/t/./s1/" and "/t/s1" for example. An empty name
// stays empty.
std::string cleanDir(const std::string& dir) {
  std::string s = fs::path(dir).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Both slash kinds separate, so a recorded path written with backslashes is cut to its last part
// too; a name ending in a separator gives "".
std::string baseName(std::string_view p) {
  size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// What follows the last dot after the last separator.
std::string_view extension(std::string_view name) {
  // Unlike fs::path::extension, a file named just ".json" has the extension ".json" here. In
  // "a.b/c" the dot precedes the slash, so the result is empty.
  size_t slash = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return name.substr(dot);
}

// Holds the whole file in memory for the copy. A failure once the target is open removes the
// partial target and leaves the source as it was.
qm::Result<> copyArtifactFile(const std::string& from, const std::string& to) {
  QM_ASSIGN_OR_RETURN(std::string data, fileutil::osfile::ReadFile(from));
  QM_ASSIGN_OR_RETURN(auto f, fileutil::osfile::OpenTruncate(to, 0600));
  auto fail = [&](Error e) -> qm::Result<> {
    (void)f.Close();
    (void)fileutil::osfile::Remove(to);
    return Fail(std::move(e));
  };
  // Truncating an existing file keeps its old mode, so the mode is set before any data goes in.
  if (auto r = f.Chmod(0600); !r) return fail(r.error());
  if (auto r = f.WriteAll(data); !r) return fail(r.error());
  // A failed close can be the first sign of lost data, so the target is dropped here too; fail()
  // is not used because it would close the file a second time.
  if (auto r = f.Close(); !r) {
    (void)fileutil::osfile::Remove(to);
    return Fail(r.error());
  }
  return Ok();
}

// Any rename failure, such as a target on another file system, falls back to copy and remove. The
// chmod comes first so that the file is private whichever way it moves. If the last remove fails,
// both copies exist and the error is returned.
qm::Result<> moveArtifactFile(const std::string& from, const std::string& to) {
  QM_TRY(fileutil::osfile::Chmod(from, 0600));
  if (renameArtifact(from, to)) return Ok();
  QM_TRY(copyArtifactFile(from, to));
  return fileutil::osfile::Remove(from);
}

// The text after the first "-" as a decimal number; 0 when it is none.
int64_t maxJobSeq(std::string_view id) {
  // "bash-12" gives 12, but "x-y-1" gives 0, because "y-1" is not all digits.
  size_t dash = id.find('-');
  if (dash == std::string_view::npos) return 0;
  std::string_view n = id.substr(dash + 1);
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  if (n.empty() || n.size() > 18) return 0;
  int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Keeps the functions it replaces, so nested scopes unwind in turn. Passing nullptr for one of
// them selects the default behaviour for that one.
ScopedArtifactSeams::ScopedArtifactSeams(RenameArtifactFunc rename, WriteMetaFunc repair)
    : prevRename_(renameSeam()), prevRepair_(repairSeam()) {
  renameSeam() = std::move(rename);
  repairSeam() = std::move(repair);
}
ScopedArtifactSeams::~ScopedArtifactSeams() {
  renameSeam() = std::move(prevRename_);
  repairSeam() = std::move(prevRepair_);
}

// ---- The meta record ----

namespace {

// One field list for the meta file's writer and reader.
struct MutationEvidenceFields {
  template <class V, class M>
  void operator()(V& v, M& e) const {
    v.String("risk", e.Risk);
    v.Strings("paths", e.Paths, json::kOmitEmpty);
  }
};

// The order of the calls is the order of the keys in the file, so moving a line changes the
// written text.
struct ArtifactMetaFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("id", m.ID);
    v.String("kind", m.Kind);
    v.String("label", m.Label, json::kOmitEmpty);
    v.String("sessionId", m.SessionID, json::kOmitEmpty);
    v.String("ownerId", m.OwnerID, json::kOmitEmpty);
    v.String("status", m.Status);
    // A start time of 0 is still written, while finishedAt is left out as long as it is 0.
    v.Int("startedAt", m.StartedAt, json::Omit::kNever, "int64");
    v.Int("finishedAt", m.FinishedAt, json::kOmitEmpty, "int64");
    v.Bool("artifactComplete", m.ArtifactComplete);
    v.String("artifactError", m.ArtifactError, json::kOmitEmpty);
    v.String("logPath", m.LogPath, json::kOmitEmpty);
    v.Int("mutationEvidenceVersion", m.MutationEvidenceVersion, json::kOmitEmpty, "int64");
    v.Object("mutationEvidence", m.MutationEvidence, "artifactMutationEvidence", "jobs.artifactMutationEvidence",
             MutationEvidenceFields{});
  }
};

}  // namespace

qm::Result<std::string> EncodeMeta(const ArtifactMeta& m) {
  json::Writer w(json::FileOptions());
  json::FieldWriter(w).Record(m, ArtifactMetaFields{});
  return std::move(w).Finish();
}

qm::Result<ArtifactMeta> DecodeMeta(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json v, json::Decode(text));
  // An array or a bare string is valid JSON as well, so the kind is checked before the record
  // reader gets a pointer to the value.
  if (!v.is_object()) return Fail(json::ValueTypeError(json::KindName(v), "jobs.artifactMeta"));
  ArtifactMeta m;
  json::Record r(&v, "artifactMeta");
  QM_TRY(json::FieldReader(r).Fill(m, ArtifactMetaFields{}));
  return m;
}

// Creates the folder when needed and replaces the file as a whole, so a reader meets either the
// earlier record or the new one, not half of one.
qm::Result<> writeMeta(const std::string& path, const ArtifactMeta& m) {
  if (path.empty()) return Fail(Error::New("empty metadata path"));
  QM_TRY(ensurePrivateArtifactDir(fs::path(path).parent_path().string()));
  QM_ASSIGN_OR_RETURN(std::string text, EncodeMeta(m));
  // Synced before the rename, as every state file is.
  return fileutil::AtomicWriteFile(path, text, 0600);
}

qm::Result<ArtifactMeta> readMeta(const std::string& path) {
  std::error_code ec;
  // Checked before reading, so an oversized file is not pulled into memory; exactly kMaxMetaBytes
  // is still accepted. If the size cannot be had, the read below reports the problem.
  auto size = fs::file_size(path, ec);
  if (!ec && size > static_cast<uintmax_t>(kMaxMetaBytes)) {
    return Fail(Error::New(text::Sprintf("job metadata %s: larger than %d bytes", path, kMaxMetaBytes)));
  }
  QM_ASSIGN_OR_RETURN(std::string text, fileutil::encoding::ReadFileUTF8(path));
  return DecodeMeta(text);
}

// ---- Folders ----

std::string Manager::ArtifactDir(std::string_view transcript_path) { return store::SessionJobsDir(transcript_path); }

qm::Result<> Manager::RemoveArtifacts(std::string_view transcript_path) {
  std::string dir = ArtifactDir(transcript_path);
  if (dir.empty()) return Ok();
  std::error_code ec;
  // remove_all does not treat a missing folder as an error, so removing twice succeeds. The empty
  // check above keeps an empty folder name from reaching it.
  fs::remove_all(dir, ec);
  if (ec) return Fail(Error::New(text::Sprintf("remove job artifacts %s: %s", dir, ec.message())));
  return Ok();
}

// A folder set by SetActiveSessionPath wins; otherwise the session gets a subfolder of the
// temporary root, "default" when it has no name. "" means there is nowhere to write. It reads
// artifactDirs_, so the caller holds the Manager's lock.
std::string Manager::Impl::artifactDirLocked(Manager& m, std::string_view session) {
  std::string s(text::TrimSpace(session));
  if (auto it = m.artifactDirs_.find(s); it != m.artifactDirs_.end() && !it->second.empty()) return it->second;
  if (m.tempRoot_.empty()) return "";
  return (fs::path(m.tempRoot_) / (s.empty() ? std::string("default") : s)).string();
}

// Failures are recorded in the job's artifact and not returned, so a job can run without a log
// file.
void Manager::Impl::openArtifactLocked(Manager& m, Job& job) {
  std::string dir = artifactDirLocked(m, job.SessionID);
  auto& a = job.artifact;
  if (dir.empty()) {
    a.complete = false;
    a.err = "artifact directory unavailable";
    return;
  }
  a.path = (fs::path(dir) / (job.ID + ".log")).string();
  a.metaPath = (fs::path(dir) / (job.ID + ".json")).string();
  // metaPath stays set when the log cannot be opened, so the job's meta can still carry the error.
  Error err;
  if (auto r = ensurePrivateArtifactDir(dir); !r) {
    err = r.error();
  } else if (auto f = fileutil::osfile::OpenTruncate(a.path, 0600); !f) {
    err = f.error();
  } else if (auto c = f->Chmod(0600); !c) {
    (void)f->Close();
    err = c.error();
  } else {
    a.file = std::move(*f);
  }
  // Without a log the output stays readable from the tail.
  if (err && !a.file.IsOpen()) a.path.clear();
  a.complete = !err;
  a.err = err ? err.Message() : "";
}

// Keeps the first message only, so a run of failing writes does not pile up text; complete is
// cleared each time.
void Manager::Impl::noteErrLocked(Job& job, std::string_view msg) {
  if (job.artifact.err.empty()) job.artifact.err = std::string(msg);
  job.artifact.complete = false;
}

// Appends where noteErrLocked keeps the first: "disk full" followed by "migration: x" becomes
// "disk full; migration: x". A blank message changes nothing, not even complete.
void Manager::Impl::noteArtifactErr(Job& job, std::string_view msg) {
  std::string_view t = text::TrimSpace(msg);
  if (t.empty()) return;
  if (job.artifact.err.empty()) {
    job.artifact.err = std::string(t);
  } else {
    job.artifact.err += "; ";
    job.artifact.err += t;
  }
  job.artifact.complete = false;
}

namespace {

// The length depends on the digits of n, which is why closeLogLocked records it in noteBytes.
std::string cutNote(int64_t n) { return text::Sprintf("\n… %d bytes of output cut …\n", n); }

// What end holds beyond the kept part counts as cut.
int64_t cutSoFar(const detail::JobArtifact& a) {
  // a.cut counts bytes already dropped from memory. With a.cut at 10 and end 5 bytes over
  // kLogEndBytes the result is 15, and it is still 15 after end has been trimmed.
  return a.cut + static_cast<int64_t>(a.end.size() > kLogEndBytes ? a.end.size() - kLogEndBytes : 0);
}
// The view points into a.end, so use it before that string changes.
std::string_view keptEnd(const detail::JobArtifact& a) {
  std::string_view e = a.end;
  return e.size() > kLogEndBytes ? e.substr(e.size() - kLogEndBytes) : e;
}

}  // namespace

// The first kLogHeadBytes of a job's output go straight to the file; what follows waits in end
// until closeLogLocked, so neither the file nor memory grows with the output.
void Manager::Impl::writeLogLocked(Job& job, std::string_view bytes) {
  auto& a = job.artifact;
  if (!a.file.IsOpen() || bytes.empty()) return;
  if (a.head < kLogHeadBytes) {
    // A write may straddle the border: with 3 bytes of room left, a 10-byte write puts 3 in the
    // file and 7 in end.
    const size_t n = std::min(bytes.size(), static_cast<size_t>(kLogHeadBytes - a.head));
    if (auto r = a.file.WriteAll(bytes.substr(0, n)); !r) noteErrLocked(job, r.error().Message());
    a.head += static_cast<int64_t>(n);
    bytes.remove_prefix(n);
  }
  if (bytes.empty()) return;
  // Reached only once head equals kLogHeadBytes, so a non-empty end implies a full head;
  // readLogFromLocked's offsets build on that.
  a.end.append(bytes);
  // Trimmed only once end holds twice what it keeps, so each byte moves once.
  if (a.end.size() > 2 * kLogEndBytes) {
    // Must come before the erase, since cutSoFar measures end as it is now.
    a.cut = cutSoFar(a);
    a.end.erase(0, a.end.size() - kLogEndBytes);
  }
}

// Writes the cut note, if any, and the kept end behind the head, then closes. Without an open file
// it does nothing, so a job whose log was never opened may be passed in.
void Manager::Impl::closeLogLocked(Job& job) {
  auto& a = job.artifact;
  if (!a.file.IsOpen()) return;
  if (!a.end.empty()) {
    a.cut = cutSoFar(a);
    std::string rest = a.cut > 0 ? cutNote(a.cut) : std::string();
    // The note is in the file but not in the job's output stream, so its size is kept to let later
    // reads step over it.
    a.noteBytes = static_cast<int64_t>(rest.size());
    rest += keptEnd(a);
    // Swapping with an empty string releases the buffer, where clear() would keep its capacity for
    // the life of the job. It must follow cutSoFar and keptEnd, which read end.
    std::string().swap(a.end);
    if (auto r = a.file.WriteAll(rest); !r) noteErrLocked(job, r.error().Message());
  }
  // A log with a gap is not complete, even though no error is recorded for it.
  if (a.cut > 0) a.complete = false;
  if (auto r = a.file.Close(); !r) noteErrLocked(job, r.error().Message());
}

namespace {

// Bytes [from, to) of a log file, at most the log's first and last parts of
// it with the cut said between them: a log from an older run may be any size.
qm::Result<std::string> readLogRange(const fileutil::osfile::Reader& in, int64_t from, int64_t to) {
  if (to <= from) return std::string();
  const int64_t limit = kLogHeadBytes + static_cast<int64_t>(kLogEndBytes);
  if (to - from <= limit) return in.ReadAt(from, static_cast<size_t>(to - from));
  // For a range 100 bytes over the limit, the result is its first kLogHeadBytes, a note saying
  // 100, and its last kLogEndBytes.
  QM_ASSIGN_OR_RETURN(std::string out, in.ReadAt(from, static_cast<size_t>(kLogHeadBytes)));
  out += cutNote(to - from - limit);
  QM_ASSIGN_OR_RETURN(std::string last, in.ReadAt(to - static_cast<int64_t>(kLogEndBytes), kLogEndBytes));
  return out + last;
}

}  // namespace

// The output from stream offset from on: the file's head, the cut, then the
// kept end (still in memory while the log is open); *next gets the offset
// after it. Nothing on a failure, which becomes the artifact error.
std::string Manager::Impl::readLogFromLocked(Job& job, int64_t from, int64_t* next) {
  auto& a = job.artifact;
  // *next is not touched on failure, so readArtifactSinceOffsetLocked keeps its offset and a later
  // call tries the same range again.
  auto fail = [&](std::string_view what) {
    if (a.err.empty()) noteErrLocked(job, text::Sprintf("%s %s: read failed", what, a.path));
    return std::string();
  };
  auto in = fileutil::osfile::OpenRead(a.path);
  if (!in) return fail("open");
  auto size = in->Size();
  if (!size) return fail("stat");
  const bool open = a.file.IsOpen();
  const int64_t cut = open ? cutSoFar(a) : a.cut;
  // The file offset where the kept end starts, and the stream offset it stands for.
  const int64_t endAt = a.head + (open ? 0 : a.noteBytes);
  // Closed log with head 100, cut 40, a 30-byte note and an end of 50: the file has 180 bytes, the
  // end starts at file offset 130 but at stream offset 140, and total is 140 + (180 - 130) = 190.
  const int64_t endFrom = a.head + cut;
  const int64_t total = open ? endFrom + static_cast<int64_t>(keptEnd(a).size()) : endFrom + (*size - endAt);
  if (total < from) {
    *next = total;  // the file was cut
    return "";
  }
  std::string out;
  if (from < a.head) {
    // The file may be shorter than head says, so the range stops at its real size.
    auto r = readLogRange(*in, from, std::min(a.head, *size));
    if (!r) return fail("read");
    out = std::move(*r);
    from = a.head;
  }
  // A reader can resume inside the dropped part. With endFrom at 140 and from at 120, the note
  // tells this reader of 20 bytes, not of the whole cut.
  if (from < endFrom) {
    out += cutNote(endFrom - from);
    from = endFrom;
  }
  // Until closeLogLocked runs, the end exists in memory only and the file holds just the head.
  if (open) {
    out += keptEnd(a).substr(static_cast<size_t>(from - endFrom));
  } else {
    // Maps the stream offset back to the file: with the numbers above, from 150 reads at 130 + 10
    // = 140, past the note.
    auto r = readLogRange(*in, endAt + (from - endFrom), *size);
    if (!r) return fail("read");
    out += *r;
  }
  *next = total;
  return out;
}

// Moves the job's read offset on, so each call returns only output that the previous ones have
// not.
std::string Manager::Impl::readArtifactSinceOffsetLocked(Job& job) {
  int64_t next = job.readOffset;
  std::string out = readLogFromLocked(job, job.readOffset, &next);
  job.readOffset = next;
  return out;
}

// Starts at 0 and leaves readOffset alone, so it takes nothing away from incremental readers.
std::string Manager::Impl::readArtifactAllLocked(Job& job) {
  int64_t next = 0;
  return readLogFromLocked(job, 0, &next);
}

qm::Result<> Manager::Impl::writeJobMetaLocked(Manager& m, Job& job, std::string_view status) {
  if (job.artifact.metaPath.empty()) return Ok();
  ArtifactMeta meta;
  meta.ID = job.ID;
  meta.Kind = job.Kind;
  meta.Label = job.Label;
  meta.SessionID = job.SessionID;
  meta.OwnerID = m.ownerID_;
  meta.Status = std::string(status);
  meta.StartedAt = job.times.started;
  meta.FinishedAt = job.times.finished;
  // A running job is never marked complete, and neither is one with a recorded error or a cut log.
  meta.ArtifactComplete = status != kStatusRunning && job.artifact.complete && job.artifact.err.empty();
  meta.ArtifactError = job.artifact.err;
  // Only the file name is stored, so the record stays valid when the log moves to another folder.
  meta.LogPath = baseName(job.artifact.path);
  // For other kinds the version stays unset.
  if (job.Kind == "task") {
    meta.MutationEvidenceVersion = 1;
    meta.MutationEvidence = mutationEvidenceForArtifact(job.evidence.Receipts);
  }
  return writeMeta(job.artifact.metaPath, meta);
}

// Takes the Manager's lock itself, so the caller must not hold it. "" comes back for a job without
// a session or a session without a folder, and moveArtifactToDirLocked takes that as nothing to
// move.
std::string Manager::Impl::artifactTargetDirForJob(Manager& m, const Job& job) {
  std::lock_guard lock(m.mu_);
  std::string s(text::TrimSpace(job.SessionID));
  if (s.empty()) return "";
  auto it = m.artifactDirs_.find(s);
  return it == m.artifactDirs_.end() ? "" : it->second;
}

// Moves the log alone. metaPath is merely pointed at the new folder, and the next
// writeJobMetaLocked creates the record there.
qm::Result<> Manager::Impl::moveArtifactToDirLocked(Job& job, const std::string& dir) {
  auto& a = job.artifact;
  if (dir.empty() || a.path.empty()) return Ok();
  if (cleanDir(fs::path(a.path).parent_path().string()) == cleanDir(dir)) return Ok();
  QM_TRY(ensurePrivateArtifactDir(dir));
  std::string target = (fs::path(dir) / fs::path(a.path).filename()).string();
  QM_TRY(moveArtifactFile(a.path, target));
  // Changed only after the move worked, so a failure leaves the job pointing at its old files.
  a.path = target;
  a.metaPath = (fs::path(dir) / fs::path(a.metaPath).filename()).string();
  return Ok();
}

// ---- Activation, migration and adoption ----

namespace {

// "jobs: sessionPath ..." for a transcript path we will not make folders from.
Error validateTrustedSessionPath(std::string_view p) {
  if (p.empty()) return Error::New("jobs: sessionPath must not be empty");
  for (size_t i = 0; i < p.size(); ++i) {
    // Without the unsigned cast, the bytes of a non-ASCII name could be negative and fall under
    // 32; bytes from 0x80 up are accepted.
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 32 || c == 127) {
      return Error::New(text::Sprintf("jobs: sessionPath contains control character 0x%02x at index %d",
                                      static_cast<int64_t>(c), static_cast<int64_t>(i)));
    }
  }
  return Error();
}

event::Event warnNotice(std::string text, std::string detail) {
  return event::Notice(event::Level::kWarn, std::move(text), std::move(detail));
}

}  // namespace

// Binds a session to the folder beside its transcript, moves its files there, adopts jobs that
// have no session and loads earlier runs' jobs. The lock is taken in short stretches because the
// helpers that work on disk take it themselves.
void Manager::SetActiveSessionPath(std::string_view session, std::string_view transcript_path) {
  std::string s(text::TrimSpace(session));
  std::string p(text::TrimSpace(transcript_path));
  // Without a path only the active session changes; a folder bound earlier stays in force.
  if (s.empty() || p.empty()) {
    std::lock_guard lock(mu_);
    active_ = s;
    return;
  }
  if (Error e = validateTrustedSessionPath(p)) {
    {
      std::lock_guard lock(mu_);
      active_ = s;
      // Forgetting the folder sends new jobs of this session to the temporary root, and the next
      // valid path is treated as a first activation.
      artifactDirs_.erase(s);
      loaded_.erase(s);
    }
    Impl::emit(*this, warnNotice("Ignoring SetActiveSessionPath with invalid session path",
                                 text::Sprintf("session %q: %v", s, e)));
    return;
  }
  std::string source, target;
  bool adopting = false;
  bool wasLoaded = false;
  {
    std::lock_guard lock(mu_);
    active_ = s;
    // Looked up before artifactDirs_ gets the new folder; afterwards source would equal target and
    // nothing would move.
    source = Impl::artifactDirLocked(*this, s);
    // Adoption is considered only while the session has no folder entry, so jobs without a session
    // go to the first session activated after them.
    if (!artifactDirs_.count(s)) {
      bool unscoped = std::any_of(jobs_.begin(), jobs_.end(),
                                  [](const auto& kv) { return text::TrimSpace(kv.second->SessionID).empty(); });
      if (unscoped) {
        adopting = true;
        source = tempRoot_.empty() ? std::string() : (fs::path(tempRoot_) / "default").string();
      }
    }
    target = ArtifactDir(p);
    artifactDirs_[s] = target;
    wasLoaded = loaded_.count(s) && loaded_[s];
  }
  if (!source.empty() && !target.empty() && cleanDir(source) != cleanDir(target)) {
    // Runs before adoption: the empty filter finds jobs by their missing session, which adoption
    // fills in. Adoption follows even when the move failed, so that the error can be noted on
    // those jobs under session s.
    auto r = Impl::migrateArtifactDirForSession(*this, adopting ? "" : s, source, target);
    if (adopting) {
      std::lock_guard lock(mu_);
      Impl::adoptUnscopedJobsLocked(*this, s);
    }
    if (!r) Impl::recordArtifactMigrationError(*this, s, r.error());
  } else if (adopting) {
    std::lock_guard lock(mu_);
    Impl::adoptUnscopedJobsLocked(*this, s);
  }
  // Comes last so that jobs moved or adopted above are already in jobs_ and are not replaced by
  // their records on disk.
  if (!wasLoaded) Impl::loadSessionArtifacts(*this, s, p, target);
}

// Moves every plain file of source, not only those of matching jobs, except the files of jobs
// whose log is still open. The matching jobs whose log lies in source stay locked throughout, so
// none is read while its path and its file disagree.
qm::Result<> Manager::Impl::migrateArtifactDirForSession(Manager& m, std::string_view filter, const std::string& source,
                                                         const std::string& target) {
  std::vector<JobPtr> selected;
  {
    std::lock_guard lock(m.mu_);
    std::string_view f = text::TrimSpace(filter);
    for (const auto& [k, j] : m.jobs_) {
      // Shared pointers are copied out so that the Manager's lock is not held during the file
      // work.
      if (text::TrimSpace(j->SessionID) == f) selected.push_back(j);
    }
  }
  // Locking in one fixed order keeps two migrations from deadlocking on each other's jobs. It is
  // text order, "bash-10" before "bash-2", which does no harm here.
  std::sort(selected.begin(), selected.end(), [](const JobPtr& a, const JobPtr& b) { return a->ID < b->ID; });
  struct Locked {
    JobPtr job;
    bool open;
  };
  std::vector<Locked> locked;
  for (const auto& j : selected) {
    j->mu.lock();
    // The path may be read only under the job's lock, so each job is locked first and released
    // again if its log lies elsewhere.
    if (artifactPathInDir(j->artifact.path, source)) {
      locked.push_back({j, j->artifact.file.IsOpen()});
    } else {
      j->mu.unlock();
    }
  }
  // These locks are held by hand, so every return below has to call this first.
  auto unlockAll = [&] {
    for (auto it = locked.rbegin(); it != locked.rend(); ++it) it->job->mu.unlock();
  };
  std::set<std::string> skip;
  // A job still writing keeps its log and meta where they are; for a running bash-2 both
  // "bash-2.log" and "bash-2.json" are skipped.
  for (const auto& l : locked) {
    if (!l.open) continue;
    skip.insert(baseName(l.job->artifact.path));
    skip.insert(baseName(l.job->artifact.metaPath));
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) {
    unlockAll();
    // No source folder means no job has written there, so there is nothing to move.
    if (ec == std::errc::no_such_file_or_directory) return Ok();
    return Fail(Error::New(text::Sprintf("read artifact folder %s: %s", source, ec.message())));
  }
  // Names are gathered first, because it is unspecified whether a directory iterator sees changes
  // made while it runs.
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->is_directory(ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (auto r = ensurePrivateArtifactDir(target); !r) {
    unlockAll();
    return r;
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (skip.count(n)) continue;
    if (auto r = moveArtifactFile((fs::path(source) / n).string(), (fs::path(target) / n).string()); !r) {
      unlockAll();
      return r;
    }
  }
  fs::remove(source, ec);  // fails harmlessly while running jobs' files remain
  for (auto& l : locked) {
    if (l.open) continue;
    l.job->artifact.path = (fs::path(target) / baseName(l.job->artifact.path)).string();
    l.job->artifact.metaPath = (fs::path(target) / baseName(l.job->artifact.metaPath)).string();
  }
  unlockAll();
  return Ok();
}

void Manager::Impl::adoptUnscopedJobsLocked(Manager& m, const std::string& session) {
  for (auto& c : m.completed_) {
    if (c.sessionID.empty()) c.sessionID = session;
  }
  // Collected first, since the loop below erases and inserts in jobs_, which must not happen while
  // iterating over it.
  std::vector<std::pair<std::string, JobPtr>> unscoped;
  for (const auto& [k, j] : m.jobs_) {
    if (text::TrimSpace(j->SessionID).empty()) unscoped.emplace_back(k, j);
  }
  for (auto& [oldKey, j] : unscoped) {
    std::string newKey = jobKey(session, j->ID);
    // The session already has a job with this ID, so the unscoped one keeps its old key and empty
    // session and only gets an error note.
    if (m.jobs_.count(newKey)) {
      std::lock_guard lock(j->mu);
      noteArtifactErr(*j, "migration: job id collision while adopting temporary session");
      continue;
    }
    m.jobs_.erase(oldKey);
    // SessionID is read without the job's lock elsewhere; only the Manager's lock guards its change.
    j->SessionID = session;
    m.jobs_[newKey] = j;
    // Replaced in place, so the job keeps its position in the order.
    std::replace(m.order_.begin(), m.order_.end(), oldKey, newKey);
  }
}

void Manager::Impl::recordArtifactMigrationError(Manager& m, const std::string& session, const Error& err) {
  bool show = false;
  {
    std::lock_guard lock(m.mu_);
    for (const auto& [k, j] : m.jobs_) {
      if (!sessionMatches(session, *j)) continue;
      // The job's lock is taken inside the Manager's; code nesting them the other way round could
      // deadlock with this.
      std::lock_guard jl(j->mu);
      if (j->artifact.err.empty()) noteArtifactErr(*j, "migration: " + err.Message());
    }
    // The error is noted on the jobs in any case, but a notice goes out only for the active
    // session or when none is active.
    show = m.active_.empty() || m.active_ == session;
  }
  if (show) {
    emit(m, warnNotice("Job artifact migration failed.", "job artifact migration failed: " + err.Message()));
  }
}

// Builds jobs from the meta files without holding the Manager's lock, then adds them in one locked
// step. A job still marked running is either repaired to interrupted or left for a later
// activation.
void Manager::Impl::loadSessionArtifacts(Manager& m, const std::string& session, const std::string& transcript,
                                         const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened, usually because it does not exist yet, counts as loaded and is
  // not tried again.
  if (ec) {
    std::lock_guard lock(m.mu_);
    m.loaded_[session] = true;
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    std::string name = it->path().filename().string();
    if (extension(name) == ".json") names.push_back(name);
  }
  std::sort(names.begin(), names.end());

  bool skipped = false;
  int64_t highest = 0;
  std::vector<std::string> problems;
  std::vector<JobPtr> built;
  for (const auto& name : names) {
    std::string path = (fs::path(dir) / name).string();
    auto meta = readMeta(path);
    if (!meta) continue;
    std::string id(text::TrimSpace(meta->ID));
    if (id.empty()) continue;
    // A crafted id or log name must not lead outside the folder.
    if (validatePathSegment(id, "id")) continue;
    // baseName removes folders but lets ".." through, so the name is checked as well.
    std::string logName = meta->LogPath.empty() ? id + ".log" : baseName(meta->LogPath);
    if (validatePathSegment(logName, "logPath") || logName.empty()) continue;
    // Counted before the running check, so the number of a job skipped below is not handed out
    // again.
    highest = std::max(highest, maxJobSeq(id));
    if (meta->Status == kStatusRunning) {
      // Repaired only if the owner is not live and the probe confirms that the session is held
      // here. Otherwise another process may still be running the job, so its record is left
      // untouched.
      if (managerOwnerIsLive(meta->OwnerID) || !m.sessionOwnershipProbe_ || !m.sessionOwnershipProbe_(transcript)) {
        skipped = true;
        continue;
      }
      meta->Status = std::string(kStatusInterrupted);
      if (meta->FinishedAt == 0) meta->FinishedAt = nowMs(m);
      meta->ArtifactComplete = false;
      auto w = repairSeam() ? repairSeam()(path, *meta) : writeMeta(path, *meta);
      if (!w) {
        problems.push_back(text::Sprintf("repair job %s metadata: %v", id, w.error()));
        // The job is not loaded with a state that its file does not show; the next activation
        // tries again.
        skipped = true;
        continue;
      }
    }
    auto job = std::make_shared<Job>();
    job->ID = id;
    job->Kind = meta->Kind;
    job->Label = meta->Label;
    job->SessionID = session;
    job->status = meta->Status;
    job->times = {meta->StartedAt, meta->FinishedAt, meta->FinishedAt};
    job->runReturned = true;
    // No run in this process will ever close done for this job, so it is closed here.
    job->done->close();
    job->artifact.path = (fs::path(dir) / logName).string();
    job->artifact.metaPath = (fs::path(dir) / (id + ".json")).string();
    job->artifact.complete = meta->ArtifactComplete;
    job->artifact.err = meta->ArtifactError;
    job->evidence.Receipts = mutationEvidenceFromArtifact(*meta);
    built.push_back(std::move(job));
  }
  if (!problems.empty()) {
    emit(m, warnNotice("Background job recovery did not complete.", text::Join(problems, "; ")));
  }
  std::lock_guard lock(m.mu_);
  for (auto& j : built) {
    std::string key = jobKey(session, j->ID);
    // A job already in memory wins over its record on disk, which also makes a repeated load
    // harmless.
    if (m.jobs_.count(key)) continue;
    m.jobs_[key] = j;
    m.order_.push_back(key);
  }
  // New IDs continue after the highest number found, so with bash-7 on disk the next job is
  // bash-8. The counter is never lowered.
  if (highest > m.seq_) m.seq_ = highest;
  if (!skipped) m.loaded_[session] = true;
}

}  // namespace qm::jobs
