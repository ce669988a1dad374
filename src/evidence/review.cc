/*
 * Turns review_report receipts into ReviewReport values and answers whether changed files were
 * reviewed, by a filed report or by what the host saw read or shown. ParseReviewReport does the
 * decoding and checking; the ledger queries reach it through ParsedReport, so a failed or
 * malformed report drops out instead of raising an error. An index argument names the change in
 * question, and the search begins after it. Paths are matched by file name, by trailing path
 * elements or as exact strings, depending on the query. Each query works under mu_ or on a
 * snapshot of the receipts.
 */
#include "evidence/review.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "evidence/jsonfields.h"
#include "evidence/ledger.h"
#include "evidence/paths.h"
#include "json/decode.h"
#include "json/record.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

using text::Trimmed;

Error InvalidJSON(const Error& cause) {
  return Error::WithCause("invalid review_report JSON: " + cause.Message(), cause);
}

// Ledger-normalised, with forward slashes: the key paths are compared by.
std::string SlashKey(std::string_view p, path::PathStyle style) {
  std::string k = normalizePath(p, style);
  std::replace(k.begin(), k.end(), '\\', '/');
  return k;
}

// The separator check stops a suffix from matching inside a name. For "/work/src/a.go" (14
// characters) and "src/a.go" (8), the character at 14 - 8 - 1 = 5 is "/", so it matches; for
// "xsrc/a.go" it is the "x" at 0, so it does not. The strict size test keeps that subtraction from
// wrapping below zero.
bool AnswersFor(std::string_view have_key, std::string_view want_key) {
  if (want_key.empty() || have_key.empty()) return false;
  if (have_key == want_key) return true;
  return have_key.size() > want_key.size() && have_key.ends_with(want_key) &&
         have_key[have_key.size() - want_key.size() - 1] == '/';
}

// Strings are compared as they stand, so both lists must already be in the same normalised form.
bool ListsAny(const std::vector<std::string>& have, const std::vector<std::string>& set) {
  for (const auto& p : have) {
    if (std::find(set.begin(), set.end(), p) != set.end()) return true;
  }
  return false;
}

std::optional<ReviewReport> ParsedReport(const Receipt& r, path::PathStyle style) {
  if (!r.Success || r.ToolName != "review_report") return std::nullopt;
  auto rep = ParseReviewReport(r.Args, style);
  if (!rep) return std::nullopt;
  return std::move(*rep);
}

}  // namespace

Result<ReviewReport> ParseReviewReport(std::string_view data, path::PathStyle style) {
  auto v = json::DecodeOrdered(data);
  if (!v) return Fail(InvalidJSON(v.error()));
  auto rd = json::OrderedRecord::Root(*v, "ReviewReport", "evidence.ReviewReport");
  if (!rd) return Fail(InvalidJSON(rd.error()));
  ReviewReport rep;
  rep.Style = style;
  std::vector<std::string> reviewed;
  // Gathering the field reads in one lambda gives them a single exit, so a field of the wrong type
  // gets the same message prefix as a syntax error.
  auto read = [&]() -> Result<> {
    QM_TRY(rd->String("kind", rep.Kind));
    QM_TRY(rd->String("verdict", rep.Verdict));
    QM_TRY(rd->Strings("reviewed_paths", reviewed));
    return rd->Records("findings", rd->Type(), "evidence.ReviewFinding", [&](const json::OrderedRecord& f) -> Result<> {
      ReviewFinding finding;
      QM_TRY(f.String("severity", finding.Severity));
      QM_TRY(f.String("summary", finding.Summary));
      QM_TRY(f.String("path", finding.Path));
      QM_TRY(f.Int("line", finding.Line));
      rep.Findings.push_back(std::move(finding));
      return Ok();
    });
  };
  if (auto ok = read(); !ok) return Fail(InvalidJSON(ok.error()));

  rep.Kind = text::ToLower(text::TrimSpace(rep.Kind));
  rep.Verdict = text::ToLower(text::TrimSpace(rep.Verdict));
  // The checks run in the order kind, verdict, paths, findings, and the first failure is the one
  // reported. Trimming and lowering come first, so " Security " is accepted as "security".
  if (rep.Kind != "review" && rep.Kind != "security") return Failf("review_report.kind must be review or security");
  if (rep.Verdict != "pass" && rep.Verdict != "warn" && rep.Verdict != "block")
    return Failf("review_report.verdict must be pass, warn, or block");
  rep.ReviewedPaths = normalizePaths(reviewed, style);
  // Tested after normalising, which drops blank entries: a list of [" ", ""] fails just as a
  // missing list does.
  if (rep.ReviewedPaths.empty()) return Failf("review_report.reviewed_paths must be non-empty");
  for (auto& f : rep.Findings) {
    f.Severity = Trimmed(f.Severity);
    f.Summary = Trimmed(f.Summary);
    f.Path = Trimmed(f.Path);
    if (f.Summary.empty()) return Failf("review_report.findings require a non-empty summary");
    // The default is on neither the blocking nor the warning list, so a finding without a severity
    // affects neither result.
    if (f.Severity.empty()) f.Severity = "info";
  }
  return rep;
}

Result<ReviewReport> ParseReviewReport(std::string_view data) {
  return ParseReviewReport(data, platform::HostPathStyle());
}

// A name without any slash comes back whole, and a path ending in a slash gives an empty string.
std::string filepathBase(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool ReviewReport::CoversPaths(const std::vector<std::string>& changed) const {
  if (changed.empty()) return !ReviewedPaths.empty();
  const auto reviewed = normalizePaths(ReviewedPaths, Style);
  for (const auto& c : normalizePaths(changed, Style)) {
    const std::string base = filepathBase(c);
    // A shared file name is enough, so a reviewed "lib/util.go" covers a changed "src/a/util.go".
    bool covered = std::any_of(reviewed.begin(), reviewed.end(),
                               [&](const std::string& r) { return r == c || filepathBase(r) == base; });
    if (!covered) return false;
  }
  return true;
}

bool ReviewReport::HasBlockingFinding() const {
  if (Verdict == "block") return true;
  return std::any_of(Findings.begin(), Findings.end(), [](const ReviewFinding& f) {
    // Severity keeps the case it was filed with, so it is lowered for the comparison. A severity
    // outside this list, "high" for one, does not block.
    const std::string s = text::ToLower(f.Severity);
    return s == "block" || s == "blocking" || s == "critical" || s == "error";
  });
}

std::vector<std::string> ReviewReport::WarningSummaries() const {
  std::vector<std::string> out;
  if (Verdict == "warn") out.emplace_back("review verdict=warn");
  for (const auto& f : Findings) {
    const std::string s = text::ToLower(f.Severity);
    if (s != "warn" && s != "warning" && s != "medium") continue;
    out.push_back(f.Path.empty() ? f.Summary : f.Path + ": " + f.Summary);
  }
  return out;
}

bool pathsAnswerFor(const std::vector<std::string>& paths, std::string_view wanted, path::PathStyle style) {
  const std::string want = SlashKey(wanted, style);
  if (want.empty()) return false;
  return std::any_of(paths.begin(), paths.end(),
                     [&](const std::string& p) { return AnswersFor(SlashKey(p, style), want); });
}

// The paths of receipt c are the change set. A negative c, or a receipt without paths, leaves the
// set empty, and then any successful read or shown output in the range counts. An index past the
// end is refused.
bool receiptsReviewChanges(const std::vector<Receipt>& receipts, int64_t from, int64_t to, int64_t c) {
  const auto n = static_cast<int64_t>(receipts.size());
  if (c >= n) return false;
  std::vector<std::string> changes;
  if (c >= 0) {
    for (const auto& p : receipts[static_cast<size_t>(c)].Paths) {
      if (!p.empty()) changes.push_back(p);
    }
  }
  // Both bounds are clamped to the list, which also keeps the cast to size_t from seeing a
  // negative value.
  for (int64_t k = std::max<int64_t>(from, 0); k < std::min(to, n); k++) {
    const Receipt& r = receipts[static_cast<size_t>(k)];
    if (!r.Success) continue;
    if (changes.empty()) {
      if (r.Read || !r.Showed.empty()) return true;
    } else if ((r.Read && ListsAny(r.Paths, changes)) || ListsAny(r.Showed, changes)) {
      return true;
    }
  }
  return false;
}

bool successfulForegroundReviewReceipt(const Receipt& r) {
  if (!r.Success) return false;
  if (r.ToolName == "review") return true;
  if (r.ToolName != "task" || r.Profile != "review") return false;
  auto obj = parseArgsObject(r.Args);
  if (!obj) return false;
  const auto* bg = argMember(*obj, "run_in_background");
  // An absent or null flag means foreground. A value that is not a boolean, such as the string
  // "false", is not accepted as one.
  if (bg == nullptr || bg->is_null()) return true;
  return bg->is_boolean() && !bg->get<bool>();
}

// The verdict is not consulted: a report that blocks still completes the review.
bool completedStructuredReviewReceipt(const std::vector<std::string>& changed, const Receipt& r,
                                      path::PathStyle style) {
  auto rep = ParsedReport(r, style);
  return rep && rep->Kind == "review" && rep->CoversPaths(changed);
}

std::tuple<bool, bool, ReviewReport> Ledger::HasStructuredReviewAfter(std::string_view kind, int64_t i,
                                                                      const std::vector<std::string>& changed) const {
  std::lock_guard lock(mu_);
  // The first covering report of the kind decides. A later "pass" does not undo an earlier "block"
  // unless the caller moves i past the blocking one.
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    auto rep = ParsedReport(receipts_[k], style_);
    if (!rep || rep->Kind != kind || !rep->CoversPaths(changed)) continue;
    // Computed before the report is moved into the result.
    const bool blocking = rep->HasBlockingFinding();
    return {true, blocking, std::move(*rep)};
  }
  return {false, false, ReviewReport{}};
}

bool Ledger::HasSuccessfulStructuredReviewAfter(std::string_view kind, int64_t i,
                                                const std::vector<std::string>& changed) const {
  // The callee takes mu_ itself and returns its own report, so no lock is held here.
  auto [found, blocking, rep] = HasStructuredReviewAfter(kind, i, changed);
  return found && !blocking;
}

// Considers the whole ledger, whatever the report's verdict, paths or position.
bool Ledger::HasSuccessfulReviewReportOfKind(std::string_view kind) const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) {
    auto rep = ParsedReport(r, style_);
    return rep && rep->Kind == kind;
  });
}

std::vector<ReviewReport> Ledger::ReviewReportsAfter(int64_t i) const {
  std::vector<ReviewReport> out;
  std::lock_guard lock(mu_);
  for (size_t k = afterIndex(i); k < receipts_.size(); k++) {
    if (auto rep = ParsedReport(receipts_[k], style_)) out.push_back(std::move(*rep));
  }
  return out;
}

std::pair<ReviewReport, bool> Ledger::BlockingReviewAfter(int64_t i) const {
  // These reports are parsed copies, so moving one out leaves the ledger untouched.
  for (auto& rep : ReviewReportsAfter(i)) {
    if (rep.HasBlockingFinding()) return {std::move(rep), true};
  }
  return {ReviewReport{}, false};
}

// Searches from the first receipt on, so a read made before the latest change counts here too.
bool Ledger::HasReadEvidenceForPath(std::string_view p) const {
  if (normalizePath(p, style_).empty()) return false;
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [&](const Receipt& r) {
    return r.Success && ((r.Read && pathsAnswerFor(r.Paths, p, style_)) || pathsAnswerFor(r.Showed, p, style_));
  });
}

bool Ledger::HasHostReviewCoverageAfter(int64_t i, const std::vector<std::string>& paths) const {
  const auto receipts = snapshotReceipts();
  if (i >= static_cast<int64_t>(receipts.size())) return false;
  const auto wanted = normalizePaths(paths, style_);
  if (wanted.empty()) return false;
  // Every path needs evidence, but different receipts may supply it: one can read the first file
  // while another shows the second.
  for (const auto& p : wanted) {
    bool seen = false;
    for (size_t k = afterIndex(i); k < receipts.size() && !seen; k++) {
      const Receipt& r = receipts[k];
      seen = r.Success && ((r.Read && pathsAnswerFor(r.Paths, p, style_)) || pathsAnswerFor(r.Showed, p, style_));
    }
    if (!seen) return false;
  }
  return true;
}

bool Ledger::HasSuccessfulReviewAfter(int64_t i) const {
  const auto receipts = snapshotReceipts();
  const auto n = static_cast<int64_t>(receipts.size());
  if (i >= n) return false;
  // The index serves twice, as the change to inspect and as the point to search from. With i = -1
  // the range is [0, n) and there is no change set.
  return receiptsReviewChanges(receipts, std::max<int64_t>(i + 1, 0), n, i);
}

bool Ledger::HasCompletedReview() const {
  const auto receipts = snapshotReceipts();
  // Stays -1 when nothing was successfully changed; otherwise it is the latest such receipt, and
  // that receipt's paths alone are what a review must cover.
  int64_t m = -1;
  for (size_t k = receipts.size(); k > 0; k--) {
    if (receipts[k - 1].Success && receipts[k - 1].Mutation) {
      m = static_cast<int64_t>(k - 1);
      break;
    }
  }
  const std::vector<std::string> changed = m >= 0 ? receipts[static_cast<size_t>(m)].Paths : std::vector<std::string>{};
  for (size_t k = afterIndex(m); k < receipts.size(); k++) {
    if (completedStructuredReviewReceipt(changed, receipts[k], style_)) return true;
    // A foreground review names no files, so after a change it counts only if the change was
    // inspected between m and k. With an edit at 0 and the review at 1 the range [1, 1) is empty
    // and the review is passed over.
    if (successfulForegroundReviewReceipt(receipts[k]) &&
        (m < 0 || receiptsReviewChanges(receipts, m + 1, static_cast<int64_t>(k), m)))
      return true;
  }
  return false;
}

}  // namespace qm::evidence
