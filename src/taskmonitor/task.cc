#include "taskmonitor/task.h"

#include "taskmonitor/idempotency.h"

#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/record.h"
#include "json/writer.h"
#include "platform/localzone.h"

namespace qm::taskmonitor {
namespace {

using JSON = nlohmann::json;

std::mutex now_mu;
NowFunc now_seam;

constexpr size_t kMaxIDBytes = 256;
constexpr size_t kMaxSummaryBytes = 1024;

std::string OffsetText(int64_t offset, bool colon) {
  const int64_t a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}{}{:02d}", offset < 0 ? '-' : '+', a / 3600, colon ? ":" : "", a % 3600 / 60);
}

Error TooLong(std::string_view record, std::string_view field, size_t max) {
  return Errorf("{}.{} exceeds max length {}", record, field, max);
}

// Reading: the shared record reader, plus times that keep their offset.
class Reader : public json::Record {
 public:
  Reader(const JSON& obj, std::string type) : json::Record(&obj, std::move(type)) {}

  Result<> Time(std::string_view key, TaskTime& out) const {
    const JSON* v = Find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return Fail(Mismatch(*v, key, "time.Time"));
    auto p = text::ParseRFC3339WithOffset(v->get<std::string>());
    if (!p) return Fail(p.error());
    out = TaskTime{p->instant, p->offset_seconds, ""};
    // A time in this machine's zone reads with its abbreviation, as Go's Local does.
    if (out.IsZero()) {
      out.zone = "UTC";
    } else if (const platform::ZoneAt z = platform::LocalZoneAt(out.instant); z.offset_seconds == out.offset) {
      out.zone = z.abbreviation;
    }
    return Ok();
  }
};

Result<JSON> DecodeObject(std::string_view text, std::string_view type) {
  QM_ASSIGN_OR_RETURN(JSON v, json::Decode(text));
  if (v.is_null()) return JSON::object();
  if (!v.is_object())
    return Failf("json: cannot unmarshal {} into Go value of type taskmonitor.{}", v.is_array() ? "array" : "value",
                 type);
  return v;
}

}  // namespace

TaskTime LocalTime(Time t) {
  const platform::ZoneAt z = platform::LocalZoneAt(t);
  return TaskTime{t, z.offset_seconds, z.abbreviation};
}

std::string FormatTime(const TaskTime& t) { return text::RFC3339WithOffset(t.instant, t.IsZero() ? 0 : t.offset); }

std::string TimeString(const TaskTime& t) {
  // The RFC 3339 text rearranged: date, clock with its fraction, offset, zone.
  const int64_t off = t.IsZero() ? 0 : t.offset;
  const std::string r = text::RFC3339WithOffset(t.instant, off);
  const size_t tpos = r.find('T');
  const size_t zpos = r.find_first_of("Z+-", tpos);
  const std::string zone = t.IsZero() ? "UTC" : t.zone.empty() ? OffsetText(off, false) : t.zone;
  return fmt::format("{} {} {} {}", r.substr(0, tpos), r.substr(tpos + 1, zpos - tpos - 1), OffsetText(off, false),
                     zone);
}

TaskTime Now() {
  NowFunc f;
  {
    std::lock_guard lock(now_mu);
    f = now_seam;
  }
  return f ? f() : LocalTime(DefaultClock().Now());
}

ScopedNowFunc::ScopedNowFunc(NowFunc f) {
  std::lock_guard lock(now_mu);
  prev_ = std::exchange(now_seam, std::move(f));
}

ScopedNowFunc::~ScopedNowFunc() {
  std::lock_guard lock(now_mu);
  now_seam = std::move(prev_);
}

bool IsKnown(std::string_view s) { return s == StateQueued || s == StateRunning || s == StateWaiting || Terminal(s); }

bool Terminal(std::string_view s) {
  return s == StateSucceeded || s == StateFailed || s == StateCancelled || s == StateStale;
}

bool ValidTransition(std::string_view from, std::string_view to) {
  if (from == to || Terminal(from)) return false;
  if (!IsKnown(to)) return true;
  if (from == StateQueued) return to == StateRunning || to == StateCancelled || to == StateStale;
  if (from == StateRunning) return to != StateQueued;
  if (from == StateWaiting) return to != StateQueued;
  return true;
}

std::string_view EffectiveRuntime(std::string_view r) { return r.empty() ? RuntimeUnknown : r; }

bool RuntimeIsKnown(std::string_view r) {
  const std::string_view e = EffectiveRuntime(r);
  return e == RuntimeAlive || e == RuntimeExited || e == RuntimeUnknown;
}

void TaskSnapshot::ReconcileRuntime(const TaskTime& now) {
  if (EffectiveRuntime(RuntimeState) != RuntimeAlive || RuntimeLeaseUntil.IsZero()) return;
  if (now.instant < RuntimeLeaseUntil.instant) return;
  RuntimeState = std::string(RuntimeExited);
  if (!Terminal(State)) State = std::string(StateStale);
}

Error TaskSnapshot::Validate() const {
  constexpr std::string_view R = "TaskSnapshot";
  if (TaskID.empty()) return Error::New("TaskSnapshot.TaskID is required");
  if (State.empty()) return Error::New("TaskSnapshot.State is required");
  if (CreatedAt.IsZero()) return Error::New("TaskSnapshot.CreatedAt is required");
  if (UpdatedAt.IsZero()) return Error::New("TaskSnapshot.UpdatedAt is required");
  if (UpdatedAt.instant < CreatedAt.instant)
    return Errorf("TaskSnapshot.UpdatedAt ({}) is before CreatedAt ({})", TimeString(UpdatedAt), TimeString(CreatedAt));
  if (SchemaVersion <= 0) return Errorf("TaskSnapshot.SchemaVersion must be positive, got {}", SchemaVersion);
  if (TaskID.size() > kMaxIDBytes) return TooLong(R, "TaskID", kMaxIDBytes);
  if (JobID.size() > kMaxIDBytes) return TooLong(R, "JobID", kMaxIDBytes);
  if (SessionID.size() > kMaxIDBytes) return TooLong(R, "SessionID", kMaxIDBytes);
  if (ErrorCode.size() > kMaxIDBytes) return TooLong(R, "ErrorCode", kMaxIDBytes);
  if (RuntimeState.size() > kMaxIDBytes) return TooLong(R, "RuntimeState", kMaxIDBytes);
  if (RuntimeOwnerID.size() > kMaxIDBytes) return TooLong(R, "RuntimeOwnerID", kMaxIDBytes);
  if (!RuntimeLeaseUntil.IsZero() && RuntimeLeaseUntil.instant < CreatedAt.instant)
    return Error::New("TaskSnapshot.RuntimeLeaseUntil is before CreatedAt");
  if (ErrorSummary.size() > kMaxSummaryBytes) return TooLong(R, "ErrorSummary", kMaxSummaryBytes);
  return Error();
}

Error TaskEvent::Validate() const {
  constexpr std::string_view R = "TaskEvent";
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

Result<std::string> EncodeSnapshot(const TaskSnapshot& s) {
  json::Writer w;
  w.BeginObject()
      .KeyInt("schema_version", s.SchemaVersion)
      .KeyString("task_id", s.TaskID)
      .KeyStringOmitEmpty("job_id", s.JobID)
      .KeyString("session_id", s.SessionID)
      .KeyString("state", s.State)
      .KeyStringOmitEmpty("runtime_state", s.RuntimeState)
      .KeyString("runtime_lease_until", FormatTime(s.RuntimeLeaseUntil))
      .KeyStringOmitEmpty("runtime_owner_id", s.RuntimeOwnerID)
      .KeyUint("version", s.Version)
      .KeyString("created_at", FormatTime(s.CreatedAt))
      .KeyString("updated_at", FormatTime(s.UpdatedAt))
      .KeyStringOmitEmpty("error_code", s.ErrorCode)
      .KeyStringOmitEmpty("error_summary", s.ErrorSummary)
      .EndObject();
  return std::move(w).Finish();
}

Result<TaskSnapshot> DecodeSnapshot(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "TaskSnapshot"));
  TaskSnapshot s;
  Reader r(v, "TaskSnapshot");
  QM_TRY(r.Int("schema_version", s.SchemaVersion));
  QM_TRY(r.String("task_id", s.TaskID));
  QM_TRY(r.String("job_id", s.JobID));
  QM_TRY(r.String("session_id", s.SessionID));
  QM_TRY(r.String("state", s.State, "taskmonitor.TaskState"));
  QM_TRY(r.String("runtime_state", s.RuntimeState, "taskmonitor.RuntimeState"));
  QM_TRY(r.Time("runtime_lease_until", s.RuntimeLeaseUntil));
  QM_TRY(r.String("runtime_owner_id", s.RuntimeOwnerID));
  QM_TRY(r.Uint("version", s.Version));
  QM_TRY(r.Time("created_at", s.CreatedAt));
  QM_TRY(r.Time("updated_at", s.UpdatedAt));
  QM_TRY(r.String("error_code", s.ErrorCode));
  QM_TRY(r.String("error_summary", s.ErrorSummary));
  return s;
}

Result<std::string> EncodeEvent(const TaskEvent& e) {
  json::Writer w;
  w.BeginObject()
      .KeyInt("sequence", e.Sequence)
      .KeyString("timestamp", FormatTime(e.Timestamp))
      .KeyString("event_type", e.EventType)
      .KeyString("task_id", e.TaskID)
      .KeyString("session_id", e.SessionID)
      .KeyString("state", e.State)
      .KeyStringOmitEmpty("runtime_state", e.RuntimeState)
      .KeyStringOmitEmpty("error_code", e.ErrorCode)
      .KeyStringOmitEmpty("error_summary", e.ErrorSummary)
      .EndObject();
  return std::move(w).Finish();
}

Result<TaskEvent> DecodeEvent(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "TaskEvent"));
  TaskEvent e;
  Reader r(v, "TaskEvent");
  QM_TRY(r.Int("sequence", e.Sequence, "int64"));
  QM_TRY(r.Time("timestamp", e.Timestamp));
  QM_TRY(r.String("event_type", e.EventType));
  QM_TRY(r.String("task_id", e.TaskID));
  QM_TRY(r.String("session_id", e.SessionID));
  QM_TRY(r.String("state", e.State, "taskmonitor.TaskState"));
  QM_TRY(r.String("runtime_state", e.RuntimeState, "taskmonitor.RuntimeState"));
  QM_TRY(r.String("error_code", e.ErrorCode));
  QM_TRY(r.String("error_summary", e.ErrorSummary));
  return e;
}

// ---- Idempotency records (their codec shares the time reader) ----

Result<std::string> EncodeIdempotencyRecord(const IdempotencyRecord& r) {
  json::Writer w;
  w.BeginObject()
      .KeyString("key", r.Key)
      .KeyString("op", r.Op)
      .KeyString("task_id", r.TaskID)
      .KeyUint("version", r.Version)
      .KeyBoolOmitEmpty("pending", r.Pending)
      .KeyString("claimed_at", FormatTime(r.ClaimedAt))
      .EndObject();
  return std::move(w).Finish();
}

Result<IdempotencyRecord> DecodeIdempotencyRecord(std::string_view text) {
  QM_ASSIGN_OR_RETURN(JSON v, DecodeObject(text, "IdempotencyRecord"));
  IdempotencyRecord r;
  Reader rd(v, "IdempotencyRecord");
  QM_TRY(rd.String("key", r.Key));
  QM_TRY(rd.String("op", r.Op));
  QM_TRY(rd.String("task_id", r.TaskID));
  QM_TRY(rd.Uint("version", r.Version));
  QM_TRY(rd.Bool("pending", r.Pending));
  QM_TRY(rd.Time("claimed_at", r.ClaimedAt));
  return r;
}

}  // namespace qm::taskmonitor
