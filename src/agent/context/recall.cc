// Recall of folded messages: transcript positions that a fold took out of
// view come back verbatim in a tool result, within a budget each fold
// generation grants afresh.
#include <fmt/format.h>

#include <set>

#include "agent/context/context_recall.h"
#include "text/strings.h"

namespace qm::agent {

std::string positionsText(const std::vector<int64_t>& positions) {
  if (positions.empty()) return "the request";
  std::vector<std::string> parts;
  for (int64_t p : positions) parts.push_back("#" + std::to_string(p));
  return text::Join(parts, ", ");
}

ContextRecall::ContextRecall(ContextHost& host, const WindowBudgets& window, ProjectionState& projection,
                             SummaryFold& folds)
    : host_(host), window_(window), projection_(projection), folds_(folds) {}

int64_t ContextRecall::recallBudget() const {
  const int64_t w = window_.effectiveContextWindow();
  const int64_t tenth = static_cast<int64_t>(static_cast<double>(w) * 0.1);
  return w <= 0 || tenth <= 2000 ? 2000 : tenth;
}

Result<tool::RecallResult> ContextRecall::RecallContext(const Context& /*ctx*/, const tool::RecallRequest& req) {
  if (req.Positions.empty()) return Failf("recall: no positions given");
  SessionPtr s = host_.Session();
  const provider::SharedMessages transcript = s ? s->Snapshot() : provider::SharedMessages();
  const int64_t budget = recallBudget();
  return projection_.withStateLocked([&](CompactionState& st) -> Result<tool::RecallResult> {
    const int64_t covered = st.Projection.CoveredCount;
    if (covered <= 0) {
      return Failf("recall: nothing has been folded in this session yet, so every position is still in your context");
    }
    if (st.Recall.Generation != st.Generation) {
      st.Recall.Generation = st.Generation;
      st.Recall.SpentTokens = 0;
    }
    const int64_t remaining = budget - st.Recall.SpentTokens;
    const int64_t n = static_cast<int64_t>(transcript.size());
    tool::RecallResult out;
    std::string text;
    for (int64_t p : req.Positions) {
      if (p < 0 || p >= n) {
        out.Missing.push_back(p);
        continue;
      }
      if (p >= covered) return Failf("recall: #{} is not folded — it is still in your context, so read it there", p);
      std::vector<provider::Message> group{transcript[static_cast<size_t>(p)]};
      std::set<std::string> open;
      for (const auto& c : group[0].ToolCalls) open.insert(c.ID);
      for (int64_t i = p + 1; i < n && !open.empty(); ++i) {
        const auto& m = transcript[static_cast<size_t>(i)];
        if (m.Role != "tool") break;
        if (open.erase(m.ToolCallID) > 0) group.push_back(m);
      }
      std::string rendered = renderTranscript(group);
      while (!rendered.empty() && rendered.back() == '\n') rendered.pop_back();
      if (text::TrimSpace(rendered).empty()) {
        out.Missing.push_back(p);
        continue;
      }
      text += "#" + std::to_string(p) + "\n" + rendered + "\n";
      out.Recalled.push_back(p);
    }
    if (out.Recalled.empty()) {
      return Failf("recall: {} named nothing the transcript still holds", positionsText(out.Missing));
    }
    const int64_t tokens = static_cast<int64_t>(window_.tokPerChar() * static_cast<double>(text.size()));
    if (tokens > remaining) {
      return Failf("recall: {} tokens exceeds the {} left in this generation's recall budget — ask for fewer positions",
                   tokens, remaining);
    }
    st.Recall.SpentTokens += tokens;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    out.Text = std::move(text);
    out.Tokens = tokens;
    out.BudgetLeft = budget - st.Recall.SpentTokens;
    return out;
  });
}

}  // namespace qm::agent
