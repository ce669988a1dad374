/*
 * Follows a completion report from raw JSON to the final verdict. It checks parsing and its exact
 * error texts, then the search for the newest usable report in a ledger, then the lowering of
 * claims against a few recorded receipts. The last test covers the audit counters, which need no
 * ledger.
 */
#include "evidence/completion.h"

#include <gtest/gtest.h>

#include "event/evidence_audit.h"
#include "evidence/ledger.h"
#include "evidence/receipt_test.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

TEST(ParseCompletionReport, NormalisesAndValidates) {
  // Padding and mixed case are put on purpose into the status, kind and id values, so the
  // expectations below show which fields are trimmed and which are also lower-cased.
  auto rep = ParseCompletionReport(R"({
    "status": " Complete ", "summary": " done ", "unresolved": ["x"],
    "acceptance_criteria": [
      {"id": " C1 ", "status": "SATISFIED ", "evidence": [
        {"kind": " Diff", "summary": "s", "paths": ["a.go"]},
        {"kind": "verification", "command": "go test ./..."}]},
      {"id": "C2", "status": "unsatisfied"}]})");
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(rep->Status, "complete");
  EXPECT_EQ(rep->Summary, "done");
  EXPECT_EQ(rep->Unresolved, (std::vector<std::string>{"x"}));
  ASSERT_EQ(rep->Criteria.size(), 2u);
  EXPECT_EQ(rep->Criteria[0].ID, "C1");
  EXPECT_EQ(rep->Criteria[0].Status, "satisfied");
  EXPECT_EQ(rep->Criteria[0].Evidence[0].Kind, "diff");
  EXPECT_EQ(rep->Criteria[0].Evidence[1].Command, "go test ./...");

  // want is the whole message of the first rule that fails. The criterion with a blank id also
  // lacks a status, yet only the id is reported, because it is checked first.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"nope", "invalid complete_subtask JSON: invalid character 'o' in literal null (expecting 'u')"},
      {R"({"status":"done","summary":"s"})", "complete_subtask.status must be complete, partial, blocked, or failed"},
      {R"({"status":"partial","summary":"  "})", "complete_subtask.summary is required"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"satisfied"},{"id":" "}]})",
       "acceptance_criteria[1].id is required"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"yes"}]})",
       "acceptance_criteria[0].status must be satisfied or unsatisfied"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"satisfied","evidence":[{"kind":"manual"},{"kind":"FILES","paths":[]}]}]})",
       "acceptance_criteria[0].evidence[1]: files requires paths"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"satisfied","evidence":[{"kind":"verification","command":" "}]}]})",
       "acceptance_criteria[0].evidence[0]: verification requires command"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"satisfied","evidence":[{"kind":"vibes"}]}]})",
       "acceptance_criteria[0].evidence[0].kind is not a known evidence kind"},
      {R"({"status":"partial","summary":"s","acceptance_criteria":[{"id":"a","status":"satisfied","evidence":[{"kind":"diff","paths":"a.go"}]}]})",
       "invalid complete_subtask JSON: json: cannot unmarshal string into Go struct field "
       "CompletionReport.acceptance_criteria.evidence.paths of type []string"},
  };
  for (const auto& c : cases) {
    auto r = ParseCompletionReport(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
}

TEST(LedgerCompletion, LatestReportSkipsFailedAndUnparsable) {
  Ledger l(PathStyle::Posix);
  EXPECT_FALSE(l.LatestCompletionReport().second);
  Receipt good = Tool("complete_subtask");
  good.Args = R"({"status":"partial","summary":"first"})";
  Receipt failed = Tool("complete_subtask", false);
  failed.Args = R"({"status":"complete","summary":"failed one"})";
  Receipt junk = Tool("complete_subtask");
  // This is valid JSON from a successful call, but "unknown" is not an accepted status, so parsing
  // refuses it.
  junk.Args = R"({"status":"unknown","summary":"x"})";
  l.Record(good);
  l.Record(failed);
  l.Record(junk);
  // The search starts at the junk report, skips it and the failed call, and ends at the oldest
  // receipt, whose summary is "first".
  auto [rep, found] = l.LatestCompletionReport();
  ASSERT_TRUE(found);
  EXPECT_EQ(rep.Summary, "first");
}

// The summary is fixed because adjudication does not look at it.
CompletionReport Claim(std::string status, std::vector<AcceptanceCriterion> criteria) {
  return CompletionReport{.Status = std::move(status), .Summary = "s", .Criteria = std::move(criteria)};
}

AcceptanceCriterion Satisfied(std::string id, std::vector<CompletionEvidence> ev) {
  return AcceptanceCriterion{.ID = std::move(id), .Status = "satisfied", .Evidence = std::move(ev)};
}

TEST(LedgerCompletion, Adjudication) {
  Ledger l(PathStyle::Posix);
  // These receipts are all the proof there is: one file read, one file written and one command
  // run. No review is recorded, so a "review" item cannot be backed.
  Receipt read = Tool("read_file");
  read.Read = true;
  read.Paths = {"docs/read.md"};
  Receipt write = Tool("write_file");
  write.Write = true;
  write.Mutation = true;
  write.Paths = {"src/new.go"};
  Receipt test = Tool("bash");
  test.Command = "go test ./...";
  l.Record(read);
  l.Record(write);
  l.Record(test);

  // docs/read.md was read but not written, so it backs "files" and not "diff", while src/new.go
  // backs both. The last case shows that a manual item does no harm when another item is backed.
  struct Case {
    std::vector<CompletionEvidence> evidence;
    std::string reason;  // empty: backed
  } cases[] = {
      {{}, "C: claimed satisfied with no evidence"},
      {{{.Kind = "manual", .Summary = "looked"}}, "C: no host receipt backs the cited evidence"},
      {{{.Kind = "diff", .Paths = {"docs/read.md"}}}, "C: no host receipt backs the cited evidence"},
      {{{.Kind = "files", .Paths = {"docs/read.md"}}}, ""},
      {{{.Kind = "diff", .Paths = {"./src/new.go"}}}, ""},
      {{{.Kind = "diff", .Paths = {" "}}}, "C: no host receipt backs the cited evidence"},
      {{{.Kind = "verification", .Command = "go test ./..."}}, ""},
      {{{.Kind = "verification", .Command = "go vet ./..."}}, "C: no host receipt backs the cited evidence"},
      {{{.Kind = "review"}}, "C: no host receipt backs the cited evidence"},
      {{{.Kind = "manual"}, {.Kind = "files", .Paths = {"src/new.go"}}}, ""},
  };
  for (size_t k = 0; k < std::size(cases); k++) {
    // Each case files a "complete" report with a single criterion, so one unbacked claim is enough
    // to turn the whole report into "partial".
    auto [out, reasons] = l.AdjudicateCompletion(Claim("complete", {Satisfied("C", cases[k].evidence)}));
    if (cases[k].reason.empty()) {
      EXPECT_TRUE(reasons.empty()) << k;
      EXPECT_EQ(out.Status, "complete") << k;
      EXPECT_EQ(out.Criteria[0].Status, "satisfied") << k;
    } else {
      // The reason starts with the criterion's id, here "C", followed by a colon.
      EXPECT_EQ(reasons, (std::vector<std::string>{cases[k].reason})) << k;
      EXPECT_EQ(out.Status, "partial") << k;
      EXPECT_EQ(out.Criteria[0].Status, "unsatisfied") << k;
    }
  }

  // Unsatisfied claims are never examined; blocked and failed keep their status.
  auto [kept, none] =
      l.AdjudicateCompletion(Claim("complete", {AcceptanceCriterion{.ID = "U", .Status = "unsatisfied"}}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(kept.Status, "complete");
  for (const char* status : {"blocked", "failed", "partial"}) {
    // Both criteria are lowered and their reasons keep the order of the criteria, but the report's
    // own status does not move.
    auto [out, reasons] = l.AdjudicateCompletion(Claim(status, {Satisfied("A", {}), Satisfied("B", {})}));
    EXPECT_EQ(out.Status, status);
    EXPECT_EQ(reasons, (std::vector<std::string>{"A: claimed satisfied with no evidence",
                                                 "B: claimed satisfied with no evidence"}));
  }
}

TEST(DelegationAudit, EvidenceOriginAndFalseCompletion) {
  DelegationAudit a;
  // The prompt names two files and one directory. lexer.go and guide.md are covered by the named
  // files, which leaves internal/config/load.go and other/x.go as the two discovered paths.
  a.ClassifyEvidenceOrigin("Fix src/parser/lexer.go and look around internal/config, then docs/guide.md",
                           {"src/parser/lexer.go", "internal/config/load.go", "docs/guide.md", "other/x.go"},
                           PathStyle::Posix);
  EXPECT_EQ(a.ParentNamedFiles, 2);
  EXPECT_EQ(a.ParentScopeHints, 1);
  EXPECT_EQ(a.EvidencePaths, 4);
  EXPECT_EQ(a.DiscoveredPaths, 2);

  DelegationAudit b;
  // No path appears in this prompt, so both evidence paths count as discovered.
  b.ClassifyEvidenceOrigin("do the thing", {"a.go", "b.go"}, PathStyle::Posix);
  EXPECT_EQ(b.ParentNamedFiles, 0);
  EXPECT_EQ(b.DiscoveredPaths, 2);

  // Downgrades without a report do not make a false completion, and neither does a report without
  // downgrades. The other two counters are set to show that they do not sway the answer.
  DelegationAudit c{.ToolCalls = 40, .Mutations = 9, .Downgrades = 3};
  EXPECT_FALSE(c.FalseCompletion());
  c.HasReport = true;
  EXPECT_TRUE(c.FalseCompletion());
  c.Downgrades = 0;
  EXPECT_FALSE(c.FalseCompletion());
}

}  // namespace
}  // namespace qm::evidence
