/*
 * Exercises the plan through its public functions: normalisation, validation, ordering, rendering
 * and comparison. Small plans are built with S and mostly passed through Normalize, either
 * directly or inside Render and Compare. IDs and ValidateText reduce results to values that can be
 * compared in one assertion. Rendered text is compared in full, so a change in wording, spacing or
 * section order shows up here.
 */
#include <gtest/gtest.h>

#include "plancontract/plan.h"

namespace qm::plancontract {
namespace {

// Arguments run ID, title, parent, dependencies. Leaving the parent out makes a phase, and an
// empty ID leaves numbering to Normalize.
Step S(std::string id, std::string title, std::string parent = "", std::vector<std::string> deps = {}) {
  return Step{
      .ID = std::move(id), .ParentID = std::move(parent), .Title = std::move(title), .DependsOn = std::move(deps)};
}

std::vector<std::string> IDs(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.ID);
  return out;
}

// An empty result means the plan passed; otherwise it holds the problems, one per line.
std::string ValidateText(const Plan& p) {
  auto r = p.Validate();
  return r ? "" : r.error().Message();
}

TEST(PlanTest, NormalizeTrimsDropsAndNumbers) {
  Plan p;
  p.Revision = -4;
  p.Objective = "  fix it ";
  // After trimming, the third entry repeats the first, while "A" differs by case and stays.
  p.NonGoals = {" a ", "", "a", "A"};
  p.Assumptions = {{.Text = "  ", .Confirm = "x"}, {.Text = " cache is cold ", .Confirm = " look "}};
  Step first = S("s1", " First ");
  first.Acceptance = {{.Text = "one"}, {.Text = "  "}, {.Text = "two", .Regression = true}};
  // The first entry is blank in both fields and goes; the second has only an expectation, which is
  // enough to stay.
  first.Verification = {{.Command = " ", .Expect = " "}, {.Command = "", .Expect = "passes"}};
  first.Risks = {"r", " r "};
  // Since "plan_step_01" is held by the last step, this one is renamed "plan_step_02". Both
  // dependencies on that name thereby point at the step itself.
  Step second = S("s1", "Second", "", {"s1", "nope", "plan_step_02", "plan_step_02"});
  second.Acceptance = {{.Text = "three"}};
  p.Steps = {first, second, S("", "   "), S("plan_step_01", "Third")};

  Plan n = p.Normalize();
  EXPECT_EQ(n.Revision, 1);
  EXPECT_EQ(n.Objective, "fix it");
  EXPECT_EQ(n.NonGoals, (std::vector<std::string>{"a", "A"}));
  ASSERT_EQ(n.Assumptions.size(), 1u);
  EXPECT_EQ(n.Assumptions[0], (Assumption{"cache is cold", "look"}));
  // The blank step is gone; the repeated s1 gets the first free generated id.
  EXPECT_EQ(IDs(n.Steps), (std::vector<std::string>{"s1", "plan_step_02", "plan_step_01"}));
  ASSERT_EQ(n.Steps[0].Acceptance.size(), 2u);
  EXPECT_EQ(n.Steps[0].Acceptance[0].ID, "c1");
  EXPECT_EQ(n.Steps[0].Acceptance[1].ID, "c2");
  EXPECT_TRUE(n.Steps[0].Acceptance[1].Regression);
  // The first step's blank criterion was dropped before numbering, so it used up no number and
  // this one is c3, not c4.
  EXPECT_EQ(n.Steps[1].Acceptance[0].ID, "c3");
  EXPECT_EQ(n.Steps[0].Verification, (std::vector<Verification>{{"", "passes"}}));
  EXPECT_EQ(n.Steps[0].Risks, (std::vector<std::string>{"r"}));
  // Its own id and unknown ids are dropped from its dependencies, as are repeats.
  EXPECT_EQ(n.Steps[1].DependsOn, (std::vector<std::string>{"s1"}));
  EXPECT_EQ(p.Steps.size(), 4u) << "Normalize leaves the plan alone";
}

TEST(PlanTest, ParentsFlattenToTwoLevels) {
  Plan p;
  // s3 reaches s1 through s2, so both end up directly under s1. A step that names itself or an
  // unknown parent becomes a phase.
  p.Steps = {S("s3", "c", "s2"), S("s2", "b", "s1"), S("s1", "a"), S("self", "d", "self"), S("lost", "e", "nobody")};
  Plan n = p.Normalize();
  std::vector<std::string> parents;
  for (const auto& s : n.Steps) parents.push_back(s.ParentID);
  EXPECT_EQ(parents, (std::vector<std::string>{"s1", "s1", "", "", ""}));

  // In a cycle of parents the member reached first becomes the phase.
  Plan cyc;
  cyc.Steps = {S("a", "A", "b"), S("b", "B", "c"), S("c", "C", "a")};
  parents.clear();
  for (const auto& s : cyc.Normalize().Steps) parents.push_back(s.ParentID);
  EXPECT_EQ(parents, (std::vector<std::string>{"", "a", "a"}));
}

TEST(PlanTest, LongParentChainDoesNotRecurse) {
  Plan p;
  // The first walk covers the whole chain and settles each step on it, so later starts find their
  // answer in memo. Normalize sets no limit on the number of steps; that check belongs to
  // Validate.
  const int n = 50000;
  for (int i = 0; i < n; ++i)
    p.Steps.push_back(S("s" + std::to_string(i), "t", i + 1 < n ? "s" + std::to_string(i + 1) : ""));
  Plan norm = p.Normalize();
  EXPECT_EQ(norm.Steps.front().ParentID, "s" + std::to_string(n - 1));
  EXPECT_EQ(norm.Steps.back().ParentID, "");
}

TEST(PlanTest, OrderedFollowsDependencies) {
  Plan p;
  // A is listed first but waits for C. The first scan takes B, the second passes A again and takes
  // C, and the third takes A.
  p.Steps = {S("A", "a", "", {"C"}), S("B", "b"), S("C", "c")};
  EXPECT_EQ(IDs(p.Normalize().Ordered()), (std::vector<std::string>{"B", "C", "A"}));

  Plan cyc;
  cyc.Objective = "x";
  // C is free and goes first. A and B wait on each other, so they follow in listed order.
  cyc.Steps = {S("A", "a", "", {"B"}), S("B", "b", "", {"A"}), S("C", "c")};
  EXPECT_EQ(IDs(cyc.Normalize().Ordered()), (std::vector<std::string>{"C", "A", "B"}));
  // C is named as well because the message lists the whole sibling group.
  EXPECT_EQ(ValidateText(cyc.Normalize()), "steps A, B, C form a dependency cycle");

  Plan nested;
  // The dependency of x on p2 crosses sibling groups and is ignored, while y goes before x. As
  // sub-steps directly follow their phase, both come before p2.
  nested.Steps = {S("p2", "P2", "", {"p1"}), S("x", "X", "p1", {"y", "p2"}), S("p1", "P1"), S("y", "Y", "p1")};
  EXPECT_EQ(IDs(nested.Normalize().Ordered()), (std::vector<std::string>{"p1", "y", "x", "p2"}));
  EXPECT_TRUE(Plan{}.Ordered().empty());
}

TEST(PlanTest, ValidateListsEveryProblem) {
  EXPECT_EQ(ValidateText(Plan{}), "plan has no objective\nplan has no steps");
  Plan big;
  big.Objective = "o";
  // Normalize numbers these ID-less steps, which leaves the step limit as the only problem.
  for (int i = 0; i < 51; ++i) big.Steps.push_back(S("", "t"));
  EXPECT_EQ(ValidateText(big.Normalize()), "plan has 51 steps; the limit is 50");

  Plan raw;
  raw.Objective = "o";
  // " a " is trimmed before the duplicate check and so collides with "a". The last step has no ID
  // to show, so its title identifies it.
  raw.Steps = {S("a", " "), S(" a ", "T"), S("", "untitled id")};
  EXPECT_EQ(ValidateText(raw),
            "step \"a\" has no title\nstep id \"a\" is used more than once\nstep \"untitled id\" has no id");
  Plan blank;
  // A step without a title does not outlive Normalize, so the missing-title problem arises only
  // for plans validated as submitted.
  blank.Steps = {S("a", " ")};
  EXPECT_TRUE(blank.Normalize().Steps.empty());
}

TEST(PlanTest, RenderWorkedExample) {
  Plan p;
  p.Objective = "Make the importer accept empty rows";
  p.Assumptions = {{.Text = "Empty rows only occur at the end", .Confirm = "scan the sample files"}};
  Step phase = S("", "Reproduce the failure");
  phase.CandidateFiles = {"importer/rows"};
  phase.Acceptance = {{.Text = "a failing case exists"}};
  phase.Verification = {{.Command = "run the importer tests", .Expect = "the new case fails"}};
  // The parent is the ID that Normalize will generate for the phase above. This works because IDs
  // are assigned before parents are resolved.
  Step sub = S("", "Add a fixture with an empty row", "plan_step_01");
  sub.Risks = {"the fixture may hide other failures"};
  p.Steps = {phase, sub};
  EXPECT_EQ(Render(p),
            "**Objective** — Make the importer accept empty rows\n"
            "\n"
            "**Assumptions**\n"
            "  Empty rows only occur at the end (confirm: scan the sample files)\n"
            "\n"
            "**Plan**\n"
            "1. Reproduce the failure\n"
            "   candidate: importer/rows\n"
            "   accept [c1]: a failing case exists\n"
            "   verify: run the importer tests — the new case fails\n"
            "   - Add a fixture with an empty row\n"
            "     risk: the fixture may hide other failures");
}

TEST(PlanTest, RenderEdges) {
  EXPECT_EQ(Render(Plan{}), "");
  EXPECT_EQ(Render(Plan{.Objective = "Only this"}), "**Objective** — Only this");
  Plan p;
  // One text for each case: a bullet marker, a number marker, and a number with nothing after it,
  // which is kept whole.
  p.Assumptions = {{.Text = "- check the cache"}, {.Text = "12) run it"}, {.Text = "3."}};
  p.NonGoals = {"* styling"};
  Step s = S("", "Do");
  s.VerifiedFiles = {"a.go", "b.go"};
  s.Acceptance = {{.Text = "kept", .Regression = true, .Optional = true}};
  // Without a command, the output falls back to a general phrase before the expectation.
  s.Verification = {{.Command = "", .Expect = "green"}};
  p.Steps = {s};
  EXPECT_EQ(Render(p),
            "**Assumptions**\n"
            "  check the cache\n"
            "  run it\n"
            "  3.\n"
            "\n"
            "**Non-goals**\n"
            "  styling\n"
            "\n"
            "**Plan**\n"
            "1. Do\n"
            "   verified: a.go, b.go\n"
            "   regression (optional) [c1]: kept\n"
            "   verify: any verification command — green");
}

TEST(PlanTest, DiffWorkedExample) {
  Plan before;
  before.Objective = "Fix the parser";
  Step repro = S("", "Reproduce the failure");
  repro.Acceptance = {{.Text = "the parser test fails"}};
  // Neither plan gives IDs, so steps are matched by their generated numbers: the first step of
  // each plan is plan_step_01 and counts as changed, not as removed and added.
  before.Steps = {repro, S("", "Fix the tokenizer")};
  Plan after;
  // The earlier plan leaves its revision at 0, which Normalize raises to 1, hence the heading "1 →
  // 2".
  after.Revision = 2;
  after.Objective = "Fix the parser and the printer";
  Step repro2 = S("", "Reproduce both failures");
  repro2.Acceptance = {{.Text = "the parser and printer tests fail"}};
  after.Steps = {repro2, S("", "Fix the tokenizer"), S("", "Update the printer")};
  Diff d = Compare(before, after);
  EXPECT_TRUE(d.Moved());
  EXPECT_TRUE(d.NeedsApproval());
  EXPECT_EQ(RenderDiff(d),
            "**Revision 1 → 2**\n"
            "\n"
            "**Objective**\n"
            "  was: Fix the parser\n"
            "  now: Fix the parser and the printer\n"
            "\n"
            "**Added**\n"
            "  plan_step_03  Update the printer\n"
            "\n"
            "**Changed**\n"
            "  plan_step_01  Reproduce both failures (title, acceptance)\n"
            "\n"
            "**Preserved**\n"
            "  plan_step_02  Fix the tokenizer");
}

TEST(PlanTest, DiffApprovalRules) {
  Plan base;
  base.Objective = "o";
  Step a = S("a", "A");
  a.Acceptance = {{.Text = "x"}};
  base.Steps = {a, S("b", "B")};

  Diff same = Compare(base, base);
  EXPECT_FALSE(same.Moved());
  EXPECT_EQ(RenderDiff(same), "");
  EXPECT_EQ(same.Preserved.size(), 2u);

  // Dropping a step moves the plan but does not widen it, so no approval is needed.
  Plan removed = base;
  removed.Steps.pop_back();
  Diff r = Compare(base, removed);
  EXPECT_TRUE(r.Moved());
  EXPECT_FALSE(r.NeedsApproval());
  EXPECT_EQ(RenderDiff(r), "**Revision 1 → 1**\n\n**Removed**\n  b  B\n\n**Preserved**\n  a  A");

  Plan grown = base;
  // The number of criteria goes from 1 to 2, which counts as widening.
  grown.Steps[0].Acceptance.push_back({.Text = "y"});
  EXPECT_TRUE(Compare(base, grown).NeedsApproval());
  Plan reworded = base;
  // The text changes but the count stays at 1, so the step is changed without needing approval.
  reworded.Steps[0].Acceptance[0].Text = "x, said better";
  EXPECT_TRUE(Compare(base, reworded).Moved());
  EXPECT_FALSE(Compare(base, reworded).NeedsApproval());

  // Compare yields revisions of at least 1, so the 0 has to be set by hand. It suppresses the
  // heading.
  Diff unnumbered = r;
  unnumbered.FromRevision = 0;
  EXPECT_EQ(RenderDiff(unnumbered), "**Removed**\n  b  B\n\n**Preserved**\n  a  A");
}

}  // namespace
}  // namespace qm::plancontract
