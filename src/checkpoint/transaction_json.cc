// The JSON forms of plans, conflicts, results and transaction manifests:
// one field list each, in the wire's order, with its omission rules.
#include <nlohmann/json.hpp>

#include "checkpoint/store.h"
#include "checkpoint/store_internal.h"
#include "hash/base64.h"
#include "json/decode.h"
#include "json/encode.h"
#include "text/rfc3339.h"

namespace qm::checkpoint {

using njson = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

constexpr size_t kMaxManifestDepth = 32;

template <class T>
void putIf(ojson& o, const char* k, const T& v, bool present) {
  if (present) o[k] = v;
}

ojson gapsJSON(const std::vector<CoverageGap>& gaps) {
  ojson a = ojson::array();
  for (const auto& g : gaps) a.push_back(internal::gapJSON(g));
  return a;
}

std::vector<CoverageGap> gapsOf(const njson& j, const char* key) {
  std::vector<CoverageGap> out;
  if (auto it = j.find(key); it != j.end() && it->is_array()) {
    for (const auto& g : *it)
      if (g.is_object()) out.push_back(internal::gapOf(g));
  }
  return out;
}

ojson conflictJSON(const RewindConflict& c) {
  ojson o{{"path", c.Path}, {"reason", c.Reason}};
  putIf(o, "checkpointSha", c.CheckpointSHA, !c.CheckpointSHA.empty());
  putIf(o, "lastOwnedSha", c.LastOwnedSHA, !c.LastOwnedSHA.empty());
  putIf(o, "currentSha", c.CurrentSHA, !c.CurrentSHA.empty());
  putIf(o, "checkpointMode", c.CheckpointMode, c.CheckpointMode != 0);
  putIf(o, "currentMode", c.CurrentMode, c.CurrentMode != 0);
  o["currentExisted"] = c.CurrentExisted;
  o["checkpointExisted"] = c.CheckpointExist;
  return o;
}

ojson conflictsJSON(const std::vector<RewindConflict>& cs) {
  ojson a = ojson::array();
  for (const auto& c : cs) a.push_back(conflictJSON(c));
  return a;
}

ojson stageJSON(const FileStage& s) {
  ojson o{{"path", s.Path}, {"phase", s.Phase}};
  putIf(o, "action", s.Action, !s.Action.empty());
  putIf(o, "error", s.Error, !s.Error.empty());
  putIf(o, "compensated", true, s.Compensated);
  putIf(o, "compensateError", s.CompError, !s.CompError.empty());
  return o;
}

std::optional<std::string> bytesOf(const njson& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto b = hash::Base64Decode(it->get<std::string>());
  if (!b) return std::nullopt;
  return *b;
}

uint32_t modeOf(const njson& j, const char* key) { return static_cast<uint32_t>(internal::Num(j, key)); }

Time timeOf(const njson& j, const char* key) {
  auto t = text::ParseRFC3339(internal::Str(j, key));
  return t ? *t : text::kZeroTime;
}

ojson targetJSON(const TransactionTarget& t) {
  ojson o{{"path", t.Path}, {"absPath", t.AbsPath}, {"restoreExisted", t.RestoreExisted}};
  putIf(o, "restoreMode", t.RestoreMode, t.RestoreMode != 0);
  putIf(o, "restoreSha", t.RestoreSHA, !t.RestoreSHA.empty());
  putIf(o, "restoreBlob", t.RestoreBlob, !t.RestoreBlob.empty());
  if (t.RestoreInline && !t.RestoreInline->empty()) o["restoreInline"] = hash::Base64Encode(*t.RestoreInline);
  if (t.RestoreEncoding) o["restoreEncoding"] = *t.RestoreEncoding;
  o["forwardExisted"] = t.ForwardExisted;
  putIf(o, "forwardMode", t.ForwardMode, t.ForwardMode != 0);
  putIf(o, "forwardSha", t.ForwardSHA, !t.ForwardSHA.empty());
  putIf(o, "forwardBlob", t.ForwardBlob, !t.ForwardBlob.empty());
  if (t.ForwardInline && !t.ForwardInline->empty()) o["forwardInline"] = hash::Base64Encode(*t.ForwardInline);
  putIf(o, "publishTmp", t.PublishTmp, !t.PublishTmp.empty());
  putIf(o, "backupPath", t.BackupPath, !t.BackupPath.empty());
  o["published"] = t.Published;
  o["action"] = t.Action;
  return o;
}

TransactionTarget targetOf(const njson& j) {
  TransactionTarget t;
  t.Path = internal::Str(j, "path");
  t.AbsPath = internal::Str(j, "absPath");
  t.RestoreExisted = internal::Flag(j, "restoreExisted");
  t.RestoreMode = modeOf(j, "restoreMode");
  t.RestoreSHA = internal::Str(j, "restoreSha");
  t.RestoreBlob = internal::Str(j, "restoreBlob");
  t.RestoreInline = bytesOf(j, "restoreInline");
  if (auto it = j.find("restoreEncoding"); it != j.end() && it->is_number_integer()) t.RestoreEncoding = it->get<int>();
  t.ForwardExisted = internal::Flag(j, "forwardExisted");
  t.ForwardMode = modeOf(j, "forwardMode");
  t.ForwardSHA = internal::Str(j, "forwardSha");
  t.ForwardBlob = internal::Str(j, "forwardBlob");
  t.ForwardInline = bytesOf(j, "forwardInline");
  t.PublishTmp = internal::Str(j, "publishTmp");
  t.BackupPath = internal::Str(j, "backupPath");
  t.Published = internal::Flag(j, "published");
  t.Action = internal::Str(j, "action");
  return t;
}

// The earlier build's conversation-only record: {"id","state","turn",
// "boundary","conversation","forward","backup"}, where "undoing" was an undo
// under way (finished by restoring the forward conversation, as a
// compensation does).
TransactionManifest earlierManifestOf(const njson& j) {
  TransactionManifest m;
  m.ID = internal::Str(j, "id");
  const std::string state = internal::Str(j, "state");
  m.State = state == "committed" ? std::string(kStateCommitted)
            : state == "committing" || state == "undoing" ? std::string(kStateCommitting)
                                                          : std::string(kStatePrepared);
  m.Kind = "rewind";
  m.Turn = internal::Num(j, "turn");
  m.Scope = kScopeConversation;
  m.BoundaryIndex = internal::Num(j, "boundary");
  m.HasBoundary = internal::Flag(j, "conversation");
  m.TruncateFrom = m.Turn;
  m.ConversationForward = internal::Str(j, "forward");
  m.CheckpointBackup = internal::Str(j, "backup");
  return m;
}

}  // namespace

Result<std::string> ToJSON(const RewindPlan& p) {
  ojson o{{"planId", p.PlanID}, {"turn", p.Turn}, {"scope", p.Scope}, {"coverage", p.Coverage}};
  if (!p.CoverageGaps.empty()) o["coverageGaps"] = gapsJSON(p.CoverageGaps);
  putIf(o, "legacy", true, p.Legacy);
  putIf(o, "expiredFilePayload", true, p.ExpiredFilePayload);
  o["canFiles"] = p.CanFiles;
  o["canConversation"] = p.CanConversation;
  putIf(o, "disabledReason", p.DisabledReason, !p.DisabledReason.empty());
  if (!p.Conflicts.empty()) o["conflicts"] = conflictsJSON(p.Conflicts);
  putIf(o, "files", p.Files, !p.Files.empty());
  o["fileCount"] = p.FileCount;
  if (!p.ActiveWriters.empty()) {
    ojson ws = ojson::array();
    for (const auto& w : p.ActiveWriters) ws.push_back(internal::writerJSON(w));
    o["activeWriters"] = std::move(ws);
  }
  o["sessionRevision"] = p.SessionRevision;
  putIf(o, "workspaceToken", p.WorkspaceToken, !p.WorkspaceToken.empty());
  putIf(o, "boundaryIndex", p.BoundaryIndex, p.BoundaryIndex != 0);
  o["hasBoundary"] = p.HasBoundary;
  o["createdAt"] = text::RFC3339UTC(p.CreatedAt);
  putIf(o, "path", p.Path, !p.Path.empty());
  return json::Encode(o);
}

Result<std::string> ToJSON(const RewindResult& r) {
  ojson o{{"ok", r.OK}};
  putIf(o, "transactionId", r.TransactionID, !r.TransactionID.empty());
  o["undoAvailable"] = r.UndoAvailable;
  putIf(o, "written", r.Written, !r.Written.empty());
  putIf(o, "deleted", r.Deleted, !r.Deleted.empty());
  if (!r.Files.empty()) {
    ojson a = ojson::array();
    for (const auto& s : r.Files) a.push_back(stageJSON(s));
    o["files"] = std::move(a);
  }
  putIf(o, "conversationOk", true, r.ConversationOK);
  putIf(o, "error", r.Error, !r.Error.empty());
  if (!r.Conflicts.empty()) o["conflicts"] = conflictsJSON(r.Conflicts);
  putIf(o, "coverage", r.Coverage, !r.Coverage.empty());
  if (!r.CoverageGaps.empty()) o["coverageGaps"] = gapsJSON(r.CoverageGaps);
  return json::Encode(o);
}

Result<std::string> EncodeManifest(const TransactionManifest& m) {
  ojson o{{"schemaVersion", m.SchemaVersion}, {"id", m.ID}};
  putIf(o, "sessionId", m.SessionID, !m.SessionID.empty());
  o["workspaceRoot"] = m.WorkspaceRoot;
  o["state"] = m.State;
  o["kind"] = m.Kind;
  o["turn"] = m.Turn;
  o["scope"] = m.Scope;
  putIf(o, "path", m.Path, !m.Path.empty());
  o["createdAt"] = text::RFC3339UTC(m.CreatedAt);
  o["updatedAt"] = text::RFC3339UTC(m.UpdatedAt);
  o["sessionRevision"] = m.SessionRevision;
  putIf(o, "workspaceToken", m.WorkspaceToken, !m.WorkspaceToken.empty());
  putIf(o, "coverage", m.Coverage, !m.Coverage.empty());
  if (!m.CoverageGaps.empty()) o["coverageGaps"] = gapsJSON(m.CoverageGaps);
  if (!m.Targets.empty()) {
    ojson a = ojson::array();
    for (const auto& t : m.Targets) a.push_back(targetJSON(t));
    o["targets"] = std::move(a);
  }
  if (!m.ConversationForward.empty()) o["conversationForward"] = hash::Base64Encode(m.ConversationForward);
  putIf(o, "boundaryIndex", m.BoundaryIndex, m.BoundaryIndex != 0);
  o["hasBoundary"] = m.HasBoundary;
  putIf(o, "truncateFrom", m.TruncateFrom, m.TruncateFrom != 0);
  if (!m.CheckpointBackup.empty()) o["checkpointBackup"] = hash::Base64Encode(m.CheckpointBackup);
  putIf(o, "parentTransaction", m.ParentTransaction, !m.ParentTransaction.empty());
  putIf(o, "error", m.Error, !m.Error.empty());
  putIf(o, "conversationRecovered", true, m.ConversationRecovered);
  putIf(o, "conversationCount", m.ConversationCount, m.ConversationCount != 0 || !m.ConversationDigest.empty());
  putIf(o, "conversationDigest", m.ConversationDigest, !m.ConversationDigest.empty());
  return json::EncodeIndent(o, "", "  ");
}

Result<TransactionManifest> DecodeManifest(std::string_view data) {
  if (!json::NestingWithin(data, kMaxManifestDepth)) return Fail(Error::New("transaction manifest nested too deeply"));
  QM_ASSIGN_OR_RETURN(njson j, json::Decode(data));
  if (!j.is_object()) return Fail(Error::New("transaction manifest is not an object"));
  if (!j.contains("schemaVersion") && (j.contains("forward") || j.contains("backup"))) return earlierManifestOf(j);
  TransactionManifest m;
  m.SchemaVersion = static_cast<int>(internal::Num(j, "schemaVersion"));
  m.ID = internal::Str(j, "id");
  m.SessionID = internal::Str(j, "sessionId");
  m.WorkspaceRoot = internal::Str(j, "workspaceRoot");
  m.State = internal::Str(j, "state");
  m.Kind = internal::Str(j, "kind");
  m.Turn = internal::Num(j, "turn");
  m.Scope = static_cast<int>(internal::Num(j, "scope"));
  m.Path = internal::Str(j, "path");
  m.CreatedAt = timeOf(j, "createdAt");
  m.UpdatedAt = timeOf(j, "updatedAt");
  m.SessionRevision = internal::Num(j, "sessionRevision");
  m.WorkspaceToken = internal::Str(j, "workspaceToken");
  m.Coverage = internal::Str(j, "coverage");
  m.CoverageGaps = gapsOf(j, "coverageGaps");
  if (auto it = j.find("targets"); it != j.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_object()) m.Targets.push_back(targetOf(t));
  }
  m.ConversationForward = bytesOf(j, "conversationForward").value_or("");
  m.BoundaryIndex = internal::Num(j, "boundaryIndex");
  m.HasBoundary = internal::Flag(j, "hasBoundary");
  m.TruncateFrom = internal::Num(j, "truncateFrom");
  m.CheckpointBackup = bytesOf(j, "checkpointBackup").value_or("");
  m.ParentTransaction = internal::Str(j, "parentTransaction");
  m.Error = internal::Str(j, "error");
  m.ConversationRecovered = internal::Flag(j, "conversationRecovered");
  m.ConversationCount = internal::Num(j, "conversationCount");
  m.ConversationDigest = internal::Str(j, "conversationDigest");
  return m;
}

}  // namespace qm::checkpoint
