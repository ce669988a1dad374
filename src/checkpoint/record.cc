// The checkpoint file: one compact JSON object, keys in a fixed order, with
// the omission rules of each field. The reader also takes the earlier form
// (files keyed by path, "msg_index"), which loads as legacy.
#include <nlohmann/json.hpp>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "json/decode.h"
#include "json/encode.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxDepth = 32;

std::string timeText(Time t) { return text::RFC3339UTC(t); }

Time timeOf(const njson& j, const char* key) {
  auto t = text::ParseRFC3339(internal::Str(j, key));
  return t ? *t : text::kZeroTime;
}

}  // namespace

ojson internal::gapJSON(const CoverageGap& g) {
  ojson o{{"reason", g.Reason}};
  if (!g.Detail.empty()) o["detail"] = g.Detail;
  if (!g.Tool.empty()) o["tool"] = g.Tool;
  if (!g.Path.empty()) o["path"] = g.Path;
  return o;
}

ojson internal::writerJSON(const ActiveWriter& w) {
  ojson o{{"id", w.ID}, {"turn", w.Turn}, {"startedAt", timeText(w.StartedAt)}};
  if (!w.Kind.empty()) o["kind"] = w.Kind;
  return o;
}

CoverageGap internal::gapOf(const njson& g) {
  return {internal::Str(g, "reason"), internal::Str(g, "detail"), internal::Str(g, "tool"), internal::Str(g, "path")};
}

ActiveWriter internal::writerOf(const njson& w) {
  return {internal::Str(w, "id"), internal::Num(w, "turn"), timeOf(w, w.contains("startedAt") ? "startedAt" : "start"),
          internal::Str(w, "kind")};
}

namespace {

ojson snapJSON(const FileSnap& s) {
  ojson o{{"path", s.Path}};
  o["content"] = s.Content ? ojson(*s.Content) : ojson(nullptr);
  if (s.Encoding) o["encoding"] = *s.Encoding;
  if (s.Mode) o["mode"] = s.Mode;
  if (!s.SHA256.empty()) o["sha256"] = s.SHA256;
  if (!s.BlobRef.empty()) o["blobRef"] = s.BlobRef;
  if (!s.CaptureSource.empty()) o["captureSource"] = s.CaptureSource;
  if (!s.AfterSHA256.empty()) o["afterSha256"] = s.AfterSHA256;
  if (s.AfterExisted) o["afterExisted"] = *s.AfterExisted;
  if (s.AfterMode) o["afterMode"] = s.AfterMode;
  if (s.PayloadExpired) o["payloadExpired"] = true;
  return o;
}


FileSnap snapOf(const njson& s) {
  FileSnap f;
  f.Path = internal::Str(s, "path");
  if (auto it = s.find("content"); it != s.end() && it->is_string()) f.Content = it->get<std::string>();
  if (auto it = s.find("encoding"); it != s.end() && it->is_number_integer()) f.Encoding = it->get<int>();
  f.Mode = static_cast<uint32_t>(internal::Num(s, "mode"));
  f.SHA256 = internal::Str(s, "sha256");
  f.BlobRef = internal::Str(s, "blobRef");
  f.CaptureSource = internal::Str(s, "captureSource");
  f.AfterSHA256 = internal::Str(s, "afterSha256");
  if (auto it = s.find("afterExisted"); it != s.end() && it->is_boolean()) f.AfterExisted = it->get<bool>();
  f.AfterMode = static_cast<uint32_t>(internal::Num(s, "afterMode"));
  f.PayloadExpired = internal::Flag(s, "payloadExpired");
  return f;
}

// The earlier form's file record: {"exists","blob","mode","sha256","owned"} by path.
FileSnap earlierSnapOf(const std::string& p, const njson& s) {
  FileSnap f;
  f.Path = p;
  if (internal::Flag(s, "exists")) {
    f.SHA256 = internal::Str(s, "sha256");
    f.BlobRef = internal::Str(s, "blob");
    f.Mode = static_cast<uint32_t>(internal::Num(s, "mode"));
    f.CaptureSource = "before_mutation";
  }
  return f;
}

}  // namespace

std::string coverageOf(const Checkpoint& c) {
  if (c.Legacy || c.SchemaVersion < 2) return "legacy";
  if (c.ExpiredFilePayload) return "partial";
  if (c.Files.empty()) return "none";
  if (!c.CoverageGaps.empty()) return "partial";
  return "complete";
}

ojson internal::checkpointJSON(const Checkpoint& c) {
  ojson o = ojson::object();
  if (c.SchemaVersion) o["schemaVersion"] = c.SchemaVersion;
  o["turn"] = c.Turn;
  o["time"] = timeText(c.Time);
  o["prompt"] = c.Prompt;
  o["msgIndex"] = c.MsgIndex;
  if (!c.SessionID.empty()) o["sessionId"] = c.SessionID;
  ojson files = ojson::array();
  for (const auto& f : c.Files) files.push_back(snapJSON(f));
  o["files"] = std::move(files);
  if (!c.Coverage.empty()) o["coverage"] = c.Coverage;
  if (!c.CoverageGaps.empty()) {
    ojson gaps = ojson::array();
    for (const auto& g : c.CoverageGaps) gaps.push_back(internal::gapJSON(g));
    o["coverageGaps"] = std::move(gaps);
  }
  if (!c.ActiveWriters.empty()) {
    ojson ws = ojson::array();
    for (const auto& w : c.ActiveWriters) ws.push_back(internal::writerJSON(w));
    o["activeWriters"] = std::move(ws);
  }
  if (c.LastMutationSeq) o["lastMutationSeq"] = c.LastMutationSeq;
  if (c.SessionRevision) o["sessionRevision"] = c.SessionRevision;
  if (c.Legacy) o["legacy"] = true;
  if (c.ExpiredFilePayload) o["expiredFilePayload"] = true;
  return o;
}

Result<std::string> EncodeCheckpoint(const Checkpoint& c) { return json::Encode(internal::checkpointJSON(c)); }

Result<Checkpoint> DecodeCheckpoint(std::string_view data) {
  if (!json::NestingWithin(data, kMaxDepth)) return Fail(Error::New("checkpoint nested too deeply"));
  QM_ASSIGN_OR_RETURN(njson j, json::Decode(data));
  return internal::checkpointOf(j);
}

Result<Checkpoint> internal::checkpointOf(const njson& j) {
  if (!j.is_object()) return Fail(Error::New("checkpoint is not an object"));
  if (auto t = j.find("turn"); t == j.end() || !t->is_number_integer()) {
    return Fail(Error::New("checkpoint has no turn"));
  }
  Checkpoint c;
  c.SchemaVersion = static_cast<int>(internal::Num(j, "schemaVersion"));
  c.Turn = internal::Num(j, "turn");
  c.Time = timeOf(j, "time");
  c.Prompt = internal::Str(j, "prompt");
  c.MsgIndex = j.contains("msgIndex") ? internal::Num(j, "msgIndex") : internal::Num(j, "msg_index");
  c.SessionID = internal::Str(j, "sessionId");
  if (auto it = j.find("files"); it != j.end()) {
    if (it->is_array()) {
      for (const auto& s : *it)
        if (s.is_object()) c.Files.push_back(snapOf(s));
    } else if (it->is_object()) {
      for (const auto& [p, s] : it->items())
        if (s.is_object()) c.Files.push_back(earlierSnapOf(p, s));
    }
  }
  c.Coverage = internal::Str(j, "coverage");
  for (const char* key : {"coverageGaps", "coverage_gaps"}) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& g : *it)
        if (g.is_object()) c.CoverageGaps.push_back(internal::gapOf(g));
    }
  }
  for (const char* key : {"activeWriters", "active_writers"}) {
    if (auto it = j.find(key); it != j.end() && it->is_array()) {
      for (const auto& w : *it) {
        if (!w.is_object()) continue;
        c.ActiveWriters.push_back(internal::writerOf(w));
      }
    }
  }
  c.LastMutationSeq = internal::Num(j, "lastMutationSeq");
  c.SessionRevision = internal::Num(j, "sessionRevision");
  c.Legacy = internal::Flag(j, "legacy");
  c.ExpiredFilePayload = internal::Flag(j, "expiredFilePayload");
  return c;
}

}  // namespace qm::checkpoint
