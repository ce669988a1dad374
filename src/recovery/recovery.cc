/*
 * Turns the failure records of a session's tasks into JSON and back, keeps them in a file beside
 * the session, and prepares the text and approval records of prompts. One field list per record
 * serves both directions: FieldTree writes through it and OrderedFieldReader fills through it, so
 * a key is named once. SaveSnapshot builds a tree from the task states and replaces the file;
 * LoadSnapshot checks the size, decodes the text and reads task by task, and one bad record fails
 * the whole load. No state is kept between calls.
 */
#include "recovery/recovery.h"
#include "recovery/gate_internal.h"

#include <filesystem>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/raw.h"
#include "json/record.h"
#include "platform/localzone.h"
#include "text/rfc3339.h"
#include "text/strings.h"
#include "text/utf8.h"

namespace qm::recovery {

namespace {

// A recovery file is small; anything far larger is not ours.
constexpr uintmax_t kMaxSnapshotBytes = 8u << 20;
// Counted in bytes, with the three bytes of the "…" included.
constexpr int kDiagnosisNoteBytes = 400;
constexpr size_t kMaxDiagnosisNotes = 4;

// Raw arguments back as text; absent and null leave out alone.
Result<> rawArgs(const json::OrderedRecord& r, std::string& out) {
  const auto* v = r.Find("args");
  if (v == nullptr) return Ok();
  // The text is encoded afresh from the parsed value, so its white space need not match what was
  // saved.
  QM_ASSIGN_OR_RETURN(out, json::Encode(*v));
  return Ok();
}

Result<PendingProposal> pendingFromJSON(const json::OrderedRecord& r) {
  PendingProposal p;
  // Pairs each key with a pointer into p, which stays in place until the loop is done. The three
  // TaskGrant members have no key and stay empty, so a proposal read from a file never offers a
  // task grant.
  const std::pair<const char*, std::string*> fields[] = {
      {"tool", &p.Tool},           {"subject", &p.Subject},     {"preview", &p.Preview},
      {"fingerprint", &p.Fingerprint}, {"source_agent", &p.SourceAgent}, {"change_kind", &p.ChangeKind},
      {"rationale", &p.Rationale}, {"diagnosis", &p.Diagnosis}, {"failure", &p.Failure},
      {"proposed", &p.Proposed},   {"plan_before", &p.PlanBefore}, {"plan_after", &p.PlanAfter},
  };
  for (const auto& [key, out] : fields) QM_TRY(r.String(key, *out));
  QM_TRY(rawArgs(r, p.Args));
  return p;
}

// A pending proposal, read the record reader's way.
struct pendingCodec {
  // Only Read is needed, because taskStateFields visits this codec only when it fills a state. The
  // optional is set from inside the callback.
  Result<> Read(const json::OrderedRecord& r, std::string_view key, std::optional<PendingProposal>& out) const {
    return r.Object(key, "PendingProposal", "recovery.PendingProposal",
                    [&](const json::OrderedRecord& pr) -> Result<> {
                      QM_ASSIGN_OR_RETURN(out, pendingFromJSON(pr));
                      return Ok();
                    });
  }
};

// Written in local time with its offset; absent or empty reads as the zero time.
struct createdAtCodec {
  nlohmann::ordered_json Tree(const std::chrono::system_clock::time_point& t) const {
    Time at = std::chrono::time_point_cast<Duration>(t);
    // Uses the offset in force at that moment, not the present one: a failure from July saved in
    // January keeps its summer offset.
    return text::RFC3339WithOffset(at, platform::LocalZoneAt(at).offset_seconds);
  }
  Result<> Read(const json::OrderedRecord& r, std::string_view key, std::chrono::system_clock::time_point& t) const {
    std::string created;
    QM_TRY(r.String(key, created));
    // Leaves t as the caller had it, which is the default value in a fresh FailureEvent.
    if (created.empty()) return Ok();
    QM_ASSIGN_OR_RETURN(Time at, text::ParseRFC3339(created));
    t = std::chrono::time_point_cast<std::chrono::system_clock::duration>(at);
    return Ok();
  }
};

// Raw arguments spliced in; arguments that are not JSON cannot be, and the
// rest of the record is still worth keeping, so they are left out.
struct argsCodec {
  // Tree splices the text in as it stands, so validity has to be settled here first.
  bool Empty(const std::string& args) const { return text::TrimSpace(args).empty() || !json::Valid(args); }
  nlohmann::ordered_json Tree(const std::string& args) const { return json::RawOrdered(args); }
  // The key is ignored because rawArgs looks up "args" itself; under another key this codec would
  // still read "args".
  Result<> Read(const json::OrderedRecord& r, std::string_view, std::string& out) const { return rawArgs(r, out); }
};

// The order of the calls is the order of the keys in the file. The tool and created_at lines carry
// no omit flag and so are written even when empty; a repeat count of 0, for one, leaves no key and
// reads back as 0.
struct failureFields {
  template <class V, class M>
  void operator()(V& v, M& f) const {
    v.String("class", f.Class, json::kOmitEmpty);
    v.String("tool", f.Tool);
    v.String("args_summary", f.ArgsSummary, json::kOmitEmpty);
    v.String("subject", f.Subject, json::kOmitEmpty);
    v.String("err_summary", f.ErrSummary, json::kOmitEmpty);
    v.String("output_excerpt", f.OutputExcerpt, json::kOmitEmpty);
    v.String("source_agent", f.SourceAgent, json::kOmitEmpty);
    v.String("task_id", f.TaskID, json::kOmitEmpty);
    v.String("task_scope_id", f.TaskScopeID, json::kOmitEmpty);
    v.Bool("read_only", f.ReadOnly, json::kOmitEmpty);
    v.Bool("verification", f.Verification, json::kOmitEmpty);
    v.Bool("mutates", f.Mutates, json::kOmitEmpty);
    v.Int("repeat_count", f.RepeatCount, json::kOmitEmpty);
    v.Custom("created_at", f.CreatedAt, createdAtCodec{});
    v.Custom("args", f.Args, argsCodec{}, json::kOmitEmpty);
    v.String("fingerprint", f.Fingerprint, json::kOmitEmpty);
    v.Int("safe_retry_left", f.SafeRetryLeft, json::kOmitEmpty);
    v.Strings("diagnosis_notes", f.DiagnosisNotes, json::kOmitEmpty);
  }
};

Result<FailureEvent> failureFromRecord(const json::OrderedRecord& r) {
  FailureEvent f;
  // Filling starts from a default record, so a key the file lacks keeps its default.
  QM_TRY(json::OrderedFieldReader(r).Fill(f, failureFields{}));
  return f;
}

// The state of one task in the file. A pending proposal and the review
// count are read (older files hold them) but never written.
struct taskStateFields {
  template <class V, class M>
  void operator()(V& v, M& s) const {
    v.String("phase", s.Phase);
    // An unset failure leaves no key, even without the omit flag.
    v.Object("failure", s.Failure, "FailureEvent", "recovery.FailureEvent", failureFields{});
    v.Object("last_failure", s.LastFailure, "FailureEvent", "recovery.FailureEvent", failureFields{});
    // M is const when a state is written and plain when one is filled, so this branch does not
    // exist for the writer. That is why pendingCodec can do without a Tree method.
    if constexpr (!std::is_const_v<M>) {
      v.Custom("pending", s.Pending, pendingCodec{});
    }
    v.String("approval_id", s.ApprovalID, json::kOmitEmpty);
    v.Int("consecutive_fails", s.ConsecutiveFails, json::kOmitEmpty);
    if constexpr (!std::is_const_v<M>) {
      v.Int("review_blocks", s.ReviewBlocks);
    }
    v.Bool("tail_injected", s.TailInjected, json::kOmitEmpty);
    v.String("episode_id", s.EpisodeID, json::kOmitEmpty);
  }
};

Result<TaskState> taskStateFromRecord(const json::OrderedRecord& r) {
  TaskState s;
  QM_TRY(json::OrderedFieldReader(r).Fill(s, taskStateFields{}));
  return s;
}

}  // namespace

nlohmann::ordered_json FailureEventJSON(const FailureEvent& f) { return json::FieldTree::Of(f, failureFields{}); }

Result<FailureEvent> FailureEventFromJSON(const nlohmann::ordered_json& v) {
  QM_ASSIGN_OR_RETURN(auto r, json::OrderedRecord::Root(v, "FailureEvent", "recovery.FailureEvent"));
  return failureFromRecord(r);
}

nlohmann::ordered_json TaskStateJSON(const TaskState& s) { return json::FieldTree::Of(s, taskStateFields{}); }

std::string SnapshotPath(std::string_view session_path) {
  std::string p = text::Trimmed(session_path);
  if (p.empty()) return {};
  // ".jsonl" has 6 characters: "a/s1.jsonl" becomes "a/s1.recovery.json", while "a/s2" just gets
  // the new ending.
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".recovery.json";
}

Result<> SaveSnapshot(std::string_view session_path, const TaskStates& tasks) {
  std::string path = SnapshotPath(session_path);
  if (path.empty()) return Ok();
  // With no tasks the document stays "{}" and is still written, so states saved earlier do not
  // come back at the next load.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!tasks.empty()) {
    doc["tasks"] = nlohmann::ordered_json::object();
    for (const auto& [id, state] : tasks) doc["tasks"][id] = TaskStateJSON(state);
  }
  auto text = json::EncodeIndent(doc, "", "  ");
  if (!text) return Fail(text.error());
  // Atomic replacement leaves either the old file or the new one, not half of one. Mode 0600 keeps
  // the recorded commands and output to the owner.
  return fileutil::AtomicWriteFile(path, *text, 0600);
}

Result<std::optional<TaskStates>> LoadSnapshot(std::string_view session_path) {
  std::string path = SnapshotPath(session_path);
  if (path.empty()) return std::optional<TaskStates>{};
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // A missing file is the normal case for a session without saved state. Other errors are
  // reported, so that an unreadable file is not taken for an empty one.
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<TaskStates>{};
    return Fail(Errorf("read recovery snapshot {}: {}", path, ec.message()));
  }
  // Checked before the read, so that an oversized file is not loaded into memory. The limit is 8
  // << 20 = 8388608 bytes, and a file of just that size passes.
  if (size > kMaxSnapshotBytes) return Fail(Errorf("recovery snapshot {}: file too large ({} bytes)", path, size));
  auto data = fileutil::encoding::ReadFileUTF8(path);
  if (!data) return Fail(data.error());
  auto doc = json::DecodeOrdered(*data);
  if (!doc) return Fail(Wrap(doc.error(), "parse recovery snapshot {}", path));
  TaskStates out;
  // The macros return from the nearest function. Inside this lambda, called at once, they hand the
  // error to the check below, which adds the path to it.
  auto read = [&]() -> Result<> {
    QM_ASSIGN_OR_RETURN(auto root, json::OrderedRecord::Root(*doc, "Snapshot", "recovery.Snapshot"));
    return root.RecordMap("tasks", "TaskState", "recovery.TaskState",
                          [&](const std::string& key, const json::OrderedRecord& r) -> Result<> {
                            QM_ASSIGN_OR_RETURN(out[key], taskStateFromRecord(r));
                            return Ok();
                          });
  }();
  if (!read) return Fail(Wrap(read.error(), "parse recovery snapshot {}", path));
  return std::optional<TaskStates>(std::move(out));
}

// The failure may be null; each use below tests it. Where both have a value, the proposal's own
// text wins over the failure's.
event::Approval ToEventApproval(std::string_view id, const FailureEvent* failure, const PendingProposal& p) {
  event::Approval a;
  a.ID = std::string(id);
  a.Tool = p.Tool;
  a.Subject = firstNonEmpty({p.Subject, p.Preview, p.Tool});
  a.Reason = firstNonEmpty({p.Rationale, p.Diagnosis, "Plan change requires confirmation"});
  a.Fresh = true;
  a.Kind = "recovery";
  auto r = std::make_shared<event::RecoveryApproval>();
  r->SourceAgent = !p.SourceAgent.empty() ? p.SourceAgent : failure ? failure->SourceAgent : "";
  r->FailedTool = failure ? failure->Tool : "";
  r->FailedSummary = !p.Failure.empty() ? p.Failure : failure ? failure->ErrSummary : "";
  r->Diagnosis = p.Diagnosis;
  r->NextTool = p.Tool;
  // Unlike Subject above, this has no fallback to the tool name. A proposal with only a tool gives
  // that name as Subject and an empty NextAction.
  r->NextAction = firstNonEmpty({p.Proposed, p.Subject, p.Preview});
  r->ChangeKind = p.ChangeKind;
  r->ChangeRationale = p.Rationale;
  r->ReviewRationale = p.Rationale;
  r->PlanBefore = p.PlanBefore;
  r->PlanAfter = p.PlanAfter;
  r->CanGrantTask = !p.TaskGrantKey.empty();
  r->TaskGrantScope = p.TaskGrantDisplay;
  a.Recovery = std::move(r);
  return a;
}

std::string ArgsSummary(std::string_view args, int limit) {
  std::string_view t = text::TrimSpace(args);
  if (t.empty()) return {};
  std::string picked(t);
  if (t.front() == '{') {
    // Text that does not parse, or is no object, is summarised whole.
    if (auto doc = json::Decode(t); doc && doc->is_object()) {
      // The order is the precedence, and a blank value gives way to the next key: a command of " "
      // with a path of "a.go" yields "a.go".
      for (const char* key : {"command", "path", "file_path"}) {
        auto it = doc->find(key);
        if (it == doc->end() || !it->is_string()) continue;
        std::string_view v = text::TrimSpace(it->get_ref<const std::string&>());
        if (v.empty()) continue;
        // Copied because v points into doc, which ends with this block.
        picked = std::string(v);
        break;
      }
    }
  }
  // Splitting and joining turns line breaks into single spaces too, which makes the result one
  // line.
  std::string out = text::Join(text::Fields(picked), " ");
  const size_t n = limit <= 0 ? 200 : static_cast<size_t>(limit);
  if (out.size() > n) {
    out.resize(n);
    out += "…";
  }
  return out;
}

std::string clip(std::string_view in, int n) {
  std::string_view t = text::TrimSpace(in);
  // An n of 0 or less means no limit, but the text is still trimmed.
  if (n <= 0 || t.size() <= static_cast<size_t>(n)) return std::string(t);
  if (n <= 3) return "…";
  // Three bytes are kept free for the "…". With n = 11 and seven "a" followed by "ézzz" (12
  // bytes), the cut at 8 falls inside "é" and moves back to 7, giving 10 bytes in all.
  return text::ClipBytes(t, static_cast<size_t>(n - 3), "") + "…";
}

std::string clipDiagnosisNote(std::string_view note) { return clip(note, kDiagnosisNoteBytes); }

std::vector<std::string> trimDiagnosis(std::vector<std::string> notes) {
  // The oldest notes are at the front; of five, one is erased. This happens before blank notes are
  // dropped, so a blank among the last four is not made up for by an older note, and fewer than
  // four may come back.
  if (notes.size() > kMaxDiagnosisNotes) notes.erase(notes.begin(), notes.end() - kMaxDiagnosisNotes);
  std::vector<std::string> out;
  for (auto& n : notes) {
    std::string c = clipDiagnosisNote(n);
    if (!c.empty()) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace qm::recovery
