/*
 * Feeds hand-built receipts to the progress trackers, the signature and risk functions and the
 * ledger, and pins the scores and classes that come back. The trackers carry state from one
 * ScoreRound call to the next, so within a test the order of rounds is part of the expectation,
 * and a second tracker starts a separate history. Ledger tests record receipts first and then
 * query by index, counted from 0 in recording order.
 */
#include "evidence/outcome.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt_test.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// Verification is empty unless given, so with two arguments the trackers have only the command
// text and the success flag to judge by.
Receipt Bash(std::string command, bool success, std::string verification = "") {
  Receipt r = Tool("bash", success);
  r.Command = std::move(command);
  r.Verification = std::move(verification);
  return r;
}

// The paths are stored as given, without normalising, so callers pass them in their final form.
// Passing another tool name turns the same proven mutation into one by an installer, an MCP tool
// or a shell command.
Receipt Edit(std::vector<std::string> paths, std::string tool = "edit_file") {
  Receipt r = Tool(std::move(tool));
  r.Write = r.Mutation = true;
  r.MutationEvidence = "proven";
  r.Paths = std::move(paths);
  return r;
}

// Args names a.go whatever the path is, so two reads of different files differ in Paths but not in
// their arguments. The size is non-zero because a read without output earns no signature.
Receipt Read(std::string path, std::string digest = "d1") {
  Receipt r = Tool("read_file");
  r.Read = true;
  r.Paths = {std::move(path)};
  r.OutputBytes = 10;
  r.OutputDigest = std::move(digest);
  r.Args = R"({"path":"a.go"})";
  return r;
}

TEST(OutcomeTracker, StallFollowsOneFailingCheck) {
  OutcomeTracker t;
  struct Row {
    bool passes;
    int64_t stall, stall_age, objective;
  } rows[] = {{false, 0, 0, 0}, {false, 1, 1, 0}, {false, 1, 2, 0}, {false, 1, 3, 0}, {true, 0, 0, 1}};
  int64_t round = 0;
  // One tracker runs through all rows. The first failure only sets what is being watched, so stall
  // and age are 0; the next three failures of the same command keep stall at 1 while the age
  // climbs 1, 2, 3. The pass ends the stall and is the one round that scores an objective gain.
  for (const auto& row : rows) {
    const auto s = t.ScoreRound({Bash("go test ./...", row.passes)});
    EXPECT_EQ(s.Round, ++round);
    EXPECT_EQ(s.Verification, 1) << round;
    EXPECT_EQ(s.Discriminating, 1) << round;
    EXPECT_EQ(s.Stall, row.stall) << round;
    EXPECT_EQ(s.StallAge, row.stall_age) << round;
    EXPECT_EQ(s.Objective, row.objective) << round;
  }
}

TEST(OutcomeTracker, DebtOfUnexercisedChanges) {
  OutcomeTracker t;
  auto s1 = t.ScoreRound({Edit({"src/main.go"})});
  EXPECT_EQ(s1.Churn, 1);
  EXPECT_EQ(s1.DebtAge, 1);
  EXPECT_EQ(s1.BlindMutations, 1);
  auto s2 = t.ScoreRound({Edit({"src/util.go"})});
  EXPECT_EQ(s2.DebtAge, 2);
  EXPECT_EQ(s2.BlindMutations, 2);
  // A round that only reads still ages the debt, from 2 to 3, but the blind count stays at 2
  // because it moves with mutations, not with rounds.
  auto quiet = t.ScoreRound({Read("src/util.go")});
  EXPECT_EQ(quiet.DebtAge, 3);
  EXPECT_EQ(quiet.BlindMutations, 2);
  // The check names neither changed file, yet running it settles both counters at once.
  auto s3 = t.ScoreRound({Bash("go test ./...", true)});
  EXPECT_EQ(s3.DebtAge, 0);
  EXPECT_EQ(s3.BlindMutations, 0);

  // A command that is not read-only and names a changed file also discriminates.
  OutcomeTracker u;
  u.ScoreRound({Edit({"tools/gen.py"})});
  EXPECT_EQ(u.ScoreRound({Bash("python3 tools/gen.py", true)}).Discriminating, 1);
  // Each of these two misses one half of the rule: cat names the changed file but only reads it,
  // and run.sh is not read-only but names no changed file.
  EXPECT_EQ(u.ScoreRound({Bash("cat tools/gen.py", true)}).Discriminating, 0);
  EXPECT_EQ(u.ScoreRound({Bash("./run.sh", true)}).Discriminating, 0);
}

TEST(OutcomeTracker, RegressionsAndExploration) {
  OutcomeTracker t;
  // The passing check adds to Verification and not to Exploration, and the second read of a.go
  // adds nothing, which leaves 3 from five receipts.
  auto s1 = t.ScoreRound({Bash("go test ./...", true), Read("a.go"), Read("a.go"), Tool("task"), Tool("glob")});
  EXPECT_EQ(s1.Verification, 1);
  EXPECT_EQ(s1.Exploration, 3);  // one new read path, one delegation, one new action
  // An inconclusive run counts as not passing: after a pass it is a regression.
  auto s2 = t.ScoreRound({Bash("go test ./...", true, "inconclusive"), Tool("glob")});
  EXPECT_EQ(s2.Regression, 1);
  EXPECT_EQ(s2.Exploration, 0);  // the same action again
  // Repeats within one round count once: the first ls and the first failing make give 1 + 1, their
  // duplicates 0.
  auto s3 = t.ScoreRound({Bash("ls", true), Bash("ls", true), Bash("make", false), Bash("make", false)});
  EXPECT_EQ(s3.Exploration, 2);  // one new command, one first failure
  Receipt todo = Tool("todo_write");
  todo.Todos = {TodoItem{.Content = "x", .Status = "pending"}};
  EXPECT_EQ(t.ScoreRound({todo, Tool("grep", false)}).Exploration, 0);
}

TEST(ProgressTracker, Gains) {
  ProgressTracker p;
  // The four make rounds walk through a command's life: first failure 2, the same failure again
  // -2, the fix 2, a repeated pass 0. A command that passes on its first run, like ls, gains 1.
  EXPECT_EQ(p.ScoreRound({Bash("make", false)}), 2);
  EXPECT_EQ(p.ScoreRound({Bash("make", false)}), -2);
  EXPECT_EQ(p.ScoreRound({Bash("make", true)}), 2);
  EXPECT_EQ(p.ScoreRound({Bash("make", true)}), 0);
  EXPECT_EQ(p.ScoreRound({Bash("ls", true)}), 1);
  // The edit gives 3, the delegation 2, the first glob 1 and the identical second glob 0.
  EXPECT_EQ(p.ScoreRound({Edit({"a.go"}), Tool("task"), Tool("glob"), Tool("glob")}), 3 + 2 + 1 + 0);
  // Unlike reads and commands, an edit of an already changed file gains the full 3 again.
  EXPECT_EQ(p.ScoreRound({Edit({"a.go"}, "edit_file")}), 3);

  // Reading: new paths count once; the seventh quiet round gains nothing.
  ProgressTracker q;
  std::vector<int64_t> gains;
  // Round seven reads f6.go, which is new, and still gains 0 because the quiet run has grown too
  // long. Round eight returns to f0.go, as 7 % 7 is 0.
  for (int k = 0; k < 8; k++) gains.push_back(q.ScoreRound({Read("f" + std::to_string(k % 7) + ".go")}));
  EXPECT_EQ(gains, (std::vector<int64_t>{1, 1, 1, 1, 1, 1, 0, 0}));
  EXPECT_EQ(q.ScoreRound({Bash("ls", false)}), 2);  // activity resets the run
  EXPECT_EQ(q.ScoreRound({Read("new.go")}), 1);
}

TEST(ProgressSignatures, StableAndDistinguishing) {
  auto sig = [](const Receipt& r) { return progressReceiptSignature(r); };
  Receipt a = Read("a.go");
  Receipt b = Read("a.go");
  ASSERT_TRUE(sig(a).second);
  // 64 characters fit a 32-byte hash in hex, twice the length of the output digest that
  // ObserveOutput stores.
  EXPECT_EQ(sig(a).first.size(), 64u);
  EXPECT_EQ(sig(a), sig(b));
  b.OutputDigest = "d2";
  EXPECT_NE(sig(a).first, sig(b).first);

  Receipt c1 = Tool("grep");
  c1.Read = true;
  c1.OutputBytes = 3;
  c1.Args = R"({"pattern":"x","path":"src"})";
  Receipt c2 = c1;
  // Same members in another order and with other spacing: the signatures match only because the
  // arguments are brought into one form before hashing.
  c2.Args = " {\"path\" : \"src\",\n \"pattern\":\"x\"} ";
  EXPECT_EQ(sig(c1), sig(c2));

  // Mutations ignore the output digest; commands do not.
  Receipt e1 = Edit({"a.go"});
  e1.OutputDigest = "x";
  Receipt e2 = Edit({"a.go"});
  EXPECT_EQ(sig(e1), sig(e2));
  Receipt b1 = Bash("ls", true);
  Receipt b2 = Bash("ls", true);
  b2.OutputDigest = "y";
  EXPECT_NE(sig(b1).first, sig(b2).first);

  EXPECT_FALSE(sig(Tool("grep")).second);  // read nothing
  EXPECT_FALSE(sig(Bash("ls", false)).second);
  Receipt empty_todo = Tool("todo_write");
  EXPECT_FALSE(sig(empty_todo).second);
  Receipt proof = Tool("complete_step");
  proof.StepProof = true;
  EXPECT_TRUE(sig(proof).second);
  EXPECT_TRUE(sig(Tool("review")).second);

  Ledger l(PathStyle::Posix);
  l.Record(a);
  l.Record(Tool("grep"));
  l.Record(a);
  // A negative index means from the start. Of the three receipts grep yields no signature, and the
  // repeated read is kept as a second, equal entry so that callers can see the repetition.
  const auto all = l.SuccessfulProgressSignaturesSince(-5);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], all[1]);
  // Index 2 is the last receipt and is included; index 3 is already past the end.
  EXPECT_EQ(l.SuccessfulProgressSignaturesSince(2).size(), 1u);
  EXPECT_TRUE(l.SuccessfulProgressSignaturesSince(3).empty());
}

TEST(MutationRisk, Classes) {
  struct Case {
    std::string name;
    std::vector<Receipt> receipts;
    std::vector<std::string> patterns;
    std::string want;
  } cases[] = {
      {"production file", {Edit({"src/main.go"})}, {}, "medium"},
      {"docs only", {Edit({"docs/guide.md"})}, {}, "low"},
      {"test only", {Edit({"src/main_test.go"})}, {}, "low"},
      {"vcs store only", {Edit({".git/config"})}, {}, "low"},
      {"nothing", {}, {}, "low"},
      {"privileged tool", {Edit({"docs/a.md"}, "mcp__fs__write")}, {}, "high"},
      {"installer", {Edit({}, " Install_Skill ")}, {}, "high"},
      {"proven without paths", {Edit({}, "bash")}, {}, "high"},
      {"sensitive pattern", {Edit({"deploy/prod.yaml"})}, {"deploy/**"}, "high"},
      {"sensitive folder with a trailing slash", {Edit({"src/auth/login.go"})}, {"src/auth/"}, "high"},
      {"sensitive folder, deeper file", {Edit({"src/auth/oauth/token.go"})}, {"src/auth/"}, "high"},
      {"sensitive folder, backslash", {Edit({"src/auth/login.go"})}, {"src\\auth\\"}, "high"},
      {"sensitive folder, any depth", {Edit({"svc/keys/a.pem"})}, {"**/keys/"}, "high"},
      {"sensitive folder, a sibling with the same prefix", {Edit({"src/authz/rules.go"})}, {"src/auth/"}, "medium"},
      {"sensitive file pattern keeps its meaning", {Edit({"src/auth/login.go"})}, {"src/auth"}, "medium"},
      {"sensitive glob stays within one element", {Edit({"src/auth/oauth/token.go"})}, {"src/auth/*"}, "medium"},
      {"failed mutation ignored",
       {[] {
         // Its tool name and its missing paths would each make it high, so a result of low shows
         // that failed receipts are passed over first.
         Receipt r = Edit({}, "mcp__x");
         r.Success = false;
         return r;
       }()},
       {},
       "low"},
  };
  std::vector<std::string> ten;
  for (int k = 0; k < 10; k++) ten.push_back("docs/p" + std::to_string(k) + ".md");
  for (const auto& c : cases) {
    EXPECT_EQ(ClassifyMutationRisk(c.receipts, 0, c.patterns, PathStyle::Posix), c.want) << c.name;
  }
  // The number of changed paths alone can raise the class: ten documentation files are high, nine
  // are low again.
  EXPECT_EQ(ClassifyMutationRisk({Edit(ten)}, -1, {}, PathStyle::Posix), "high");
  ten.pop_back();
  EXPECT_EQ(ClassifyMutationRisk({Edit(ten)}, -1, {}, PathStyle::Posix), "low");
  // Without paths only proven evidence leads to high; the same bash receipt with unknown evidence
  // stays low.
  Receipt unknown = Edit({}, "bash");
  unknown.MutationEvidence = "unknown";
  EXPECT_EQ(ClassifyMutationRisk({unknown}, 0, {}, PathStyle::Posix), "low");

  // The receipt at the index is included; earlier ones are not.
  Ledger l(PathStyle::Posix);
  l.Record(Edit({"src/main.go"}));
  l.Record(Edit({"docs/a.md"}));
  EXPECT_EQ(l.MutationRiskAfter(0, {}), "medium");
  EXPECT_EQ(l.MutationRiskAfter(1, {}), "low");
  EXPECT_TRUE(toolIsPrivilegedMutation("MCP__git__commit"));
  EXPECT_FALSE(toolIsPrivilegedMutation("edit_file"));
}

TEST(LedgerProgress, SummaryAndPaths) {
  Ledger l(PathStyle::Posix);
  l.Record(Edit({"a.go", "b.go"}));
  l.Record(Bash("go test ./...", true));
  // Only Write is set here, not Mutation, and the summary still counts it among the writes.
  Receipt write = Tool("write_file");
  write.Write = true;
  write.Paths = {"b.go", "c.go", ""};
  l.Record(write);
  Receipt todo = Tool("todo_write");
  l.Record(todo);
  Receipt proof = Tool("complete_step");
  proof.StepProof = true;
  l.Record(proof);
  // Without StepProof this one is not a signoff, so Signoffs stays at 1.
  l.Record(Tool("complete_step"));
  l.Record(Tool("review"));
  Receipt failed = Edit({"z.go"});
  failed.Success = false;
  l.Record(failed);
  EXPECT_EQ(l.ReceiptProgressSummary(),
            (ReceiptProgressSummary{.Writes = 2, .Commands = 1, .Todos = 1, .Signoffs = 1, .Reviews = 1}));
  // b.go was written twice but appears once, the blank path is dropped, and z.go is absent because
  // its edit failed.
  EXPECT_EQ(l.PathsSince(-1), (std::vector<std::string>{"a.go", "b.go", "c.go"}));
  EXPECT_EQ(l.PathsSince(2), (std::vector<std::string>{"b.go", "c.go"}));
  EXPECT_TRUE(l.PathsSince(99).empty());
}

}  // namespace
}  // namespace qm::evidence
