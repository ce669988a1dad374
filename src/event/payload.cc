/*
 * Answers yes-or-no questions about completion receipts and summaries, and writes three records as
 * JSON. Each of those records has one field list, which fixes its key order and the keys that drop
 * out when empty. WriteJSON runs the list on the caller's writer, and ToJSON goes through
 * WriteJSON with a writer of its own, so both give the same fields.
 */
#include "event/payload.h"

#include "json/fields.h"
#include "text/strings.h"

namespace qm::event {
namespace {

std::string TrimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

bool SaysSomething(const CompletionReceipt* r) {
  if (!r) return false;
  // The verdict is matched exactly here, unlike those of summaries: "Done" with no gaps, risks or
  // unverified items gives false.
  return !r->Gaps.empty() || !r->Risks.empty() || !r->Unverified.empty() || r->Verdict == "done";
}

bool NeedsAttention(const CompletionSummaryInfo* s) {
  if (!s) return false;
  std::string verdict = TrimLower(s->Verdict);
  if (verdict == "blocked" || verdict == "partial") return true;
  std::string review = TrimLower(s->Review);
  if (review == "failed" || review == "warned" || review == "unavailable") return true;
  // Reached only when verdict and review raise nothing, so a "complete" summary with one
  // suppressed check still needs attention.
  return s->ChecksFailed > 0 || s->ChecksSuppressed > 0 || !s->GapKinds.empty() || !s->CriteriaRewritten.empty();
}

bool Blocked(const CompletionSummaryInfo* s) { return s && text::EqualFold(text::TrimSpace(s->Verdict), "blocked"); }

}  // namespace qm::event

namespace qm::event {

namespace {

using json::kOmitEmpty;

// The records' field lists (only written: the wire's readers are the page's).
void maintenanceFields(json::FieldWriter& v, const ContextMaintenance& m) {
  v.String("status", m.Status, kOmitEmpty);
  v.String("action", m.Action, kOmitEmpty);
  v.String("trigger", m.Trigger, kOmitEmpty);
  v.String("operationId", m.OperationID, kOmitEmpty);
  v.Int("inputTokens", m.InputTokens, kOmitEmpty);
  v.Int("resultTokens", m.ResultTokens, kOmitEmpty);
  v.Int("savedTokens", m.SavedTokens, kOmitEmpty);
  v.Int("affectedToolResults", m.AffectedToolResults, kOmitEmpty);
  v.Uint("projectionVersion", m.ProjectionVersion, kOmitEmpty);
  v.Bool("cacheBreak", m.CacheBreak, kOmitEmpty);
  v.String("reason", m.Reason, kOmitEmpty);
}

void revisionFields(json::FieldWriter& v, const WorkspaceRevision& r) {
  // No kOmitEmpty in this list: a revision of 0 is written as 0, so readers find the same keys
  // each time.
  v.Uint("content", r.Content);
  v.Uint("tree", r.Tree);
  v.Uint("workingTree", r.WorkingTree);
  v.Uint("gitMeta", r.GitMeta);
  v.Uint("session", r.Session);
}

void pathChangeFields(json::FieldWriter& v, const WorkspacePathChange& c) {
  v.String("path", c.Path);
  v.String("oldPath", c.OldPath, kOmitEmpty);
  v.String("op", c.Op);
}

}  // namespace

void WriteJSON(json::Writer& w, const ContextMaintenance& m) { json::FieldWriter(w).Record(m, maintenanceFields); }
void WriteJSON(json::Writer& w, const WorkspaceRevision& r) { json::FieldWriter(w).Record(r, revisionFields); }
void WriteJSON(json::Writer& w, const WorkspacePathChange& c) { json::FieldWriter(w).Record(c, pathChangeFields); }

namespace {
template <class T>
std::string Text(const T& v) {
  json::Writer w;
  WriteJSON(w, v);
  // If the writer finishes without a value the result is an empty string, which differs from an
  // empty record's "{}".
  return std::move(w).Finish().value_or(std::string());
}
}  // namespace

std::string ToJSON(const ContextMaintenance& m) { return Text(m); }
std::string ToJSON(const WorkspaceRevision& r) { return Text(r); }
std::string ToJSON(const WorkspacePathChange& c) { return Text(c); }

}  // namespace qm::event
