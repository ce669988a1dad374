#include "event/payload.h"

#include "text/strings.h"

namespace qm::event {
namespace {

std::string TrimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

bool SaysSomething(const CompletionReceipt* r) {
  if (!r) return false;
  return !r->Gaps.empty() || !r->Risks.empty() || !r->Unverified.empty() || r->Verdict == "done";
}

bool NeedsAttention(const CompletionSummaryInfo* s) {
  if (!s) return false;
  std::string verdict = TrimLower(s->Verdict);
  if (verdict == "blocked" || verdict == "partial") return true;
  std::string review = TrimLower(s->Review);
  if (review == "failed" || review == "warned" || review == "unavailable") return true;
  return s->ChecksFailed > 0 || s->ChecksSuppressed > 0 || !s->GapKinds.empty() || !s->CriteriaRewritten.empty();
}

bool Blocked(const CompletionSummaryInfo* s) { return s && text::EqualFold(text::TrimSpace(s->Verdict), "blocked"); }

}  // namespace qm::event

namespace qm::event {

void WriteJSON(json::Writer& w, const ContextMaintenance& m) {
  w.BeginObject()
      .KeyStringOmitEmpty("status", m.Status)
      .KeyStringOmitEmpty("action", m.Action)
      .KeyStringOmitEmpty("trigger", m.Trigger)
      .KeyStringOmitEmpty("operationId", m.OperationID)
      .KeyIntOmitEmpty("inputTokens", m.InputTokens)
      .KeyIntOmitEmpty("resultTokens", m.ResultTokens)
      .KeyIntOmitEmpty("savedTokens", m.SavedTokens)
      .KeyIntOmitEmpty("affectedToolResults", m.AffectedToolResults)
      .KeyUintOmitEmpty("projectionVersion", m.ProjectionVersion)
      .KeyBoolOmitEmpty("cacheBreak", m.CacheBreak)
      .KeyStringOmitEmpty("reason", m.Reason)
      .EndObject();
}

void WriteJSON(json::Writer& w, const WorkspaceRevision& r) {
  w.BeginObject()
      .KeyUint("content", r.Content)
      .KeyUint("tree", r.Tree)
      .KeyUint("workingTree", r.WorkingTree)
      .KeyUint("gitMeta", r.GitMeta)
      .KeyUint("session", r.Session)
      .EndObject();
}

void WriteJSON(json::Writer& w, const WorkspacePathChange& c) {
  w.BeginObject().KeyString("path", c.Path).KeyStringOmitEmpty("oldPath", c.OldPath).KeyString("op", c.Op).EndObject();
}

namespace {
template <class T>
std::string Text(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  return std::move(w).Finish().value_or(std::string());
}
}  // namespace

std::string ToJSON(const ContextMaintenance& m) { return Text(m); }
std::string ToJSON(const WorkspaceRevision& r) { return Text(r); }
std::string ToJSON(const WorkspacePathChange& c) { return Text(c); }

}  // namespace qm::event
