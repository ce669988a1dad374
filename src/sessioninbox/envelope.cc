// Preparing a body before it is stored: trimming, filling missing texts from
// one another, the summaries of its frozen references.
#include "sessioninbox/inbox_internal.h"
#include "text/strings.h"

namespace qm::sessioninbox {
namespace {

void Trim(std::string& s) { s = std::string(text::TrimSpace(s)); }

}  // namespace

PromptEnvelope normalizeEnvelope(PromptEnvelope e) {
  Trim(e.DisplayText);
  Trim(e.RawText);
  Trim(e.SubmitText);
  Trim(e.Format);
  Trim(e.IdempotencyKey);
  Trim(e.Source);
  return e;
}

PromptEnvelope completeEnqueueEnvelope(PromptEnvelope e) {
  e = normalizeEnvelope(std::move(e));
  // With an invocation the texts may rightly be empty, so they are trimmed but not filled in.
  if (e.Invocation || !e.Invocations.empty()) return e;
  // SubmitText has to be settled first because the other two copy from it. With only DisplayText
  // "x" given, all three become "x"; RawText is preferred when both are present.
  if (e.SubmitText.empty()) e.SubmitText = firstNonEmpty({e.RawText, e.DisplayText});
  if (e.DisplayText.empty()) e.DisplayText = e.SubmitText;
  if (e.RawText.empty()) e.RawText = e.SubmitText;
  return e;
}

std::vector<RefSummary> refSummaries(const std::vector<RefSnapshot>& refs) {
  std::vector<RefSummary> out;
  out.reserve(refs.size());
  for (const RefSnapshot& r : refs) {
    // The size is that of the whole content, while the preview is cut to its limit.
    out.push_back(RefSummary{r.Kind, firstNonEmpty({r.DisplayPath, r.Path}), r.Commit,
                             static_cast<int64_t>(r.Content.size()), PreviewText(r.Content, kRefPreviewLimit)});
  }
  return out;
}

// Takes the last path part without ".jsonl", which is six characters: "/a/abc.jsonl" gives "abc".
// Trailing slashes are dropped first, and "/" alone gives an empty string.
std::string agentBranchID(std::string_view session_path) {
  std::string_view p = session_path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const size_t slash = p.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (base.ends_with(".jsonl")) base.remove_suffix(6);
  return std::string(base);
}

}  // namespace qm::sessioninbox
