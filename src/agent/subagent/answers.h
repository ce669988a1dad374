// What the parent model receives from a child: the child's completion
// report adjudicated against the host's receipts, the child's answer, and a
// block of what the host saw the child change and run. Also the bounded
// texts of many children's answers in one fan-out result.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/subagent/write_claims.h"
#include "event/sink.h"
#include "evidence/completion.h"
#include "evidence/receipt.h"

namespace qm::agent::subagent {

inline constexpr std::string_view kHostReceiptsHeading =
    "Host receipts (recorded by the host as the sub-agent ran, not claimed by it):";

struct childReport {
  bool found = false;
  evidence::CompletionReport report;  // adjudicated
  std::vector<std::string> lowerings;
};

struct composeInput {
  std::string answer;
  std::vector<evidence::Receipt> receipts;  // the child ledger's, in recording order
  childReport report;
  std::string classifierTaskText;
  WritePathSet claim;
  int depth = 0;
  event::Sink* auditSink = nullptr;  // the parent call's sink; none records nothing
};

// Report block, answer, host receipts block; records the delegation audit.
std::string composeSubagentAnswer(const composeInput& in);

// The child's own text with the host's markers made harmless: a heading of
// host receipts or a leading reference line it wrote would otherwise read
// as the host's.
std::string neutraliseChildAnswer(std::string_view answer);

std::string formatCompletionReport(const std::vector<std::string>& lowerings, const evidence::CompletionReport& r);
std::string criterionProof(const std::vector<evidence::CompletionEvidence>& evidence);
std::string formatHostReceipts(const std::vector<evidence::Receipt>& receipts, const WritePathSet& claim);
std::string appendHostReceipts(std::string_view text, const std::vector<evidence::Receipt>& receipts,
                               const WritePathSet& claim);
std::vector<std::string> hostReceiptCommands(const std::vector<evidence::Receipt>& receipts);
std::string hostReceiptOutcome(const evidence::Receipt& r);
std::vector<std::string> claimViolations(const std::vector<evidence::Receipt>& receipts, const WritePathSet& claim);
std::string joinBoundedReceipts(const std::vector<std::string>& items);
// (answer without the block, the block)
std::pair<std::string, std::string> splitHostReceipts(std::string_view answer);
std::string boundedHostReceipts(std::string_view block, int64_t budget);

// ---- Bounded aggregates ----

struct subagentAggregateItem {
  std::string header;  // with its own newline
  std::string status;  // with its own newline
  std::string answer;  // possibly followed by its host receipts block
  std::string ref;
  std::string detail;  // may be empty
};

inline constexpr size_t kAggregateReceiptsBudget = 16128;
inline constexpr size_t kAggregateTarget = 32256;

std::string formatBoundedSubagentAggregate(std::string_view prefix, const std::vector<subagentAggregateItem>& items);
std::string subagentAnswerPreview(std::string_view answer, std::string_view ref, int64_t budget);
std::string boundedAnswerPreview(std::string_view text, std::string_view marker, int64_t budget);
std::string boundedInline(std::string_view text, int64_t limit);
// "sa_" and ASCII letters, digits, "_" and "-".
bool acceptableSubagentRef(std::string_view ref);
std::string extractSubagentRef(std::string_view result);
// (answer, ref)
std::pair<std::string, std::string> splitSubagentRunResult(std::string_view result);

// ---- Upstream results ----

struct UpstreamResult {
  std::string ID;
  std::string Answer;
};
std::string renderUpstreamNote(const std::vector<UpstreamResult>& results, int64_t budget);

}  // namespace qm::agent::subagent
