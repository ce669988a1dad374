/*
 * Feeds hand-built receipts to contracts and pins down how statuses, the epoch and the rendered
 * texts answer. The three helpers build a shell run, a file write and a file read, and each case
 * passes them to Observe in a chosen order, because order decides whether proof is fresh or stale.
 * Expected texts are compared whole in most places, so a change of wording or punctuation in the
 * contract fails here. Contracts are plain values, and some cases copy one to try two
 * continuations from the same state.
 */
#include "taskcontract/taskcontract.h"

#include <gtest/gtest.h>

namespace qm::taskcontract {
namespace {

// The verification word and the success flag are set apart on purpose: a run can succeed as a
// command and still be "inconclusive" as proof.
evidence::Receipt Bash(std::string command, std::string verification, bool ok = true) {
  evidence::Receipt r;
  r.ToolName = "bash";
  r.Command = std::move(command);
  r.Verification = std::move(verification);
  r.Success = ok;
  return r;
}

// A failed write keeps Write and Mutation set, so the contract still sees it as a mutation.
evidence::Receipt Write(std::string path, bool ok = true) {
  evidence::Receipt r;
  r.ToolName = "write_file";
  r.Paths = {std::move(path)};
  r.Write = true;
  r.Mutation = true;
  r.Success = ok;
  return r;
}

evidence::Receipt Read(std::string path) {
  evidence::Receipt r;
  r.ToolName = "read_file";
  r.Paths = {std::move(path)};
  r.Read = true;
  r.Success = true;
  return r;
}

// With nothing to prove, Complete() holds but ReadyToFinalize() does not, so no finalize text is
// produced and mutations pass the gate.
TEST(TaskContractTest, AnEmptyContract) {
  Contract c = New();
  EXPECT_EQ(c.GoalVerdict(), Verdict::uncertain);
  EXPECT_TRUE(c.Complete());
  EXPECT_FALSE(c.ReadyToFinalize());
  EXPECT_EQ(c.FinalizeSignal(), "");
  EXPECT_EQ(c.FinalRejection(), "");
  EXPECT_TRUE(c.GateMutation("").first);
  EXPECT_EQ(c.Summary(), "requirements 0/0 · checks 0/0 · epoch 0");
  EXPECT_EQ(String(c.Kind), "conversation");
  // Kind follows what was observed: one read lifts the contract from conversation to
  // observable_read.
  c.Observe(Read("a.go"));
  EXPECT_EQ(String(c.Kind), "observable_read");
  EXPECT_FALSE(Blocked(nullptr));
  EXPECT_FALSE(HasSuppressed(nullptr));
  MarkBlocked(nullptr);
}

TEST(TaskContractTest, ProofGoesStaleAfterAWrite) {
  Contract c = FromPlan({}, {}, {}, {"make test"}, false, {});
  c.Observe(Bash("make test", "passed"));
  EXPECT_EQ(c.Summary(), "requirements 0/0 · checks 1/1 · epoch 0");
  EXPECT_TRUE(c.ReadyToFinalize());
  EXPECT_EQ(c.FinalizeSignal(),
            "All required acceptance evidence is satisfied (0/0 requirements, 1/1 checks, latest mutation verified). "
            "Finalize now unless you have concrete evidence of an unresolved requirement.");
  // A failing run in the same epoch leaves the check satisfied.
  c.Observe(Bash("make test", "failed", false));
  EXPECT_EQ(c.Checks[0].Status, Status::satisfied);

  // The write opens epoch 1. Both runs were recorded at epoch 0, so the satisfied check turns
  // stale and the count drops from 1/1 to 0/1.
  c.Observe(Write("a.go"));
  EXPECT_EQ(String(c.Kind), "mutation");
  EXPECT_EQ(c.Summary(), "requirements 0/0 · checks 0/1 · epoch 1 · stale 1");
  EXPECT_EQ(c.Outstanding(), std::vector<std::string>{"check: make test (stale: re-verify after the latest mutation)"});
  EXPECT_EQ(c.GoalVerdict(), Verdict::continue_);
  EXPECT_EQ(c.FinalRejection(),
            "Final not accepted: the contract is not fully proven.\n- check make test: evidence predates the latest "
            "mutation — re-run it\n");
  // The failed run did not change the status earlier, yet it was kept as evidence E2.
  EXPECT_EQ(c.Graph(),
            "check make test [STALE]\n ├── E1 verification@0 bash success=true (stale)\n └── E2 verification@0 bash "
            "success=false (stale)\n");
  // Stale, a failing run makes it failed; a passing one satisfies it again.
  Contract d = c;
  // The copy takes the failing path while c stays stale for the passing one below.
  d.Observe(Bash("make test", "failed", false));
  EXPECT_EQ(d.Checks[0].Status, Status::failed);
  EXPECT_EQ(d.GoalVerdict(), Verdict::continue_) << "a failed check is outstanding, not a failure";
  // The planned command need not be the whole line: a leading cd and a trailing flag still match
  // "make test". The new proof carries epoch 1, so the stale count disappears from the summary.
  c.Observe(Bash("cd src && make test -j4", "passed"));
  EXPECT_EQ(c.Summary(), "requirements 0/0 · checks 1/1 · epoch 1");
  EXPECT_EQ(c.GoalVerdict(), Verdict::complete);
}

TEST(TaskContractTest, GraphBranchesAndEvidenceKinds) {
  // An empty criterion ID is replaced by a numbered one, here r1.
  Contract c = FromPlan({{"", "parses"}}, {}, {}, {"go test ./..."}, false, {});
  c.Observe(Bash("go test ./...", "passed"));
  // The receipt reports success, but an inconclusive verdict is stored as evidence with Success
  // false. The check keeps the status that the first run earned.
  c.Observe(Bash("go test ./...", "inconclusive", true));
  EXPECT_EQ(c.Checks[0].Evidence.size(), 2u);
  EXPECT_FALSE(c.Checks[0].Evidence[1].Success);
  EXPECT_EQ(c.Graph(),
            "r1 parses [pending]\ncheck go test ./... [satisfied]\n ├── E1 verification@0 bash success=true\n └── E2 "
            "verification@0 bash success=false\n");
}

// An atomic contract carries a requirement that settles itself on evidence and a mutation check
// tied to the scope paths. The two react differently to the same receipts: the requirement accepts
// a successful write to any file, the check only one to the path as spelled in the scope.
TEST(TaskContractTest, FailedWritesAndMutationChecks) {
  Contract c = Atomic("rename the flag");
  c.MergeSignals({.Anchored = true, .Paths = {"src/flag.go"}});
  // A failed write raises the epoch and fails the pending mutation check.
  c.Observe(Write("src/flag.go", false));
  EXPECT_EQ(c.Epoch(), 1u);
  EXPECT_EQ(c.Checks[0].Status, Status::failed);
  EXPECT_EQ(c.Requirements[0].Status, Status::pending);
  // The same file named otherwise does not count.
  c.Observe(Write("./src/flag.go"));
  c.Observe(Write("/ws/src/flag.go"));
  EXPECT_EQ(c.Checks[0].Status, Status::failed);
  EXPECT_EQ(c.Requirements[0].Status, Status::satisfied) << "any successful mutation satisfies the auto requirement";
  // The exact spelling satisfies the check even after it has failed, so failed is not a final
  // state.
  c.Observe(Write("src/flag.go"));
  EXPECT_EQ(c.Checks[0].Status, Status::satisfied);
  c.Observe(Write("src/flag.go", false));
  EXPECT_EQ(c.Checks[0].Status, Status::satisfied) << "mutation proof never goes stale";
  EXPECT_EQ(c.GoalVerdict(), Verdict::complete);
  // "not_run" is not verification evidence: it counts as read evidence.
  Contract v = FromPlan({}, {}, {}, {"make test"}, false, {});
  // The check still goes from pending to failed, although the evidence is filed as a read.
  v.Observe(Bash("make test", "not_run", false));
  ASSERT_EQ(v.Checks[0].Evidence.size(), 1u);
  EXPECT_EQ(v.Checks[0].Evidence[0].Kind, EvidenceKind::read);
  EXPECT_EQ(v.Checks[0].Status, Status::failed);
}

TEST(TaskContractTest, RequirementsVerdictsAndGates) {
  // Missing IDs are numbered by list and position: the second regression becomes g2 and the first
  // optional entry o1. The repeated a.go is dropped from the scope.
  Contract c = FromPlan({{"c1", "parses"}}, {{"", "old files still load"}, {"", "no crash"}}, {{"", "fast"}}, {}, true,
                        {"a.go", "b.go", "a.go"});
  ASSERT_EQ(c.Requirements.size(), 4u);
  EXPECT_EQ(c.Requirements[2].ID, "g2");
  EXPECT_EQ(c.Requirements[3].ID, "o1");
  EXPECT_FALSE(c.Requirements[3].Required);
  EXPECT_EQ(c.Scope.Paths, (std::vector<std::string>{"a.go", "b.go"}));
  EXPECT_EQ(c.Risk, Risk::medium);
  EXPECT_FALSE(c.Trivial());
  // The optional o1 is absent from the rejection, since only required entries hold back the final
  // answer.
  EXPECT_EQ(c.FinalRejection(),
            "Final not accepted: the contract is not fully proven.\n- requirement c1 (parses): no fresh evidence — "
            "verify it\n- requirement g1 (old files still load): no fresh evidence — verify it\n- requirement g2 (no "
            "crash): no fresh evidence — verify it\n");
  EXPECT_FALSE(c.Resolve("zz", Status::satisfied));
  // Resolve settles a requirement without any evidence refs, and an unknown ID returns false.
  for (auto id : {"c1", "g1", "g2"}) EXPECT_TRUE(c.Resolve(id, Status::satisfied));
  EXPECT_EQ(c.GoalVerdict(), Verdict::complete);
  // The optional o1 is still unsatisfied, so it can justify a further edit even though the verdict
  // is complete. No ID, or one already satisfied, cannot.
  EXPECT_TRUE(c.GateMutation("o1").first);
  const std::string refusal =
      "All acceptance evidence is satisfied. Name the unsatisfied requirement ID this mutation addresses, or finalize "
      "instead of editing.";
  EXPECT_EQ(c.GateMutation(""), (std::pair<bool, std::string>{false, refusal}));
  EXPECT_EQ(c.GateMutation("c1"), (std::pair<bool, std::string>{false, refusal}));
  // A failed requirement blocks; so does a blocked conclusion.
  Contract failed = c;
  failed.Resolve("g1", Status::failed);
  EXPECT_EQ(failed.GoalVerdict(), Verdict::blocked);
  Contract blocked = c;
  blocked.MarkBlocked();
  EXPECT_EQ(blocked.GoalVerdict(), Verdict::blocked);
  // A suppressed check with nothing outstanding is partial.
  c.AddCheck("make lint");
  EXPECT_TRUE(c.SuppressCheck("make lint", "sandbox"));
  EXPECT_EQ(c.GoalVerdict(), Verdict::partial);
  EXPECT_TRUE(c.HasSuppressed());
  EXPECT_FALSE(c.CompleteStrict());
  // A suppressed check is drawn with empty brackets.
  EXPECT_NE(c.Graph().find("check make lint []\n"), std::string::npos) << c.Graph();
  auto view = c.ExecutionView();
  // Three requirements and the check make four items, so one of the four requirements is left out.
  // The suppressed check is listed as pending.
  ASSERT_EQ(view.size(), 4u);
  EXPECT_EQ(view[3], (evidence::TodoItem{"verify: make lint", "pending"}));
  EXPECT_EQ(view[0], (evidence::TodoItem{"parses", "completed"}));
}

TEST(TaskContractTest, Triviality) {
  Contract one = Atomic("x");
  one.MergeSignals({.Anchored = true, .Paths = {"a.go"}});
  EXPECT_TRUE(one.Trivial());
  // Signals add up across merges: a second file with the multi-file flag ends triviality, whatever
  // was merged before.
  one.MergeSignals({.MultiFile = true, .Paths = {"b.go"}});
  EXPECT_FALSE(one.Trivial());
}

}  // namespace
}  // namespace qm::taskcontract
