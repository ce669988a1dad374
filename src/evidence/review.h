// Review reports filed through review_report, and the host's own account of
// whether changed files were looked at: reads of them, or output that showed
// their changed lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "evidence/receipt.h"
#include "path/style.h"

namespace qm::evidence {

using ReviewKind = std::string;     // "review" or "security"
using ReviewVerdict = std::string;  // "pass", "warn" or "block"

struct ReviewFinding {
  std::string Severity{};  // "info" when none was given; case kept
  std::string Summary{};
  std::string Path{};
  int64_t Line = 0;

  bool operator==(const ReviewFinding&) const = default;
};

struct ReviewReport {
  ReviewKind Kind{};
  ReviewVerdict Verdict{};
  std::vector<std::string> ReviewedPaths{};  // ledger-normalised
  std::vector<ReviewFinding> Findings{};
  // The style ReviewedPaths were normalised in; CoversPaths uses it too.
  path::PathStyle Style = path::PathStyle::Posix;

  // Every changed path is reviewed, or shares its file name with a reviewed
  // path; with no changed paths, whether anything was reviewed at all.
  bool CoversPaths(const std::vector<std::string>& changed) const;
  bool HasBlockingFinding() const;
  // "review verdict=warn" for a warn verdict, then "path: summary" of each
  // warning-level finding.
  std::vector<std::string> WarningSummaries() const;

  bool operator==(const ReviewReport&) const = default;
};

// The arguments of a review_report call; reviewed paths are normalised in the
// given style (the host's by default).
Result<ReviewReport> ParseReviewReport(std::string_view data, path::PathStyle style);
Result<ReviewReport> ParseReviewReport(std::string_view data);

// Text after the last slash once backslashes are slashes.
std::string filepathBase(std::string_view p);

// Some path answers for wanted: equal, or ending in "/" + wanted, both
// ledger-normalised and written with forward slashes.
bool pathsAnswerFor(const std::vector<std::string>& paths, std::string_view wanted, path::PathStyle style);

// Whether the change of receipt c was inspected by a receipt in [from, to):
// a successful read of one of its paths, or a receipt that showed one.
bool receiptsReviewChanges(const std::vector<Receipt>& receipts, int64_t from, int64_t to, int64_t c);
// A successful review call, or a foreground task with the review profile.
bool successfulForegroundReviewReceipt(const Receipt& r);
// A successful "review" report that covers changed.
bool completedStructuredReviewReceipt(const std::vector<std::string>& changed, const Receipt& r, path::PathStyle style);

}  // namespace qm::evidence
