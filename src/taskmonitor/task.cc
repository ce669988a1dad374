/*
 * Defines the JSON form of the task records and the rules they obey. Each record type has one
 * field list, which runs with a writer to encode and with a reader to decode, so both directions
 * share the same keys; times pass through one codec that keeps their offset. The state, runtime
 * and validation functions look only at the values they are given. The one piece of shared state
 * is the replaceable clock, guarded by a mutex. Decoding does not validate, so a caller that needs
 * a sound record must call Validate itself.
 */
#include "taskmonitor/task.h"

#include "taskmonitor/idempotency.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "json/fields.h"
#include "json/writer.h"
#include "platform/localzone.h"

namespace qm::taskmonitor {
namespace {

using JSON = nlohmann::json;

std::mutex now_mu;
// An empty function means the real clock. Read and replace it only under now_mu.
NowFunc now_seam;

// Limits count bytes, not characters, so text outside ASCII reaches them sooner. A value of
// exactly the limit still passes.
constexpr size_t kMaxIDBytes = 256;
constexpr size_t kMaxSummaryBytes = 1024;

// The sign is split off first so that division and remainder work on a positive number: -12600
// gives 3 hours and 30 minutes, hence -0330. Seconds below a full minute are dropped.
std::string OffsetText(int64_t offset, bool colon) {
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}{}{:02d}", offset < 0 ? '-' : '+', a / 3600, colon ? ":" : "", a % 3600 / 60);
}

Error TooLong(std::string_view record, std::string_view field, size_t max) {
  return Errorf("{}.{} exceeds max length {}", record, field, max);
}

// Task times keep their offset both ways.
struct TaskTimeCodec {
  void Write(json::Writer& w, const TaskTime& t) const { w.String(FormatTime(t)); }
  Result<> Read(const json::Record& r, std::string_view key, TaskTime& out) const {
    const JSON* v = r.Find(key);
    // A missing key is not an error and leaves the time as it was, which is the zero time in a
    // fresh record. Validate catches it where the time is required.
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(r.Mismatch(*v, key, "time.Time"));
    auto p = text::ParseRFC3339WithOffset(v->get<std::string>());
    if (!p) return Fail(p.error());
    // The zone starts empty because the text carries only an offset. If it stays empty, TimeString
    // prints the offset in its place.
    out = TaskTime{p->instant, p->offset_seconds, ""};
    // A time in this machine's zone reads with its abbreviation, as Go's Local does.
    if (out.IsZero()) {
      out.zone = "UTC";
    } else if (const platform::ZoneAt z = platform::LocalZoneAt(out.instant); z.offset_seconds == out.offset) {
      // The local zone is looked up for the instant read, not for today, so a summer time read in
      // winter still gets its summer abbreviation.
      out.zone = z.abbreviation;
    }
    return Ok();
  }
};

// The records of the task files, one field list each for writing and reading.
struct SnapshotFields {
  // V is the writer or the reader, and M is const when writing. The order of the calls is the
  // order of the keys on disk, and changing a key here means that files written earlier no longer
  // fill that field.
  template <class V, class M>
  void operator()(V& v, M& s) const {
    v.Int("schema_version", s.SchemaVersion);
    v.String("task_id", s.TaskID);
    v.String("job_id", s.JobID, json::kOmitEmpty);
    v.String("session_id", s.SessionID);
    v.String("state", s.State, json::Omit::kNever, "taskmonitor.TaskState");
    v.String("runtime_state", s.RuntimeState, json::kOmitEmpty, "taskmonitor.RuntimeState");
    v.Custom("runtime_lease_until", s.RuntimeLeaseUntil, TaskTimeCodec{});
    v.String("runtime_owner_id", s.RuntimeOwnerID, json::kOmitEmpty);
    v.Uint("version", s.Version);
    v.Custom("created_at", s.CreatedAt, TaskTimeCodec{});
    v.Custom("updated_at", s.UpdatedAt, TaskTimeCodec{});
    v.String("error_code", s.ErrorCode, json::kOmitEmpty);
    v.String("error_summary", s.ErrorSummary, json::kOmitEmpty);
  }
};

struct EventFields {
  template <class V, class M>
  void operator()(V& v, M& e) const {
    v.Int("sequence", e.Sequence, json::Omit::kNever, "int64");
    v.Custom("timestamp", e.Timestamp, TaskTimeCodec{});
    v.String("event_type", e.EventType);
    v.String("task_id", e.TaskID);
    v.String("session_id", e.SessionID);
    v.String("state", e.State, json::Omit::kNever, "taskmonitor.TaskState");
    v.String("runtime_state", e.RuntimeState, json::kOmitEmpty, "taskmonitor.RuntimeState");
    v.String("error_code", e.ErrorCode, json::kOmitEmpty);
    v.String("error_summary", e.ErrorSummary, json::kOmitEmpty);
  }
};

struct IdempotencyFields {
  template <class V, class M>
  void operator()(V& v, M& r) const {
    v.String("key", r.Key);
    v.String("op", r.Op);
    v.String("task_id", r.TaskID);
    v.Uint("version", r.Version);
    // A false value is left out, so the key appears only while a claim is pending.
    v.Bool("pending", r.Pending, json::kOmitEmpty);
    v.Custom("claimed_at", r.ClaimedAt, TaskTimeCodec{});
  }
};

template <class T, class F>
Result<std::string> EncodeRecord(const T& rec, F fields) {
  json::Writer w;
  json::FieldWriter(w).Record(rec, fields);
  return std::move(w).Finish();
}

// A JSON null counts as an empty object, so it decodes to a record of default values without an
// error. Any other value that is not an object is refused.
Result<JSON> DecodeObject(std::string_view text, std::string_view type) {
  QM_ASSIGN_OR_RETURN(JSON v, json::Decode(text));
  if (v.is_null()) return JSON::object();
  if (!v.is_object())
    return Failf("json: cannot unmarshal {} into Go value of type taskmonitor.{}", v.is_array() ? "array" : "value",
                 type);
  return v;
}

}  // namespace

// The offset belongs to that instant, so two times on either side of a clock change can carry
// different offsets.
TaskTime LocalTime(Time t) {
  const platform::ZoneAt z = platform::LocalZoneAt(t);
  return TaskTime{t, z.offset_seconds, z.abbreviation};
}

// The zero time is always written with offset 0, whatever offset it carries, so it has a single
// text form.
std::string FormatTime(const TaskTime& t) { return text::RFC3339WithOffset(t.instant, t.IsZero() ? 0 : t.offset); }

std::string TimeString(const TaskTime& t) {
  // The RFC 3339 text rearranged: date, clock with its fraction, offset, zone.
  const int64_t off = t.IsZero() ? 0 : t.offset;
  const std::string r = text::RFC3339WithOffset(t.instant, off);
  const size_t tpos = r.find('T');
  // The search starts at the T because the date has dashes of its own. In
  // 2026-01-02T03:04:05.5+01:00 the T is at 10 and the plus at 21, which leaves the ten characters
  // of 03:04:05.5 between them.
  const size_t zpos = r.find_first_of("Z+-", tpos);
  // Without an abbreviation the offset stands in for the zone, so such a time ends in "+0100
  // +0100".
  const std::string zone = t.IsZero() ? "UTC" : t.zone.empty() ? OffsetText(off, false) : t.zone;
  return fmt::format("{} {} {} {}", r.substr(0, tpos), r.substr(tpos + 1, zpos - tpos - 1), OffsetText(off, false),
                     zone);
}

TaskTime Now() {
  NowFunc f;
  {
    std::lock_guard lock(now_mu);
    // The function is copied under the lock and called after it is released. A replacement clock
    // may therefore call Now itself without a deadlock.
    f = now_seam;
  }
  return f ? f() : LocalTime(DefaultClock().Now());
}

ScopedNowFunc::ScopedNowFunc(NowFunc f) {
  std::lock_guard lock(now_mu);
  // The previous function is kept, so scopes can be nested.
  prev_ = std::exchange(now_seam, std::move(f));
}

// Scopes must end in reverse order. If A is replaced by B and A ends first, the real clock returns
// while B still lives, and B then puts A's function back.
ScopedNowFunc::~ScopedNowFunc() {
  std::lock_guard lock(now_mu);
  now_seam = std::move(prev_);
}

bool IsKnown(std::string_view s) { return s == StateQueued || s == StateRunning || s == StateWaiting || Terminal(s); }

// Stale counts as finished, so ValidTransition lets no task leave it.
bool Terminal(std::string_view s) {
  return s == StateSucceeded || s == StateFailed || s == StateCancelled || s == StateStale;
}

// Staying in the same state is not a transition. A queued task cannot go straight to succeeded,
// failed or waiting; it has to run first.
bool ValidTransition(std::string_view from, std::string_view to) {
  if (from == to || Terminal(from)) return false;
  // An unknown target is accepted from any unfinished state, before the rules for each state are
  // applied.
  if (!IsKnown(to)) return true;
  if (from == StateQueued) return to == StateRunning || to == StateCancelled || to == StateStale;
  if (from == StateRunning) return to != StateQueued;
  if (from == StateWaiting) return to != StateQueued;
  // Only an unknown starting state gets here, and it may move to any known state.
  return true;
}

// The result may point into the caller's string and is valid only as long as that string.
std::string_view EffectiveRuntime(std::string_view r) { return r.empty() ? RuntimeUnknown : r; }

// An empty runtime counts as known, because it reads as "unknown", which is one of the three
// accepted values.
bool RuntimeIsKnown(std::string_view r) {
  const std::string_view e = EffectiveRuntime(r);
  return e == RuntimeAlive || e == RuntimeExited || e == RuntimeUnknown;
}

void TaskSnapshot::ReconcileRuntime(const TaskTime& now) {
  // A task without a lease never expires here, however old it is.
  if (EffectiveRuntime(RuntimeState) != RuntimeAlive || RuntimeLeaseUntil.IsZero()) return;
  // The lease end itself is already too late: with a lease until 12:00:30, a check at exactly
  // 12:00:30 gives exited.
  if (now.instant < RuntimeLeaseUntil.instant) return;
  RuntimeState = std::string(RuntimeExited);
  // A finished task keeps its result and only its runtime changes. Version and UpdatedAt are not
  // touched.
  if (!Terminal(State)) State = std::string(StateStale);
}

// Returns the first broken rule, or an empty Error when all hold. The state only has to be
// present, so an unknown one passes.
Error TaskSnapshot::Validate() const {
  constexpr std::string_view R = "TaskSnapshot";
  if (TaskID.empty()) return Error::New("TaskSnapshot.TaskID is required");
  if (State.empty()) return Error::New("TaskSnapshot.State is required");
  if (CreatedAt.IsZero()) return Error::New("TaskSnapshot.CreatedAt is required");
  if (UpdatedAt.IsZero()) return Error::New("TaskSnapshot.UpdatedAt is required");
  // Equal times are fine, as in a snapshot that has just been created.
  if (UpdatedAt.instant < CreatedAt.instant)
    return Errorf("TaskSnapshot.UpdatedAt ({}) is before CreatedAt ({})", TimeString(UpdatedAt), TimeString(CreatedAt));
  if (SchemaVersion <= 0) return Errorf("TaskSnapshot.SchemaVersion must be positive, got {}", SchemaVersion);
  if (TaskID.size() > kMaxIDBytes) return TooLong(R, "TaskID", kMaxIDBytes);
  if (JobID.size() > kMaxIDBytes) return TooLong(R, "JobID", kMaxIDBytes);
  if (SessionID.size() > kMaxIDBytes) return TooLong(R, "SessionID", kMaxIDBytes);
  if (ErrorCode.size() > kMaxIDBytes) return TooLong(R, "ErrorCode", kMaxIDBytes);
  if (RuntimeState.size() > kMaxIDBytes) return TooLong(R, "RuntimeState", kMaxIDBytes);
  if (RuntimeOwnerID.size() > kMaxIDBytes) return TooLong(R, "RuntimeOwnerID", kMaxIDBytes);
  // The lease is optional, but one that is set may not end before the task was created.
  if (!RuntimeLeaseUntil.IsZero() && RuntimeLeaseUntil.instant < CreatedAt.instant)
    return Error::New("TaskSnapshot.RuntimeLeaseUntil is before CreatedAt");
  if (ErrorSummary.size() > kMaxSummaryBytes) return TooLong(R, "ErrorSummary", kMaxSummaryBytes);
  return Error();
}

Error TaskEvent::Validate() const {
  constexpr std::string_view R = "TaskEvent";
  // The sequence is checked first, so an event must have its number before it is validated.
  if (Sequence <= 0) return Errorf("TaskEvent.Sequence must be positive, got {}", Sequence);
  if (TaskID.empty()) return Error::New("TaskEvent.TaskID is required");
  if (State.empty()) return Error::New("TaskEvent.State is required");
  if (EventType.empty()) return Error::New("TaskEvent.EventType is required");
  if (Timestamp.IsZero()) return Error::New("TaskEvent.Timestamp is required");
  if (TaskID.size() > kMaxIDBytes) return TooLong(R, "TaskID", kMaxIDBytes);
  if (SessionID.size() > kMaxIDBytes) return TooLong(R, "SessionID", kMaxIDBytes);
  if (EventType.size() > kMaxIDBytes) return TooLong(R, "EventType", kMaxIDBytes);
  if (ErrorCode.size() > kMaxIDBytes) return TooLong(R, "ErrorCode", kMaxIDBytes);
  if (RuntimeState.size() > kMaxIDBytes) return TooLong(R, "RuntimeState", kMaxIDBytes);
  if (ErrorSummary.size() > kMaxSummaryBytes) return TooLong(R, "ErrorSummary", kMaxSummaryBytes);
  return Error();
}

Result<std::string> EncodeSnapshot(const TaskSnapshot& s) { return EncodeRecord(s, SnapshotFields{}); }

Result<TaskSnapshot> DecodeSnapshot(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "TaskSnapshot"));
  TaskSnapshot out;
  // The record reads through a pointer to v, so v has to stay alive until the fields are filled.
  json::Record r(&v, "TaskSnapshot");
  QM_TRY(json::FieldReader(r).Fill(out, SnapshotFields{}));
  return out;
}

Result<std::string> EncodeEvent(const TaskEvent& e) { return EncodeRecord(e, EventFields{}); }

// Keys that are absent keep their defaults, so an empty object decodes without an error and is
// refused only by Validate, for its sequence of 0.
Result<TaskEvent> DecodeEvent(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "TaskEvent"));
  TaskEvent out;
  json::Record r(&v, "TaskEvent");
  QM_TRY(json::FieldReader(r).Fill(out, EventFields{}));
  return out;
}

// ---- Idempotency records (their codec shares the time reader) ----

Result<std::string> EncodeIdempotencyRecord(const IdempotencyRecord& r) { return EncodeRecord(r, IdempotencyFields{}); }

Result<IdempotencyRecord> DecodeIdempotencyRecord(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "IdempotencyRecord"));
  IdempotencyRecord out;
  json::Record r(&v, "IdempotencyRecord");
  QM_TRY(json::FieldReader(r).Fill(out, IdempotencyFields{}));
  return out;
}

}  // namespace qm::taskmonitor
