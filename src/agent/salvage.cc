/*
 * Recovers a sub-agent's final answer from its session when readiness checks ended the run with an
 * error. The answer is taken from the tail of a session snapshot, looking past trailing tool
 * results only if they pair exactly with the answer's own calls. It is then returned behind a
 * warning that it is unverified.
 */
#include "agent/salvage.h"

#include "text/strings.h"

namespace qm::agent {

// Pairs calls and results by position, so the same results in another order do not match. No calls
// at all is also a mismatch.
bool updateGoalResultsExactlyMatch(const std::vector<provider::ToolCall>& calls,
                                   const std::vector<provider::Message>& results) {
  if (calls.empty() || calls.size() != results.size()) return false;
  std::set<std::string> ids;
  for (size_t k = 0; k < calls.size(); ++k) {
    const auto& c = calls[k];
    const auto& r = results[k];
    if (c.ID.empty() || c.Name != "update_goal" || r.Role != "tool" || r.LocalOnly || r.ToolCallID != c.ID ||
        r.Name != c.Name) {
      return false;
    }
    // A repeated call ID would make the pairing ambiguous.
    if (!ids.insert(c.ID).second) return false;
  }
  return true;
}

std::string currentFinalAssistantAnswer(const SessionPtr& session) {
  if (!session) return "";
  auto msgs = session->Snapshot();
  if (msgs.empty()) return "";
  const auto& last = msgs.back();
  if (last.Role == "assistant") {
    if (!last.LocalOnly && last.ToolCalls.empty() && !text::TrimSpace(last.Content).empty()) return last.Content;
    return "";
  }
  // Walks back over the trailing tool messages. For user, assistant, tool, tool, start goes from 4
  // to 2 and the answer is at index 1.
  size_t start = msgs.size();
  while (start > 0 && msgs[start - 1].Role == "tool") --start;
  // Either the last message is not a tool result, or nothing precedes the results.
  if (start == msgs.size() || start == 0) return "";
  const auto& answer = msgs[start - 1];
  if (answer.Role != "assistant" || answer.LocalOnly || text::TrimSpace(answer.Content).empty()) return "";
  std::vector<provider::Message> results(msgs.begin() + static_cast<std::ptrdiff_t>(start), msgs.end());
  if (!updateGoalResultsExactlyMatch(answer.ToolCalls, results)) return "";
  return answer.Content;
}

std::pair<std::string, bool> salvageReadinessExhaustedAnswer(const AgentPtr& child, const SessionPtr& session,
                                                             const Error& err, const Options& options) {
  const auto* readiness = As<FinalReadinessError>(err);
  // A child that owed a review report is excluded: its prose cannot stand in for the report.
  if (!readiness || !text::TrimSpace(options.RequireReviewReportKind).empty() || !child) return {"", false};
  auto ledger = child->Ledger();
  if (!ledger || !ledger->Summary().HasMutation()) return {"", false};
  std::string answer = currentFinalAssistantAnswer(session);
  if (answer.empty()) return {"", false};
  std::string text =
      "[unverified] The sub-agent finished its work but exhausted the host delivery sign-off checks before reporting "
      "(" +
      readiness->Reason +
      "). Its successful writes are already on disk and its receipts were merged into this turn's evidence. "
      "Inspect the diff and run the relevant checks before relying on the result below; do not re-run or \"fix\" the "
      "same work without first checking what already changed.\n\nSub-agent answer:\n" +
      answer;
  return {std::move(text), true};
}

}  // namespace qm::agent
