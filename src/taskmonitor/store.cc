/*
 * Keeps each task as a folder under .quillmot/tasks in the workspace, holding a snapshot, an event
 * log and a lock file, and keeps idempotency records in a folder beside them. A save or append
 * turns the id into a folder name, checks the path for links, takes the task lock, reads what is
 * stored, writes, unlocks and then tells the sink. Task readers take no lock: a snapshot is
 * replaced by rename, and event lines that do not decode are skipped. Lease renewal builds on the
 * snapshot version, retrying when another writer got in first. An idempotency key is claimed, then
 * finalized or released, under a lock of its own.
 */
#include "taskmonitor/store.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "platform/oserror.h"
#include "taskmonitor/taskfile.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::taskmonitor {

namespace fs = std::filesystem;
namespace osfile = fileutil::osfile;

// SaveTask wraps this with %w, so RenewRuntimeLease can recognise it with Is and try again.
const Error ErrTaskStoreVersionConflict = Error::Sentinel("task store version conflict");

namespace {

constexpr std::string_view kBaseDir = ".quillmot/tasks";

Error ctxErr(const Context& ctx) { return ctx.Done() ? ctx.Err() : Error(); }

std::string join(const std::string& a, std::string_view b) { return (fs::path(a) / std::string(b)).string(); }

// Lstat looks at the link itself, not at what it points to. A path that does not exist yet has to
// pass, because taskRoot and prepareTaskDir call this before the folders are made.
Result<> rejectSymlink(const std::string& path) {
  QM_ASSIGN_OR_RETURN(taskfile::Kind kind, taskfile::Lstat(path));
  if (kind == taskfile::Kind::Symlink) return Fail(text::GoErrorf("task store path %q is a symlink", path));
  return Ok();
}

// Checks the root and then each step down to the target, since a link in the middle would redirect
// everything below it. For root/a/events.jsonl it looks at root, root/a and the file. The relative
// path is worked out from the text alone, so both arguments must be built on the same root.
Result<> rejectSymlinkChain(const std::string& root, const std::string& target) {
  fs::path rel = fs::path(target).lexically_relative(root);
  if (rel.empty()) return Fail(Error::New(text::Sprintf("Rel: can't make %s relative to %s", target, root)));
  QM_TRY(rejectSymlink(root));
  if (rel == ".") return Ok();
  fs::path cur = root;
  for (const auto& part : rel) {
    cur /= part;
    QM_TRY(rejectSymlink(cur.string()));
  }
  return Ok();
}

// The store root under the workspace, with the folders on the way checked.
Result<std::string> taskRoot(std::string_view workspace) {
  // An empty workspace means the current folder. The link checks below begin at .quillmot, so the
  // workspace itself may be reached through a link.
  std::string ws = fs::path(std::string(workspace.empty() ? "." : workspace)).lexically_normal().string();
  if (ws.empty()) ws = ".";
  std::string quillmot = join(ws, ".quillmot");
  std::string root = join(quillmot, "tasks");
  QM_TRY(rejectSymlink(quillmot));
  QM_TRY(rejectSymlink(root));
  return root;
}

// Creating with mode 0700 does not change a folder that already exists, so the mode is set again
// and a failure to set it counts as an error.
Result<> mkdirPrivate(const std::string& dir) {
  QM_TRY(osfile::MkdirAll(dir, 0700));
  return osfile::Chmod(dir, 0700);
}

// The links are checked before anything is created, or the new folders could land wherever a link
// points.
Result<> prepareTaskDir(const std::string& root, const std::string& name) {
  QM_TRY(rejectSymlinkChain(root, join(root, name)));
  QM_TRY(mkdirPrivate(root));
  return mkdirPrivate(join(root, name));
}

// Snapshot files are opened without following links.
Result<TaskSnapshot> readSnapshot(const std::string& dir) {
  std::string path = join(dir, "snapshot.json");
  QM_TRY(rejectSymlink(path));
  QM_ASSIGN_OR_RETURN(auto f, taskfile::File::OpenReadNoFollow(path));
  QM_ASSIGN_OR_RETURN(std::string text, f.ReadAll());
  auto snap = DecodeSnapshot(text);
  // A decoding error is wrapped, while an open error passes through as it is, so that callers can
  // tell a missing snapshot from a damaged one with IsNotExist.
  if (!snap) return Fail(text::GoErrorf("parse snapshot: %w", snap.error()));
  return snap;
}

// A line that does not decode is dropped by itself, so one torn write does not hide the events
// around it. The result keeps the order of the file.
std::vector<TaskEvent> parseEvents(std::string_view data) {
  std::vector<TaskEvent> out;
  for (std::string_view line : text::Split(data, "\n")) {
    if (text::TrimSpace(line).empty()) continue;
    if (auto e = DecodeEvent(text::TrimSpace(line))) out.push_back(std::move(*e));
  }
  return out;
}

// The task lock, held until the object goes.
class TaskLock {
 public:
  // The op goes in front of each error, so a message says whether a save or an append was waiting
  // for the lock. The file must already have its folder, because the lock is opened inside it.
  static Result<TaskLock> Take(const std::string& path, std::string_view op) {
    auto f = taskfile::File::OpenNoFollow(path);
    if (!f) return Fail(text::GoErrorf("%s: open lock: %w", op, f.error()));
    if (auto l = f->Lock(); !l) return Fail(text::GoErrorf("%s: lock: %w", op, l.error()));
    TaskLock t;
    t.f_ = std::move(*f);
    return t;
  }
  // The unlock result is kept across the close so that the caller can report it.
  Result<> Release() {
    auto r = f_.Unlock();
    f_.Close();
    return r;
  }
  taskfile::File& file() { return f_; }

 private:
  taskfile::File f_;
};

}  // namespace

// Turns an id into a single folder name. In Windows style a drive prefix is cut off, so "C:x"
// becomes "x", while "C:" alone leaves nothing and is refused. What is returned is the shortened
// name, so paths must be built from it and not from the id passed in.
Result<std::string> safeID(std::string_view id, path::PathStyle style) {
  if (id.empty()) return Fail(Error::New("identifier must not be empty"));
  std::string_view rest = id;
  bool windows = style == path::PathStyle::Windows;
  if (windows && rest.size() >= 2 && rest[1] == ':' &&
      ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'))) {
    rest.remove_prefix(2);
  }
  auto isSep = [&](char c) { return c == '/' || (windows && c == '\\'); };
  std::string_view trimmed = rest;
  while (!trimmed.empty() && isSep(trimmed.back())) trimmed.remove_suffix(1);
  std::string_view elem = trimmed;
  // Finds the last path element for the dot check. For "a/../" the trailing slash is trimmed
  // first, the last separator is then at index 1, and the element is "..". That is reported as an
  // invalid identifier, whereas "a/b" gets past this check and fails on its separator.
  for (size_t i = trimmed.size(); i > 0; --i) {
    if (isSep(trimmed[i - 1])) {
      elem = trimmed.substr(i);
      break;
    }
  }
  // A bare drive designation would name the store root itself.
  if (elem == "." || elem == ".." || (windows && rest.empty())) {
    return Fail(text::GoErrorf("invalid identifier %q", id));
  }
  // Both kinds of slash are refused in either style, so an id cannot mean one folder on one
  // platform and a nested path on another.
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return Fail(text::GoErrorf("identifier %q contains path separator", id));
  }
  return std::string(rest);
}

// ---- Saves ----

qm::Result<> FileStore::SaveTask(const Context& ctx, std::string_view workspace, const TaskSnapshot& snapshot) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string name, safeID(snapshot.TaskID, style_));
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  auto wrap = [](const Error& e) { return Fail(text::GoErrorf("save task: %w", e)); };
  // The folder has to exist before the lock can be taken, because the lock file lives in it.
  if (auto r = prepareTaskDir(root, name); !r) return wrap(r.error());
  std::string dir = join(root, name);
  std::string lockPath = join(dir, "task.lock");
  if (auto r = rejectSymlink(lockPath); !r) return wrap(r.error());
  QM_ASSIGN_OR_RETURN(TaskLock lock, TaskLock::Take(lockPath, "save task"));
  (void)lock.file().Chmod(0600);

  // The work sits in a lambda so that each early return still passes through Release below.
  auto body = [&]() -> qm::Result<> {
    auto stored = readSnapshot(dir);
    // The version is compared under the lock, so no other writer that takes the lock can save
    // between this check and the rename. Only a missing snapshot counts as a first save; one that
    // cannot be read or parsed stops the save and is left in place.
    if (stored) {
      if (stored->Version >= snapshot.Version) {
        return Fail(text::GoErrorf("save task: %w: stored=%d, given=%d", ErrTaskStoreVersionConflict, stored->Version,
                                   snapshot.Version));
      }
    } else if (!osfile::IsNotExist(stored.error())) {
      return Fail(text::GoErrorf("save task: read current snapshot: %w", stored.error()));
    }
    auto json = EncodeSnapshot(snapshot);
    if (!json) return Fail(text::GoErrorf("save task: marshal: %w", json.error()));
    // The temporary file is made in the task folder itself, so the rename stays on one file system
    // and swaps the snapshot in whole. A reader without the lock sees the old text or the new, not
    // a half-written one.
    auto tmp = osfile::CreateTemp(dir, ".snapshot-", ".tmp");
    if (!tmp) return wrap(tmp.error());
    std::string tmpPath = tmp->Path();
    auto fail = [&](const Error& e) {
      (void)tmp->Close();
      (void)osfile::Remove(tmpPath);
      return wrap(e);
    };
    if (auto r = tmp->WriteAll(*json); !r) return fail(r.error());
    // The data is flushed before the rename, or a crash could leave the final name pointing at
    // contents that never reached the disk.
    if (auto r = tmp->Sync(); !r) return fail(r.error());
    if (auto r = tmp->Close(); !r) return fail(r.error());
    std::string target = join(dir, "snapshot.json");
    if (auto r = osfile::Rename(tmpPath, target); !r) return fail(r.error());
    (void)osfile::Chmod(target, 0600);
    return Ok();
  };
  auto result = body();
  auto unlocked = lock.Release();
  // An error from the work takes precedence over an unlock error. The sink is called after the
  // lock is released, so it can read or save the same task without running into that lock.
  if (!result) return result;
  if (!unlocked) return Fail(text::GoErrorf("save task: unlock: %w", unlocked.error()));
  if (sink_) sink_->SnapshotChanged(workspace, snapshot.TaskID);
  return Ok();
}

// The event is taken by value because its sequence number is assigned here; whatever number the
// caller set is overwritten. The number is chosen and the line appended under the same lock
// SaveTask uses, so two appenders cannot pick the same one.
qm::Result<> FileStore::AppendAuditEvent(const Context& ctx, std::string_view workspace, TaskEvent event) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string name, safeID(event.TaskID, style_));
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  auto wrap = [](const Error& e) { return Fail(text::GoErrorf("append audit event: %w", e)); };
  if (auto r = prepareTaskDir(root, name); !r) return wrap(r.error());
  std::string dir = join(root, name);
  std::string lockPath = join(dir, "task.lock");
  if (auto r = rejectSymlink(lockPath); !r) return wrap(r.error());
  QM_ASSIGN_OR_RETURN(TaskLock lock, TaskLock::Take(lockPath, "append audit event"));

  auto body = [&]() -> qm::Result<> {
    std::string path = join(dir, "events.jsonl");
    if (auto r = rejectSymlink(path); !r) return wrap(r.error());
    QM_ASSIGN_OR_RETURN(auto f, taskfile::File::OpenNoFollow(path));
    (void)f.Chmod(0600);
    QM_ASSIGN_OR_RETURN(std::string data, f.ReadAll());
    int64_t seq = 0;
    // The highest number counts, not the number of lines, since damaged lines are skipped: 1, 2
    // and 4 give 5. An empty log gives 1.
    for (const auto& e : parseEvents(data)) seq = std::max(seq, e.Sequence);
    event.Sequence = seq + 1;
    // Validation has to wait until the sequence is set, so that it judges the event as it will be
    // written.
    if (Error e = event.Validate()) return wrap(e);
    QM_ASSIGN_OR_RETURN(std::string json, EncodeEvent(event));
    // A torn last line (a crash mid-write) is ended first, so that neither it
    // nor the new event runs into the other.
    std::string line = (!data.empty() && data.back() != '\n') ? "\n" + json + "\n" : json + "\n";
    return f.Append(line);
  };
  auto result = body();
  auto unlocked = lock.Release();
  if (!result) return result;
  if (!unlocked) return Fail(text::GoErrorf("append audit event: unlock: %w", unlocked.error()));
  if (sink_) sink_->EventsChanged(workspace, event.TaskID);
  return Ok();
}

// ---- Reads ----

qm::Result<std::optional<TaskSnapshot>> FileStore::getTaskRaw(const Context& ctx, std::string_view workspace,
                                                              std::string_view task_id) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string name, safeID(task_id, style_));
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  QM_TRY(rejectSymlinkChain(root, join(root, name)));
  auto snap = readSnapshot(join(root, name));
  if (!snap) {
    // A task without a snapshot is an empty optional, not an error. Other failures, a damaged
    // snapshot among them, are passed on.
    if (osfile::IsNotExist(snap.error())) return std::optional<TaskSnapshot>();
    return Fail(snap.error());
  }
  return std::optional<TaskSnapshot>(std::move(*snap));
}

qm::Result<std::optional<TaskSnapshot>> FileStore::GetTask(const Context& ctx, std::string_view workspace,
                                                           std::string_view task_id) {
  QM_ASSIGN_OR_RETURN(auto snap, getTaskRaw(ctx, workspace, task_id));
  // Only the returned copy is adjusted to the current time; the file keeps what was saved.
  // RenewRuntimeLease uses getTaskRaw for this reason, as it writes back what it reads.
  if (snap) snap->ReconcileRuntime(Now());
  return snap;
}

qm::Result<std::vector<TaskSnapshot>> FileStore::ListTasks(const Context& ctx, std::string_view workspace) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  QM_TRY(rejectSymlink(root));
  std::vector<TaskSnapshot> out;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    // No task has been saved in this workspace yet, so the list is empty.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Error::New(text::Sprintf("read task dir %s: %s", root, ec.message())));
  }
  // One time for the whole list, so that all tasks are judged against the same moment.
  TaskTime now = Now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // The status is that of the entry itself, so a link to a folder is passed over like a plain
    // file.
    if (!fs::is_directory(it->symlink_status(sec))) continue;
    std::string name = it->path().filename().string();
    if (!rejectSymlinkChain(root, join(root, name))) continue;
    auto snap = readSnapshot(join(root, name));
    // A folder without a readable snapshot is left out and does not fail the list. This also
    // passes over the .idempotency folder, which lies in the same root.
    if (!snap) continue;
    snap->ReconcileRuntime(now);
    out.push_back(std::move(*snap));
  }
  // Latest update first. Tasks with equal times come in no fixed order.
  std::sort(out.begin(), out.end(),
            [](const TaskSnapshot& a, const TaskSnapshot& b) { return a.UpdatedAt > b.UpdatedAt; });
  return out;
}

qm::Result<std::vector<TaskEvent>> FileStore::ListEvents(const Context& ctx, std::string_view workspace,
                                                         std::string_view task_id, int64_t after) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string name, safeID(task_id, style_));
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  std::string dir = join(root, name);
  QM_TRY(rejectSymlinkChain(root, dir));
  std::string path = join(dir, "events.jsonl");
  QM_TRY(rejectSymlink(path));
  auto f = taskfile::File::OpenReadNoFollow(path);
  if (!f) {
    if (osfile::IsNotExist(f.error())) return std::vector<TaskEvent>();
    return Fail(f.error());
  }
  QM_ASSIGN_OR_RETURN(std::string data, f->ReadAll());
  std::vector<TaskEvent> out;
  for (auto& e : parseEvents(data)) {
    // The bound is exclusive: after 2, the first event returned is number 3. Passing 0 returns the
    // whole log, as numbering starts at 1.
    if (e.Sequence > after) out.push_back(std::move(e));
  }
  std::sort(out.begin(), out.end(), [](const TaskEvent& a, const TaskEvent& b) { return a.Sequence < b.Sequence; });
  return out;
}

qm::Result<EventTail> FileStore::ReadEventTail(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                               int64_t offset) {
  // Follows the log by byte offset instead of sequence number. The caller passes the NextOffset of
  // one call as the offset of the next, and so gets only the lines completed in between.
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(std::string name, safeID(task_id, style_));
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  std::string path = join(join(root, name), "events.jsonl");
  QM_TRY(rejectSymlinkChain(root, path));
  EventTail tail;
  auto f = taskfile::File::OpenReadNoFollow(path);
  if (!f) {
    if (osfile::IsNotExist(f.error())) {
      // With no log yet, the offset is handed back unchanged and without a reset.
      tail.NextOffset = offset;
      return tail;
    }
    return Fail(f.error());
  }
  QM_ASSIGN_OR_RETURN(int64_t size, f->Size());
  int64_t pos = offset;
  // An offset past the end means the file is no longer the one the caller was following, as with
  // offset 500 in a file of 120 bytes. Reading starts over, and Reset tells the caller that
  // earlier events will come again. An offset equal to the size is valid and yields nothing.
  if (offset < 0 || offset > size) {
    pos = 0;
    tail.Reset = true;
  }
  tail.NextOffset = pos;
  std::string pending;
  // Two positions move here: pos counts the bytes read, NextOffset only those of finished lines.
  // For "A\nB\nC" from 0, NextOffset goes to 2 and then 4, while "C" stays in pending and is read
  // again from 4 next time. A line longer than one chunk gathers in pending until its newline
  // arrives.
  for (;;) {
    QM_ASSIGN_OR_RETURN(std::string chunk, f->ReadAt(pos, 4096));
    if (chunk.empty()) break;
    pos += static_cast<int64_t>(chunk.size());
    pending += chunk;
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), nl);
      // The offset moves on before decoding, so a line that does not decode is passed once and
      // does not hold up the tail.
      tail.NextOffset += static_cast<int64_t>(nl + 1);
      if (auto e = DecodeEvent(line)) tail.Items.push_back(std::move(*e));
      pending.erase(0, nl + 1);
    }
  }
  return tail;
}

qm::Result<bool> FileStore::RenewRuntimeLease(const Context& ctx, std::string_view workspace, std::string_view task_id,
                                              std::string_view owner_id, const TaskTime& lease_end) {
  // False means that there is nothing to renew: no owner, no task, another owner, or a job that
  // has ended. It is an answer for the caller, kept apart from a failure of the store.
  if (owner_id.empty() || lease_end.IsZero()) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    // The snapshot is read afresh on each attempt, so owner and state are checked again after a
    // conflict. If the job ended in the meantime, the next round returns false and the terminal
    // snapshot stays.
    QM_ASSIGN_OR_RETURN(auto snap, getTaskRaw(ctx, workspace, task_id));
    if (!snap) return false;
    if (snap->RuntimeOwnerID != owner_id || Terminal(snap->State) ||
        EffectiveRuntime(snap->RuntimeState) != RuntimeAlive) {
      return false;
    }
    // Reading and saving are not under one lock, so the version guards the gap. If this reads 5
    // and another writer saves 6 first, SaveTask finds 6 stored against 6 given and reports a
    // conflict.
    snap->Version += 1;
    snap->RuntimeLeaseUntil = lease_end;
    auto r = SaveTask(ctx, workspace, *snap);
    if (r) return true;
    // Only a conflict is worth another attempt. After four of them the conflict itself is
    // returned.
    if (!Is(r.error(), ErrTaskStoreVersionConflict)) return Fail(r.error());
  }
  return Fail(ErrTaskStoreVersionConflict);
}

// ---- Idempotency records ----

namespace {

// The lock is a file apart from the record, because the record is replaced or removed while the
// lock is held, and a lock on it would stay with the old file.
struct IdemPaths {
  std::string dir, record, lock;
};

// Root checks, the key's name, the folder (made here) and its two files.
qm::Result<IdemPaths> idempotencyPaths(std::string_view workspace, std::string_view key, path::PathStyle style,
                                       bool create) {
  QM_ASSIGN_OR_RETURN(std::string root, taskRoot(workspace));
  QM_ASSIGN_OR_RETURN(std::string name, safeID(key, style));
  IdemPaths p;
  p.dir = join(root, ".idempotency");
  QM_TRY(rejectSymlink(p.dir));
  // CheckIdempotency passes false so that a mere lookup leaves no folder behind. RecordIdempotency
  // also passes false but makes the folder itself, where a failed chmod counts as an error.
  if (create) {
    QM_TRY(osfile::MkdirAll(p.dir, 0700));
    (void)osfile::Chmod(p.dir, 0700);
  }
  p.record = join(p.dir, name + ".json");
  p.lock = join(p.dir, name + ".lock");
  QM_TRY(rejectSymlink(p.record));
  QM_TRY(rejectSymlink(p.lock));
  return p;
}

// The raw text of a record, opened without following a link.
qm::Result<std::string> readRecordFile(const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto f, taskfile::File::OpenReadNoFollow(path));
  return f.ReadAll();
}

// The returned file is the lock. Callers keep it in a local variable until they return, so that
// variable has to stay although nothing reads it.
qm::Result<taskfile::File> lockKey(const std::string& path) {
  QM_ASSIGN_OR_RETURN(auto f, taskfile::File::OpenNoFollow(path));
  (void)f.Chmod(0600);
  QM_TRY(f.Lock());
  return f;
}

qm::Result<> writeRecord(const std::string& path, const IdempotencyRecord& r) {
  QM_ASSIGN_OR_RETURN(std::string json, EncodeIdempotencyRecord(r));
  QM_TRY(fileutil::AtomicWriteFile(path, json, 0600));
  (void)osfile::Chmod(path, 0600);
  return Ok();
}

// Pending and ClaimedAt are left out, so a claim and its finished form count as the same request.
bool sameParams(const IdempotencyRecord& a, const IdempotencyRecord& b) {
  return a.Op == b.Op && a.TaskID == b.TaskID && a.Version == b.Version;
}

}  // namespace

// Takes no key lock and does not look at the context. A pending claim is returned like a finished
// record, so the caller has to check Pending.
qm::Result<std::optional<IdempotencyRecord>> FileStore::CheckIdempotency(const Context&, std::string_view workspace,
                                                                         std::string_view key) {
  QM_ASSIGN_OR_RETURN(IdemPaths p, idempotencyPaths(workspace, key, style_, false));
  auto text = readRecordFile(p.record);
  if (!text) {
    if (osfile::IsNotExist(text.error())) return std::optional<IdempotencyRecord>();
    return Fail(text.error());
  }
  auto rec = DecodeIdempotencyRecord(*text);
  if (!rec) return std::optional<IdempotencyRecord>();  // a damaged record reads as absent
  return std::optional<IdempotencyRecord>(std::move(*rec));
}

qm::Result<> FileStore::RecordIdempotency(const Context&, std::string_view workspace, const IdempotencyRecord& record) {
  QM_ASSIGN_OR_RETURN(IdemPaths p, idempotencyPaths(workspace, record.Key, style_, false));
  QM_TRY(mkdirPrivate(p.dir));
  QM_ASSIGN_OR_RETURN(std::string json, EncodeIdempotencyRecord(record));
  QM_TRY(rejectSymlink(p.record));
  // Creating the file decides between two writers, without the key lock. The one that finds it
  // already there compares its own record with it: equal parameters count as success, so a
  // repeated call does no harm, and different ones are a conflict.
  auto created = fileutil::AtomicCreateFile(p.record, json, 0600);
  if (created) return Ok();
  const auto* os = As<platform::OSError>(created.error());
  if (!os || os->code != EEXIST) return created;
  auto text = readRecordFile(p.record);
  if (!text) return Fail(text::GoErrorf("idempotency conflict: cannot read existing record: %w", text.error()));
  auto existing = DecodeIdempotencyRecord(*text);
  if (!existing) {
    return Fail(text::GoErrorf("idempotency conflict: cannot parse existing record: %w", existing.error()));
  }
  if (sameParams(*existing, record)) return Ok();
  return Fail(Error::New("idempotency key conflict: different params"));
}

// An empty result means the claim now belongs to the caller, who ends it with FinalizeIdempotency
// or ReleaseIdempotency. A returned record means the key is taken, either still pending or already
// finished. The lock covers the read and the write, so two callers cannot both win.
qm::Result<std::optional<IdempotencyRecord>> FileStore::ClaimIdempotency(const Context& ctx, std::string_view workspace,
                                                                         IdempotencyRecord record) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(IdemPaths p, idempotencyPaths(workspace, record.Key, style_, true));
  QM_ASSIGN_OR_RETURN(taskfile::File lock, lockKey(p.lock));
  TaskTime now = Now();
  auto text = readRecordFile(p.record);
  if (!text && !osfile::IsNotExist(text.error())) return Fail(text.error());
  if (text) {
    auto existing = DecodeIdempotencyRecord(*text);
    // A damaged record is renamed with the time in nanoseconds and the claim goes ahead, so the
    // key is not blocked and the old text is kept. If the rename fails for any reason but a
    // missing file, the claim stops.
    if (!existing) {
      std::string aside =
          p.record + ".corrupt-" +
          std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.instant.time_since_epoch()).count());
      auto moved = osfile::Rename(p.record, aside);
      if (!moved && !osfile::IsNotExist(moved.error())) {
        return Fail(text::GoErrorf("idempotency claim: parse existing record: %w (quarantine: %w)", existing.error(),
                                   moved.error()));
      }
    } else if (!existing->Pending) {
      return std::optional<IdempotencyRecord>(std::move(*existing));
    } else if (now.instant - existing->ClaimedAt.instant <= kIdempotencyClaimTimeout) {
      return std::optional<IdempotencyRecord>(std::move(*existing));
    } else {
      (void)osfile::Remove(p.record);  // abandoned more than five minutes ago
    }
  }
  // A claim time set by the caller is kept, and the timeout is then counted from it.
  if (record.ClaimedAt.IsZero()) record.ClaimedAt = now;
  record.Pending = true;
  QM_TRY(writeRecord(p.record, record));
  return std::optional<IdempotencyRecord>();
}

qm::Result<> FileStore::FinalizeIdempotency(const Context& ctx, std::string_view workspace,
                                            const IdempotencyRecord& record) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(IdemPaths p, idempotencyPaths(workspace, record.Key, style_, true));
  QM_ASSIGN_OR_RETURN(taskfile::File lock, lockKey(p.lock));
  // Finalizing needs an existing claim: a missing record is an error here, unlike in
  // ReleaseIdempotency.
  QM_ASSIGN_OR_RETURN(std::string text, readRecordFile(p.record));
  QM_ASSIGN_OR_RETURN(IdempotencyRecord stored, DecodeIdempotencyRecord(text));
  if (!sameParams(stored, record)) return Fail(Error::New("idempotency key conflict: different params"));
  // The stored record is written back with only Pending changed, so the claim time survives and
  // the caller's copy serves just for the comparison.
  stored.Pending = false;
  return writeRecord(p.record, stored);
}

qm::Result<> FileStore::ReleaseIdempotency(const Context& ctx, std::string_view workspace, std::string_view key) {
  if (Error e = ctxErr(ctx)) return Fail(e);
  QM_ASSIGN_OR_RETURN(IdemPaths p, idempotencyPaths(workspace, key, style_, true));
  QM_ASSIGN_OR_RETURN(taskfile::File lock, lockKey(p.lock));
  auto text = readRecordFile(p.record);
  if (!text) {
    // A missing record counts as released, so the call can be repeated.
    if (osfile::IsNotExist(text.error())) return Ok();
    return Fail(text.error());
  }
  QM_ASSIGN_OR_RETURN(IdempotencyRecord stored, DecodeIdempotencyRecord(*text));
  // A finished record stays, so that later requests with the same key still find it.
  if (!stored.Pending) return Ok();
  return osfile::Remove(p.record);
}

}  // namespace qm::taskmonitor
