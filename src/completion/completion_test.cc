/*
 * Checks how Build turns a ledger of tool receipts, and optionally a task contract, into a Report
 * of changes, gaps and a verdict. Small factories make one receipt each, a wrapper records them in
 * the order listed, and GapsOf flattens the gaps so that a whole list can be compared at once.
 * Receipt order carries meaning here: a check or a read counts differently before and after a
 * write. Where a contract takes part, the test feeds it the ledger's receipts before calling
 * Build.
 */
#include "completion/completion.h"

#include <gtest/gtest.h>

namespace qm::completion {
namespace {

using evidence::Receipt;

// The verification label is passed in rather than worked out from the command, so a test decides
// how the run was classified. Failing runs pass ok = false along with "failed" to keep the two in
// agreement.
Receipt Bash(std::string command, std::string verification, bool ok = true) {
  Receipt r;
  r.ToolName = "bash";
  r.Command = std::move(command);
  r.Verification = std::move(verification);
  r.Success = ok;
  return r;
}

// With created set, the same path is listed in both Paths and Created, which is what spares a new
// file the "unreviewed_change" gap.
Receipt Write(std::string path, bool created = false) {
  Receipt r;
  r.ToolName = "write_file";
  r.Paths = {path};
  if (created) r.Created = {path};
  r.Write = r.Mutation = true;
  r.Success = true;
  return r;
}

Receipt Read(std::string path) {
  Receipt r;
  r.ToolName = "read_file";
  r.Paths = {std::move(path)};
  r.Read = true;
  r.Success = true;
  return r;
}

// The arguments are stored as raw text and not parsed here, so a test can also pass something that
// is not JSON.
Receipt Goal(std::string args) {
  Receipt r;
  r.ToolName = "update_goal";
  r.Args = std::move(args);
  r.Success = true;
  return r;
}

// Records the receipts in list order, which stands for the order in which the tools ran.
struct Ledger {
  evidence::Ledger l{path::PathStyle::Posix};
  Ledger(std::initializer_list<Receipt> receipts) {
    for (const auto& r : receipts) l.Record(r);
  }
};

// Keeps the order of the gaps, so comparing the result checks their sequence as well as kind and
// detail.
std::vector<std::pair<std::string, std::string>> GapsOf(const Report& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& g : r.Gaps) out.push_back({String(g.Kind), g.Detail});
  return out;
}

using Gaps = std::vector<std::pair<std::string, std::string>>;

TEST(CompletionReportTest, NothingToReport) {
  Report r = Build(nullptr, nullptr);
  EXPECT_EQ(r.Verdict, Verdict::unknown);
  EXPECT_TRUE(r.Gaps.empty());
  EXPECT_EQ(r.Summary(), "unknown · criteria 0/0 · changes 0 · verifications 0 · gaps 0");
}

TEST(CompletionReportTest, AnUnreadCommandAfterAWrite) {
  // 60 + 4 + 36 bytes, which is past the 80 that the gap detail keeps: the sixty x, the " && " and
  // the first sixteen y.
  const std::string script = std::string(60, 'x') + " && " + std::string(36, 'y');  // 100 bytes
  ASSERT_EQ(script.size(), 100u);
  Ledger l{Write("a.go"), Bash(script, "not_verification")};
  Report r = Build(nullptr, &l.l);
  // The report holds the whole command here; only the gap detail is shortened.
  EXPECT_EQ(r.UnreadCheck, script);
  EXPECT_EQ(
      GapsOf(r),
      (Gaps{{"unverified_change", "`" + script.substr(0, 80) + "…` ran, but the host does not read it as a check"},
            {"unreviewed_change", "a.go"}}));
  EXPECT_EQ(r.Summary(), "partial · criteria 0/0 · changes 1 · verifications 0 · gaps 2");
  EXPECT_EQ(r.GapKinds(), (std::vector<std::string>{"unverified_change", "unreviewed_change"}));
  // A long command cut inside a character keeps the character whole out.
  std::string wide = "a";
  // Each é takes two bytes in UTF-8, so the characters start at the odd offsets 1, 3, up to 79. A
  // cut at 80 would split the one at 79, hence the 79 bytes expected below.
  for (int i = 0; i < 50; ++i) wide += "é";
  Ledger w{Write("a.go"), Bash(wide, "not_verification")};
  EXPECT_EQ(Build(nullptr, &w.l).Gaps[0].Detail,
            "`" + wide.substr(0, 79) + "…` ran, but the host does not read it as a check");
}

TEST(CompletionReportTest, ChangesVerificationsAndGaps) {
  struct Case {
    std::string name;
    std::vector<Receipt> receipts;
    Gaps want;
    Verdict verdict;
  };
  // Each row gives receipts in the order they ran, then the gaps in the order expected. A failure
  // before the write is forgiven once a fresh pass follows it, while a failure after the write
  // remains a gap even beside a pass. A pass before the write earns two gaps, one for being stale
  // and one for the change left unverified.
  const std::vector<Case> cases = {
      {"written, never read, nothing run",
       {Write("a.go")},
       {{"unverified_change", ""}, {"unreviewed_change", "a.go"}},
       Verdict::partial},
      {"a passing run after the write", {Write("a.go"), Bash("go test ./...", "passed")}, {}, Verdict::done},
      {"created needs no read", {Write("new.go", true)}, {{"unverified_change", ""}}, Verdict::partial},
      {"changed again after creation",
       {Write("new.go", true), Write("new.go")},
       {{"unverified_change", ""}, {"unreviewed_change", "new.go"}},
       Verdict::partial},
      {"read back after the change", {Write("a.go"), Read("a.go")}, {{"unverified_change", ""}}, Verdict::partial},
      {"a pass before the change goes stale",
       {Bash("go test ./...", "passed"), Write("a.go"), Read("a.go")},
       {{"stale_verification", "go test ./..."}, {"unverified_change", ""}},
       Verdict::partial},
      {"an early failure and a fresh pass",
       {Bash("make lint", "failed", false), Write("a.go"), Bash("go test ./...", "passed")},
       {},
       Verdict::done},
      {"a failure after the change",
       {Write("a.go"), Bash("make lint", "failed", false), Bash("go test ./...", "passed")},
       {{"failed_verification", "make lint"}},
       Verdict::partial},
      {"an unreadable run",
       {Bash("go test ./... | tee log", "inconclusive")},
       {{"inconclusive_verification", "go test ./..."}},
       Verdict::unknown},
  };
  for (const auto& c : cases) {
    // Built directly because the wrapper above takes only a braced list, while a row holds a
    // vector.
    evidence::Ledger l(path::PathStyle::Posix);
    for (const auto& r : c.receipts) l.Record(r);
    Report r = Build(nullptr, &l);
    EXPECT_EQ(GapsOf(r), c.want) << c.name;
    EXPECT_EQ(r.Verdict, c.verdict) << c.name;
  }
}

TEST(CompletionReportTest, TheModelsClaim) {
  Ledger failed{
      Write("a.go"), Bash("go test ./...", "failed", false),
      Goal(
          R"({"status":"complete","completion":{"verified":[" go test ./... ","make vet"],"unverified":["ui", " "],"risks":["slow"]}})")};
  Report r = Build(nullptr, &failed.l);
  // Guards the indexing below; the claims come first, and gaps that may follow them are not
  // checked here.
  ASSERT_GE(r.Gaps.size(), 2u);
  EXPECT_EQ(GapsOf(r)[0], (std::pair<std::string, std::string>{
                              "unbacked_claim", "go test ./... — claimed as verification, but its last run failed"}));
  EXPECT_EQ(GapsOf(r)[1], (std::pair<std::string, std::string>{
                              "unbacked_claim", "make vet — claimed as verification, but no run of it was recorded"}));
  // The blank entry " " is dropped, just as the padded command in the claim is trimmed before it
  // is matched.
  EXPECT_EQ(r.Unverified, std::vector<std::string>{"ui"});
  EXPECT_EQ(r.Risks, std::vector<std::string>{"slow"});

  // The claimed command did pass, but the write came after it, so the claim is refused for a
  // different reason than a failed or unrecorded run.
  Ledger before{Bash("go test ./...", "passed"), Write("a.go"),
                Goal(R"({"status":"complete","completion":{"verified":["go test ./..."]}})")};
  EXPECT_EQ(Build(nullptr, &before.l).Gaps[0].Detail,
            "go test ./... — claimed as verification, but it last ran before the latest change");

  // A later call without an account leaves no claim.
  Ledger later{Goal(R"({"status":"complete","completion":{"verified":["x"],"risks":["r"]}})"),
               Goal(R"({"status":"continue"})"), Goal("not json")};
  Report none = Build(nullptr, &later.l);
  EXPECT_TRUE(none.Claimed.Empty());
  EXPECT_TRUE(none.Risks.empty());
  EXPECT_TRUE(none.Gaps.empty());
}

TEST(CompletionReportTest, WithAContract) {
  auto c = taskcontract::FromPlan({{"c1", "parses"}}, {}, {}, {"go test ./..."}, false, {});
  Ledger l{Write("a.go"), Goal(R"({"status":"complete"})")};
  // The contract has to observe the receipts itself, as it is passed to Build separately from the
  // ledger.
  for (const auto& r : l.l.Receipts()) c.Observe(r);
  Report r = Build(&c, &l.l);
  EXPECT_EQ(r.Verdict, Verdict::incomplete);
  // The check the contract requires is reported by name as "missing_check", and no
  // "unverified_change" appears next to it.
  EXPECT_EQ(
      GapsOf(r),
      (Gaps{{"unproven_criterion", "c1: parses"}, {"missing_check", "go test ./..."}, {"unreviewed_change", "a.go"}}));
  EXPECT_EQ(r.GapKinds(), (std::vector<std::string>{"unproven_criterion", "missing_check", "unreviewed_change"}));
  ASSERT_EQ(r.Criteria.size(), 1u);
  EXPECT_EQ(r.Criteria[0].Proofs, 0);

  // Every check satisfied but concluded blocked: incomplete.
  auto b = taskcontract::FromPlan({}, {}, {}, {"go test ./..."}, false, {});
  Ledger ok{Bash("go test ./...", "passed")};
  for (const auto& rr : ok.l.Receipts()) b.Observe(rr);
  // Marked after the passing check was observed, so the verdict can only come from the blocked
  // state.
  b.MarkBlocked();
  EXPECT_EQ(Build(&b, &ok.l).Verdict, Verdict::incomplete);
  // Paths outside the workspace are no changes.
  Ledger out{Write("/tmp/x")};
  // The predicate returns true for paths that count as part of the workspace; the write to /tmp/x
  // then leaves neither a mutation nor a change.
  Report outside = Build(nullptr, &out.l, [](std::string_view p) { return !p.starts_with("/tmp/"); });
  EXPECT_EQ(outside.Mutations, 0);
  EXPECT_TRUE(outside.Changes.empty());
}

}  // namespace
}  // namespace qm::completion
