/*
 * Checks report parsing, path matching and the ledger's review queries against small hand-built
 * receipts. Report, Edit and Read build receipts on top of Tool, setting the fields the queries
 * look at. The ledger tests depend on recording order, because queries take receipt positions;
 * trailing numbers mark those positions. Each scenario uses its own Ledger, so no state passes
 * between them.
 */
#include "evidence/review.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt_test.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// The arguments are stored as given, so malformed JSON can be recorded too; it is parsed only when
// a query reaches the receipt.
Receipt Report(std::string args, bool success = true) {
  Receipt r = Tool("review_report", success);
  r.Args = std::move(args);
  return r;
}

// Mutation together with the default Success is what HasCompletedReview looks for when it picks
// the latest change.
Receipt Edit(std::vector<std::string> paths) {
  Receipt r = Tool("edit_file");
  r.Write = true;
  r.Mutation = true;
  r.MutationEvidence = "proven";
  r.Paths = std::move(paths);
  return r;
}

// Sets the Read flag as well as the paths, since paths without the flag are not evidence of a
// read.
Receipt Read(std::vector<std::string> paths) {
  Receipt r = Tool("read_file");
  r.Read = true;
  r.Paths = std::move(paths);
  return r;
}

// One input exercises the whole clean-up: padding and case in kind and verdict, a blank path
// dropped, Windows folding of " Src/A.go " to "src\\a.go", the "info" default, and an unknown key
// ignored.
TEST(ParseReviewReport, NormalisesAndValidates) {
  auto rep = ParseReviewReport(
      R"({"kind":" Security ","verdict":"BLOCK","reviewed_paths":[" Src/A.go ",""],"findings":[{"severity":"","summary":" leak ","path":" a.go ","line":3}],"extra":1})",
      PathStyle::Windows);
  ASSERT_TRUE(rep) << rep.error().Message();
  EXPECT_EQ(rep->Kind, "security");
  EXPECT_EQ(rep->Verdict, "block");
  EXPECT_EQ(rep->ReviewedPaths, (std::vector<std::string>{"src\\a.go"}));
  ASSERT_EQ(rep->Findings.size(), 1u);
  EXPECT_EQ(rep->Findings[0], (ReviewFinding{.Severity = "info", .Summary = "leak", .Path = "a.go", .Line = 3}));

  // Messages are compared in full, so wording is part of what is pinned. The rows follow the order
  // of the checks: syntax, field type, root type, kind, verdict, paths, findings.
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {"{", "invalid review_report JSON: unexpected end of JSON input"},
      {R"({"kind":1})",
       "invalid review_report JSON: json: cannot unmarshal number into Go struct field ReviewReport.kind of type "
       "string"},
      {"[]", "invalid review_report JSON: json: cannot unmarshal array into Go value of type evidence.ReviewReport"},
      {R"({"kind":"style","verdict":"pass","reviewed_paths":["a"]})", "review_report.kind must be review or security"},
      {R"({"kind":"review","verdict":"ok","reviewed_paths":["a"]})",
       "review_report.verdict must be pass, warn, or block"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":[" ",""]})",
       "review_report.reviewed_paths must be non-empty"},
      {R"({"kind":"review","verdict":"pass"})", "review_report.reviewed_paths must be non-empty"},
      {R"({"kind":"review","verdict":"pass","reviewed_paths":["a"],"findings":[{"summary":"  "}]})",
       "review_report.findings require a non-empty summary"},
  };
  for (const auto& c : cases) {
    auto r = ParseReviewReport(c.json, PathStyle::Posix);
    // Must stop the test on a successful parse, because the next line reads the error.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.want) << c.json;
  }
}

TEST(ReviewReport, BlockingAndWarnings) {
  // Dereferences the result unchecked, so the findings and verdict passed in have to form a valid
  // report.
  auto parse = [](const char* findings, const char* verdict = "pass") {
    return *ParseReviewReport(std::string(R"({"kind":"review","verdict":")") + verdict +
                                  R"(","reviewed_paths":["a.go"],"findings":)" + findings + "}",
                              PathStyle::Posix);
  };
  // "High" falls between the two lists: it neither blocks nor warns.
  EXPECT_FALSE(parse(R"([{"severity":"High","summary":"x"}])").HasBlockingFinding());
  EXPECT_TRUE(parse(R"([{"severity":"High","summary":"x"}])").WarningSummaries().empty());
  EXPECT_TRUE(parse(R"([{"severity":"Error","summary":"x"}])").HasBlockingFinding());
  EXPECT_TRUE(parse(R"([{"severity":"critical","summary":"x"}])").HasBlockingFinding());
  EXPECT_TRUE(parse("[]", "block").HasBlockingFinding());
  EXPECT_EQ(parse("[]", "warn").WarningSummaries(), (std::vector<std::string>{"review verdict=warn"}));
  // Order is kept, the path prefix appears only when a path was given, and the "info" finding is
  // left out.
  EXPECT_EQ(
      parse(
          R"([{"severity":"Warning","summary":"nil check","path":"a.go"},{"severity":"medium","summary":"naming"},{"severity":"info","summary":"fine"}])")
          .WarningSummaries(),
      (std::vector<std::string>{"a.go: nil check", "naming"}));
}

TEST(ReviewReport, CoversPaths) {
  auto rep = *ParseReviewReport(R"({"kind":"review","verdict":"pass","reviewed_paths":["lib/util.go","cmd/main.go"]})",
                                PathStyle::Posix);
  // With nothing changed, a non-empty reviewed list is sufficient.
  EXPECT_TRUE(rep.CoversPaths({}));
  EXPECT_TRUE(rep.CoversPaths({"src/a/util.go"}));  // same file name elsewhere
  EXPECT_TRUE(rep.CoversPaths({"cmd/./main.go", "lib/util.go"}));
  // One uncovered file is enough to fail, even though the other is reviewed.
  EXPECT_FALSE(rep.CoversPaths({"lib/util.go", "lib/other.go"}));
}

TEST(PathsAnswerFor, SuffixByWholeElements) {
  // The recorded path may be absolute while the wanted one is relative; slashes and, in Windows
  // style, case do not matter.
  EXPECT_TRUE(pathsAnswerFor({"C:\\work\\src\\a.go"}, "src/a.go", PathStyle::Windows));
  EXPECT_TRUE(pathsAnswerFor({"SRC/A.go"}, "src/a.go", PathStyle::Windows));
  // The text ends in "src/a.go", but the character before it is "x" rather than a slash.
  EXPECT_FALSE(pathsAnswerFor({"xsrc/a.go"}, "src/a.go", PathStyle::Windows));
  EXPECT_FALSE(pathsAnswerFor({"src/a.go"}, "", PathStyle::Posix));
  EXPECT_TRUE(pathsAnswerFor({"/work/src/a.go"}, "src/a.go", PathStyle::Posix));
  EXPECT_EQ(filepathBase("a\\b/c.go"), "c.go");
  EXPECT_EQ(filepathBase("c.go"), "c.go");
}

TEST(LedgerReviews, StructuredReviewAfter) {
  Ledger l(PathStyle::Posix);
  l.Record(Edit({"src/a.go"}));                                                                    // 0
  l.Record(Report(R"({"kind":"security","verdict":"pass","reviewed_paths":["src/a.go"]})"));       // 1
  l.Record(Report(R"({"kind":"review","verdict":"pass","reviewed_paths":["other.go"]})"));         // 2
  l.Record(Report(R"({"kind":"review","verdict":"warn","reviewed_paths":["src/a.go"]})", false));  // 3
  l.Record(Report(R"({"kind":"review","verdict":"block","reviewed_paths":["src/a.go"]})"));        // 4
  l.Record(Report(R"({"kind":"review","verdict":"pass","reviewed_paths":["src/a.go"]})"));         // 5
  l.Record(Report("not json"));                                                                    // 6

  // The security report is ignored, the uncovering one passed over, and the
  // first covering one decides even though a clean one follows.
  auto [found, blocking, rep] = l.HasStructuredReviewAfter("review", 0, {"src/a.go"});
  EXPECT_TRUE(found);
  EXPECT_TRUE(blocking);
  EXPECT_EQ(rep.Verdict, "block");
  EXPECT_FALSE(l.HasSuccessfulStructuredReviewAfter("review", 0, {"src/a.go"}));
  // Starting after 4 skips the blocking report, so the clean one at 5 decides.
  EXPECT_TRUE(l.HasSuccessfulStructuredReviewAfter("review", 4, {"src/a.go"}));
  // Index -1 includes the first receipt in the search.
  EXPECT_TRUE(l.HasSuccessfulStructuredReviewAfter("security", -1, {"src/a.go"}));
  // Only receipt 6 is left, and it does not parse, so nothing is found even with an empty change
  // set.
  EXPECT_FALSE(std::get<0>(l.HasStructuredReviewAfter("review", 5, {})));

  EXPECT_TRUE(l.HasSuccessfulReviewReportOfKind("security"));
  Ledger empty(PathStyle::Posix);
  EXPECT_FALSE(empty.HasSuccessfulReviewReportOfKind("review"));

  const auto reports = l.ReviewReportsAfter(1);
  ASSERT_EQ(reports.size(), 3u);  // 2, 4, 5: failed and unparsable left out
  // Element 1 is receipt 4, the second of the three that remain.
  EXPECT_EQ(reports[1].Verdict, "block");
  auto [blocker, has] = l.BlockingReviewAfter(-1);
  EXPECT_TRUE(has);
  EXPECT_EQ(blocker.Verdict, "block");
  // Only the "pass" at 5 and the unparsable receipt follow, so nothing blocks.
  EXPECT_FALSE(l.BlockingReviewAfter(4).second);
}

TEST(LedgerReviews, ReadEvidenceAndCoverage) {
  Ledger l(PathStyle::Windows);
  l.Record(Edit({"C:\\work\\src\\a.go", "C:\\work\\src\\b.go"}));  // 0
  // A failed read must not count. The evidence for b.go has to come from the grep output at 3.
  Receipt failed = Read({"C:\\work\\src\\b.go"});
  failed.Success = false;
  l.Record(failed);                         // 1
  l.Record(Read({"C:\\work\\src\\a.go"}));  // 2
  Receipt shown = Tool("grep");
  shown.Showed = {"C:\\work\\src\\b.go"};
  l.Record(shown);  // 3

  EXPECT_TRUE(l.HasReadEvidenceForPath("src/a.go"));
  EXPECT_TRUE(l.HasReadEvidenceForPath("src/b.go"));
  EXPECT_FALSE(l.HasReadEvidenceForPath("src/c.go"));
  EXPECT_FALSE(l.HasReadEvidenceForPath("  "));

  EXPECT_TRUE(l.HasHostReviewCoverageAfter(0, {"src/a.go", "src/b.go"}));
  // The search starts at 3, where b.go is shown, but the read of a.go at 2 is already behind it.
  EXPECT_FALSE(l.HasHostReviewCoverageAfter(2, {"src/a.go", "src/b.go"}));
  EXPECT_FALSE(l.HasHostReviewCoverageAfter(0, {" "}));
  // The ledger holds four receipts, so 4 is one past the last and is refused.
  EXPECT_FALSE(l.HasHostReviewCoverageAfter(4, {"src/a.go"}));

  // One inspected path is enough here, unlike the coverage query, which wants every path.
  EXPECT_TRUE(l.HasSuccessfulReviewAfter(0));
  EXPECT_FALSE(l.HasSuccessfulReviewAfter(3));
  EXPECT_FALSE(l.HasSuccessfulReviewAfter(9));
}

TEST(ReceiptsReviewChanges, Ranges) {
  std::vector<Receipt> rs = {Edit({"a.go"}), Read({"b.go"}), Read({"a.go"}), Tool("bash")};
  EXPECT_FALSE(receiptsReviewChanges(rs, 1, 2, 0));  // reads b.go only
  EXPECT_TRUE(receiptsReviewChanges(rs, 1, 3, 0));
  EXPECT_FALSE(receiptsReviewChanges(rs, 1, 3, 4));  // change index beyond the list
  EXPECT_TRUE(receiptsReviewChanges(rs, 1, 2, -1));  // no change set: any read
  // The bash receipt neither read nor showed anything, so it is no evidence even without a change
  // set.
  EXPECT_FALSE(receiptsReviewChanges(rs, 3, 4, -1));
}

TEST(LedgerReviews, HasCompletedReview) {
  Receipt bg_task = Tool("task");
  bg_task.Profile = "review";
  bg_task.Args = R"({"run_in_background":true})";
  // The three tasks differ only in their arguments, so the differing outcomes come from
  // run_in_background and from whether the arguments parse.
  Receipt fg_task = bg_task;
  fg_task.Args = R"({"prompt":"look","run_in_background":false})";
  Receipt bad_args = bg_task;
  bad_args.Args = "{";
  EXPECT_TRUE(successfulForegroundReviewReceipt(fg_task));
  EXPECT_FALSE(successfulForegroundReviewReceipt(bg_task));
  EXPECT_FALSE(successfulForegroundReviewReceipt(bad_args));

  {
    Ledger l(PathStyle::Posix);
    l.Record(Tool("review"));
    EXPECT_TRUE(l.HasCompletedReview());  // no mutation at all
  }
  {
    Ledger l(PathStyle::Posix);
    l.Record(bg_task);
    EXPECT_FALSE(l.HasCompletedReview());
  }
  {
    // After a mutation, a foreground review needs the changed file read in between.
    Ledger l(PathStyle::Posix);
    l.Record(Edit({"a.go"}));
    l.Record(Tool("review"));
    // Nothing lies between the edit at 0 and the review at 1, so the review does not count.
    EXPECT_FALSE(l.HasCompletedReview());
    l.Record(Read({"a.go"}));
    l.Record(fg_task);
    // The review at 1 still does not count. The task at 3 does, because the read at 2 falls inside
    // its range [1, 3).
    EXPECT_TRUE(l.HasCompletedReview());
  }
  {
    // A structured "review" report covering the change counts; "security" does not.
    Ledger l(PathStyle::Posix);
    l.Record(Edit({"a.go"}));
    l.Record(Report(R"({"kind":"security","verdict":"pass","reviewed_paths":["a.go"]})"));
    EXPECT_FALSE(l.HasCompletedReview());
    // Two rules at once: "x/a.go" covers "a.go" by file name, and a "block" verdict still
    // completes the review.
    l.Record(Report(R"({"kind":"review","verdict":"block","reviewed_paths":["x/a.go"]})"));
    EXPECT_TRUE(l.HasCompletedReview());
  }
}

}  // namespace
}  // namespace qm::evidence
