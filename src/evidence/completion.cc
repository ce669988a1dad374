/*
 * Turns a sub-agent's JSON claim into a checked report and weighs it against the ledger's
 * receipts. ParseCompletionReport reads and normalises the text, so later comparisons can use
 * exact lower-case words. LatestCompletionReport parses stored arguments again on each call, and
 * AdjudicateCompletion lowers claims that criterionIsBacked cannot support. The audit code at the
 * end is separate: it counts how many evidence paths the parent's prompt did not name.
 */
#include "evidence/completion.h"

#include <nlohmann/json.hpp>

#include "event/evidence_audit.h"
#include "evidence/ledger.h"
#include "evidence/named_paths.h"
#include "json/decode.h"
#include "json/record.h"
#include "platform/host.h"
#include "text/strings.h"

namespace qm::evidence {

namespace {

std::string Normalised(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

Error InvalidJSON(const Error& cause) {
  return Error::WithCause("invalid complete_subtask JSON: " + cause.Message(), cause);
}

}  // namespace

Result<CompletionReport> ParseCompletionReport(std::string_view data) {
  auto v = json::DecodeOrdered(data);
  if (!v) return Fail(InvalidJSON(v.error()));
  auto rd = json::OrderedRecord::Root(*v, "CompletionReport", "evidence.CompletionReport");
  if (!rd) return Fail(InvalidJSON(rd.error()));
  CompletionReport rep;
  // The reads sit in a lambda so that a failure at any depth comes back to one place, where it
  // gets the common JSON error prefix.
  auto read = [&]() -> Result<> {
    QM_TRY(rd->String("status", rep.Status));
    QM_TRY(rd->String("summary", rep.Summary));
    QM_TRY(rd->Records("acceptance_criteria", rd->Type(), "evidence.AcceptanceCriterion",
                       [&](const json::OrderedRecord& c) -> Result<> {
                         AcceptanceCriterion crit;
                         QM_TRY(c.String("id", crit.ID));
                         QM_TRY(c.String("status", crit.Status));
                         // Passing the enclosing type down keeps error paths complete, as in
                         // CompletionReport.acceptance_criteria.evidence.paths.
                         QM_TRY(c.Records("evidence", c.Type(), "evidence.CompletionEvidence",
                                          [&](const json::OrderedRecord& e) -> Result<> {
                                            CompletionEvidence ev;
                                            QM_TRY(e.String("kind", ev.Kind));
                                            QM_TRY(e.String("summary", ev.Summary));
                                            QM_TRY(e.String("command", ev.Command));
                                            QM_TRY(e.Strings("paths", ev.Paths));
                                            crit.Evidence.push_back(std::move(ev));
                                            return Ok();
                                          }));
                         rep.Criteria.push_back(std::move(crit));
                         return Ok();
                       }));
    return rd->Strings("unresolved", rep.Unresolved);
  };
  if (auto ok = read(); !ok) return Fail(InvalidJSON(ok.error()));

  // Status words are trimmed and lower-cased, so " Complete " passes as "complete". The summary is
  // only trimmed, since its case carries meaning for readers.
  rep.Status = Normalised(rep.Status);
  if (rep.Status != "complete" && rep.Status != "partial" && rep.Status != "blocked" && rep.Status != "failed")
    return Failf("complete_subtask.status must be complete, partial, blocked, or failed");
  rep.Summary = std::string(text::TrimSpace(rep.Summary));
  if (rep.Summary.empty()) return Failf("complete_subtask.summary is required");
  for (size_t j = 0; j < rep.Criteria.size(); j++) {
    AcceptanceCriterion& c = rep.Criteria[j];
    c.ID = std::string(text::TrimSpace(c.ID));
    // j counts from zero, so a blank id in the second criterion is reported as
    // acceptance_criteria[1].
    if (c.ID.empty()) return Failf("acceptance_criteria[{}].id is required", j);
    c.Status = Normalised(c.Status);
    if (c.Status != "satisfied" && c.Status != "unsatisfied")
      return Failf("acceptance_criteria[{}].status must be satisfied or unsatisfied", j);
    for (size_t i = 0; i < c.Evidence.size(); i++) {
      CompletionEvidence& e = c.Evidence[i];
      e.Kind = Normalised(e.Kind);
      if (e.Kind == "diff" || e.Kind == "files") {
        // Only an empty list is refused here. A list holding just a blank path parses, but finds
        // no backing when the claim is adjudicated.
        if (e.Paths.empty()) return Failf("acceptance_criteria[{}].evidence[{}]: {} requires paths", j, i, e.Kind);
      } else if (e.Kind == "verification") {
        // The trimmed text is used for the test only; the command is kept as it was sent.
        if (text::TrimSpace(e.Command).empty())
          return Failf("acceptance_criteria[{}].evidence[{}]: verification requires command", j, i);
      } else if (e.Kind != "manual" && e.Kind != "review") {
        return Failf("acceptance_criteria[{}].evidence[{}].kind is not a known evidence kind", j, i);
      }
    }
  }
  return rep;
}

std::pair<CompletionReport, bool> Ledger::LatestCompletionReport() const {
  std::lock_guard lock(mu_);
  for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
    if (!it->Success || it->ToolName != "complete_subtask") continue;
    // A report that fails validation does not end the search; an older valid one is still found.
    // The loop runs from the newest receipt back.
    if (auto rep = ParseCompletionReport(it->Args)) return {std::move(*rep), true};
  }
  return {CompletionReport{}, false};
}

std::pair<bool, std::string> Ledger::criterionIsBacked(const AcceptanceCriterion& criterion) const {
  if (criterion.Evidence.empty()) return {false, "claimed satisfied with no evidence"};
  // One backed item is enough, and the rest are then not looked at. A "manual" item matches no
  // branch, so it never backs a claim by itself.
  for (const auto& e : criterion.Evidence) {
    bool backed = false;
    if (e.Kind == "diff") {
      backed = HasSuccessfulWrite(e.Paths);
    } else if (e.Kind == "files") {
      backed = HasSuccessfulReadOrWrite(e.Paths);
    } else if (e.Kind == "review") {
      backed = HasCompletedReview();
    } else if (e.Kind == "verification") {
      backed = HasSuccessfulCommand(e.Command);
    }
    if (backed) return {true, ""};
  }
  return {false, "no host receipt backs the cited evidence"};
}

std::pair<CompletionReport, std::vector<std::string>> Ledger::AdjudicateCompletion(
    const CompletionReport& report) const {
  // Working on a copy leaves the caller's report as it was filed.
  CompletionReport out = report;
  std::vector<std::string> reasons;
  for (auto& c : out.Criteria) {
    // Claims already marked unsatisfied need no proof and add no reason.
    if (c.Status != "satisfied") continue;
    auto [backed, reason] = criterionIsBacked(c);
    if (backed) continue;
    c.Status = "unsatisfied";
    reasons.push_back(c.ID + ": " + reason);
  }
  // Only "complete" is lowered. A report that says partial, blocked or failed keeps its status
  // even when criteria were downgraded.
  if (!reasons.empty() && out.Status == "complete") out.Status = "partial";
  return {std::move(out), std::move(reasons)};
}

void DelegationAudit::ClassifyEvidenceOrigin(std::string_view prompt, const std::vector<std::string>& evidence_paths,
                                             path::PathStyle style) {
  const SplitPaths split = SplitNamedPaths(NamedPaths(prompt, style));
  ParentScopeHints = static_cast<int64_t>(split.scope_hints.size());
  ParentNamedFiles = static_cast<int64_t>(split.named_files.size());
  EvidencePaths = static_cast<int64_t>(evidence_paths.size());
  DiscoveredPaths = 0;
  for (const auto& p : evidence_paths) {
    // Scope hints do not count as named files. If the prompt names src/parser/lexer.go and only
    // hints at internal/config, then internal/config/load.go is counted as discovered. With no
    // named files, each evidence path is.
    if (split.named_files.empty() || !UnderNamedPath(split.named_files, p, style)) DiscoveredPaths++;
  }
}

void DelegationAudit::ClassifyEvidenceOrigin(std::string_view prompt, const std::vector<std::string>& evidence_paths) {
  ClassifyEvidenceOrigin(prompt, evidence_paths, platform::HostPathStyle());
}

}  // namespace qm::evidence
