#include "recovery/recovery.h"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/raw.h"
#include "text/strings.h"

namespace qm::recovery {

namespace {

// A recovery file is small; anything far larger is not ours.
constexpr uintmax_t kMaxSnapshotBytes = 8u << 20;

std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!text::TrimSpace(t).empty()) return std::string(t);
  return {};
}

}  // namespace

std::string SnapshotPath(std::string_view session_path) {
  if (text::TrimSpace(session_path).empty()) return {};
  std::string p(session_path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".recovery.json";
}

Result<> SaveSnapshot(std::string_view session_path, const TaskStates& tasks) {
  std::string path = SnapshotPath(session_path);
  if (path.empty()) return Ok();
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (!tasks.empty()) {
    doc["tasks"] = nlohmann::ordered_json::object();
    for (const auto& [id, state] : tasks) doc["tasks"][id] = json::RawOrdered(state);
  }
  auto text = json::EncodeIndent(doc, "", "  ");
  if (!text) return Fail(text.error());
  return fileutil::AtomicWriteFileStrict(path, *text, 0600);
}

Result<std::optional<TaskStates>> LoadSnapshot(std::string_view session_path) {
  std::string path = SnapshotPath(session_path);
  if (path.empty()) return std::optional<TaskStates>{};
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<TaskStates>{};
    return Fail(Errorf("read recovery snapshot {}: {}", path, ec.message()));
  }
  if (size > kMaxSnapshotBytes) return Fail(Errorf("recovery snapshot {}: file too large ({} bytes)", path, size));
  auto data = fileutil::encoding::ReadFileUTF8(path);
  if (!data) return Fail(data.error());
  auto doc = json::Decode(*data);
  if (!doc) return Fail(Wrap(doc.error(), "parse recovery snapshot {}", path));
  TaskStates out;
  if (!doc->is_object()) return Fail(Errorf("parse recovery snapshot {}: not a JSON object", path));
  auto it = doc->find("tasks");
  if (it == doc->end() || it->is_null()) return std::optional<TaskStates>(std::move(out));
  if (!it->is_object()) return Fail(Errorf("parse recovery snapshot {}: \"tasks\" is not an object", path));
  for (const auto& [id, state] : it->items()) {
    auto enc = json::Encode(state);
    if (!enc) return Fail(enc.error());
    out[id] = *enc;
  }
  return std::optional<TaskStates>(std::move(out));
}

event::Approval ToEventApproval(std::string_view id, const Failure* failure, const PendingProposal& proposal) {
  event::Approval a;
  a.ID = std::string(id);
  a.Tool = proposal.Tool;
  a.Subject = firstNonBlank({proposal.Subject, proposal.Preview, proposal.Tool});
  a.Reason = firstNonBlank({proposal.Rationale, proposal.Diagnosis, "Plan change requires confirmation"});
  a.Fresh = true;
  a.Kind = "recovery";
  auto r = std::make_shared<event::RecoveryApproval>();
  if (failure) {
    r->SourceAgent = failure->SourceAgent;
    r->FailedTool = failure->Tool;
    r->FailedSummary = failure->Summary;
    r->Diagnosis = failure->Diagnosis;
  }
  if (r->Diagnosis.empty()) r->Diagnosis = proposal.Diagnosis;
  r->NextTool = proposal.Tool;
  r->NextAction = proposal.NextAction;
  r->ChangeKind = proposal.ChangeKind;
  r->ChangeRationale = proposal.ChangeRationale;
  r->ReviewRationale = proposal.ReviewRationale;
  r->PlanBefore = proposal.PlanBefore;
  r->PlanAfter = proposal.PlanAfter;
  r->CanGrantTask = !proposal.GrantKey.empty();
  a.Recovery = std::move(r);
  return a;
}

}  // namespace qm::recovery
