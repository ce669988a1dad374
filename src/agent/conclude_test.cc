// The conclusion tools, submit_plan and the planner's registry and routes,
// called the way tool execution calls them: with a ledger and a plan
// submission in the call's context.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/conclude.h"
#include "agent/planner.h"
#include "agent/readonly.h"
#include "agent/submit_plan.h"
#include "agent/turn_rig_test.h"
#include "evidence/context.h"
#include "evidence/tool_call.h"

namespace qm::agent {
namespace {

using nlohmann::json;

// Each test drives a tool or filter directly and compares complete answer texts, so wording is
// part of what is pinned. A ledger filled with made-up receipts, or a PlanSubmission placed in the
// context, decides whether a tool will act. The plan tests keep one PlanSubmission across calls,
// so revision numbers and diffs depend on the order of the statements. The registry tests use stub
// tools that differ in name, read-only flag and MCP traits. The last test runs a whole scripted
// turn instead, where the receipts come from tools that really ran.
std::shared_ptr<evidence::Ledger> LedgerWith(std::vector<evidence::Receipt> receipts) {
  auto l = std::make_shared<evidence::Ledger>();
  for (auto& r : receipts) l->Record(std::move(r));
  return l;
}

// The two flags are opposites here: a call that is not read-only is recorded as writing the paths
// it names. The bash receipt below is therefore a failed, writing call, and the read_file one a
// successful read.
evidence::Receipt Call(std::string_view name, json args, bool ok, bool read_only) {
  return evidence::ReceiptFromToolCall(name, args.dump(), ok, {.ReadOnly = read_only, .WritesNamedPaths = !read_only});
}

// Folds both outcomes into one string so that a table row needs a single expected text. The "ok: "
// prefix keeps a success from passing for an error with the same words.
std::string Err(const Result<std::string>& r) { return r ? "ok: " + *r : r.error().Message(); }

TEST(ConcludeBlocked, EvidenceChecksAndOrder) {
  // The command is recorded as failed on purpose: a blocker is usually shown by something that did
  // not work, and the first row expects such a receipt to count. The glob receipt names a pattern
  // and no file, so it cannot back src/b.go even though "*.go" would match that name.
  auto ledger = LedgerWith({Call("bash", {{"command", "make test"}}, false, false),
                            Call("read_file", {{"path", "src/a.go"}}, true, true),
                            Call("glob", {{"pattern", "*.go"}}, true, true)});
  Context ctx = evidence::WithLedger(Context(), ledger);
  ConcludeBlockedTool t;
  const std::string recorded =
      "ok: Recorded: blocked. The turn ends here and is reported as blocked — state the same thing in your reply, "
      "including what you did complete.";
  // The rows fix how items are judged. An item with neither command nor paths fails the call even
  // though item 2 would match, while an unmatched "make lint" is passed over and "make test" then
  // suffices. The padded " make test " still matches the receipt for "make test".
  struct Case {
    std::string name;
    json args;
    std::string want;
  } cases[] = {
      {"failed command is evidence",
       {{"blocker", "needs a key"}, {"evidence", {{{"command", " make test "}}}}},
       recorded},
      {"read path is evidence", {{"blocker", "x"}, {"evidence", {{{"paths", {"src/a.go"}}}}}}, recorded},
      {"blank item first wins",
       {{"blocker", "x"}, {"evidence", {json::object(), {{"command", "make test"}}}}},
       "evidence 1: give a command or paths"},
      {"unbacked item is skipped",
       {{"blocker", "x"}, {"evidence", {{{"command", "make lint"}}, {{"command", "make test"}}}}},
       recorded},
      {"searched but never read",
       {{"blocker", "x"}, {"evidence", {{{"paths", {"src/b.go"}}}}}},
       "none of the cited evidence matches a receipt from this turn — cite a command exactly as it ran, or files you "
       "actually read"},
      {"no evidence",
       {{"blocker", "x"}, {"evidence", json::array()}},
       "conclude_blocked needs evidence: cite a command you ran or files you read that establish the blocker"},
      {"blank blocker",
       {{"blocker", "  "}, {"evidence", {{{"command", "make test"}}}}},
       "conclude_blocked needs a blocker: state what cannot be done and why"},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(t.Execute(ctx, c.args.dump())), c.want) << c.name;
  EXPECT_EQ(Err(t.Execute(ctx, "{")), "invalid args: unexpected end of JSON input");
  // The arguments are well formed, so the refusal comes from the absent ledger and not from
  // evidence that fails to match.
  EXPECT_EQ(Err(t.Execute(Context(), R"({"blocker":"x","evidence":[{"command":"a"}]})")),
            "conclude_blocked is unavailable without an evidence ledger for this turn");
  // In a planning turn: a blank blocker still reports the blocker first.
  Context planning = withPlanSubmission(ctx, std::make_shared<PlanSubmission>());
  // Three things are wrong at once: the blocker is blank, the evidence is empty and the turn is a
  // planning one. The expected text shows that the blocker is checked before the other two.
  EXPECT_EQ(Err(t.Execute(planning, R"({"blocker":" ","evidence":[]})")),
            "conclude_blocked needs a blocker: state what cannot be done and why");
  // The planning context is built on ctx and keeps its ledger, where this evidence was accepted
  // above. The plan submission alone makes the difference.
  EXPECT_EQ(Err(t.Execute(planning, R"({"blocker":"x","evidence":[{"command":"make test"}]})")),
            "conclude_blocked ends an execution turn, not a planning one; submit a plan that names the unknown, or "
            "call conclude_no_changes");
  EXPECT_TRUE(t.ReadOnly());
}

TEST(ConcludeNoChanges, RecordsOnTheSubmission) {
  ConcludeNoChangesTool t;
  // Visibility follows the PlanSubmission in the context. Execute checks for it as well, so a call
  // made while the tool is hidden gets an explanation instead of being recorded.
  EXPECT_FALSE(t.ProviderVisible(Context()));
  EXPECT_EQ(Err(t.Execute(Context(), R"({"reason":"done"})")),
            "conclude_no_changes is only available while planning; there is no planning turn to conclude in this "
            "phase");
  auto sub = std::make_shared<PlanSubmission>();
  Context ctx = withPlanSubmission(Context(), sub);
  EXPECT_TRUE(t.ProviderVisible(ctx));
  EXPECT_EQ(Err(t.Execute(ctx, R"({"reason":"   "})")),
            "conclude_no_changes needs a reason: state what you found and why no change is needed");
  // A plan is accepted first so that the final check means something: on a fresh submission
  // Plan().second would be false whether or not the conclusion withdrew the plan.
  ASSERT_TRUE(SubmitPlanTool().Execute(ctx, R"({"objective":"o","steps":[{"title":"a"}]})"));
  EXPECT_EQ(Err(t.Execute(ctx, R"({"reason":"  already done  "})")),
            "ok: Recorded: no changes needed. The turn ends here; do not also submit a plan.");
  // The reason is stored trimmed, and the second member says that a conclusion is present.
  EXPECT_EQ(sub->NoChanges(), std::make_pair(std::string("already done"), true));
  EXPECT_FALSE(sub->Plan().second);
}

TEST(ReviewReport, ReadEvidenceAndNormalisedVerdict) {
  auto ledger = LedgerWith({Call("read_file", {{"path", "src/a.go"}}, true, true)});
  Context ctx = evidence::WithLedger(Context(), ledger);
  ReviewReportTool t;
  // Kind and verdict are folded to lower case before they are checked and echoed, so "Review" and
  // "Block" pass. The block verdict also adds the sentence about fixes and re-review, which the
  // pass below lacks.
  EXPECT_EQ(
      Err(t.Execute(
          ctx, R"({"kind":"Review","verdict":"Block","reviewed_paths":["src/a.go"],"findings":[{"summary":"s"}]})")),
      "ok: review_report accepted: kind=review verdict=block paths=1 findings=1 (blocking — parent delivery will "
      "require fixes and re-review)");
  // Leaving out findings is allowed and counts as 0.
  EXPECT_EQ(Err(t.Execute(ctx, R"({"kind":"security","verdict":"pass","reviewed_paths":["src/a.go"]})")),
            "ok: review_report accepted: kind=security verdict=pass paths=1 findings=0");
  // Each path needs its own read receipt: src/a.go does not cover its neighbour, and only the
  // unbacked one is listed. The backslash comes back as a slash, so Windows-style paths are
  // normalised first.
  EXPECT_EQ(Err(t.Execute(ctx, R"({"kind":"review","verdict":"warn","reviewed_paths":["src/a.go","src\\b.go"]})")),
            "review_report rejected: no host-observed read evidence for: src/b.go — open these files, or diff them "
            "with whatever version control this workspace has, before reporting them as reviewed");
  EXPECT_EQ(Err(t.Execute(Context(), R"({"kind":"review","verdict":"warn","reviewed_paths":["a"]})")),
            "review_report requires the host evidence ledger; submit it from inside a review subagent run");
  // Path "a" has no receipt either, yet the error is about the kind, so the fields are validated
  // before the evidence.
  EXPECT_EQ(Err(t.Execute(ctx, R"({"kind":"audit","verdict":"warn","reviewed_paths":["a"]})")),
            "review_report.kind must be review or security");
}

// ---- submit_plan ----

json Steps(int phases, int subs) {
  json steps = json::array();
  for (int p = 1; p <= phases; ++p)
    steps.push_back({{"id", "p" + std::to_string(p)}, {"title", "Phase " + std::to_string(p)}});
  // The sub-steps all hang under p1, so a caller that asks for any needs at least one phase.
  // Steps(2, 3) gives p1 and p2 at the top and s1 to s3 below p1, which is reported as 2 phases
  // and 3 sub-steps.
  for (int s = 1; s <= subs; ++s)
    steps.push_back({{"id", "s" + std::to_string(s)}, {"parent_id", "p1"}, {"title", "Sub " + std::to_string(s)}});
  return steps;
}

TEST(SubmitPlan, RevisionsDiffsAndScope) {
  SubmitPlanTool t;
  auto sub = std::make_shared<PlanSubmission>();
  Context ctx = withPlanSubmission(Context(), sub);
  json plan = {{"objective", "Fix the parser"}, {"steps", Steps(2, 3)}};
  const std::string tail = " The host renders it for the user and hands it to the executor — do not restate it.";
  EXPECT_EQ(Err(t.Execute(ctx, plan.dump())), "ok: Plan revision 1 accepted: 2 phase(s), 3 sub-step(s)." + tail);

  json renamed = plan;
  // A new title changes the plan but not what it touches, so revision 2 comes with a diff and
  // without the scope notice.
  renamed["steps"][0]["title"] = "Phase one, renamed";
  auto r2 = t.Execute(ctx, renamed.dump());
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_TRUE(r2->starts_with("Plan revision 2 accepted: 2 phase(s), 3 sub-step(s)." + tail + "\n\n")) << *r2;
  EXPECT_EQ(r2->find("expands the approved scope"), std::string::npos) << *r2;

  json widened = renamed;
  // This revision names a file that the previous one did not and also asks for approval. The
  // approval sentence goes before the diff and the scope notice after it, which is why the two
  // ends are checked separately.
  widened["steps"][1]["verified_files"] = {"src/parse.go"};
  widened["requires_approval"] = true;
  auto r3 = t.Execute(ctx, widened.dump());
  ASSERT_TRUE(r3);
  EXPECT_TRUE(r3->starts_with("Plan revision 3 accepted: 2 phase(s), 3 sub-step(s)." + tail +
                              " Approval was requested; the host decides whether execution gates.\n\n"))
      << *r3;
  EXPECT_TRUE(r3->ends_with("\n\nThis revision expands the approved scope; the host may gate it again.")) << *r3;

  // Resubmitting the same plan still uses up a revision number. With nothing to compare there is
  // no diff and no scope notice, so the whole text can be matched; the approval sentence stays
  // because it depends on the plan itself.
  auto r4 = t.Execute(ctx, widened.dump());
  ASSERT_TRUE(r4);
  EXPECT_EQ(*r4, "Plan revision 4 accepted: 2 phase(s), 3 sub-step(s)." + tail +
                     " Approval was requested; the host decides whether execution gates.");

  // 51 titled steps are refused before anything is normalised; revision 4 stays.
  json big = {{"objective", " "}, {"steps", Steps(51, 0)}};
  // This step is the 52nd, but its blank title keeps it out of the count, so the message says 51.
  // The blank objective is reported in the same answer: the problems are gathered, one to a line.
  big["steps"].push_back({{"title", "  "}});
  EXPECT_EQ(Err(t.Execute(ctx, big.dump())),
            "plan not accepted: plan has no objective\nplan has 51 steps; the limit is 50");
  auto [current, ok] = sub->Plan();
  ASSERT_TRUE(ok);
  EXPECT_EQ(current.Revision, 4);
  EXPECT_TRUE(current.RequiresApproval);

  // Each step waits for the other, so neither could start. Both ids have to appear in the message.
  EXPECT_EQ(
      Err(t.Execute(
          ctx,
          R"({"objective":"x","steps":[{"id":"a","title":"A","depends_on":["b"]},{"id":"b","title":"B","depends_on":["a"]}]})")),
      "plan not accepted: steps a, b form a dependency cycle");
  // The prefix is exactly 14 characters long; the parser's own wording after it is left open.
  EXPECT_EQ(Err(t.Execute(ctx, R"({"objective":"x","steps":"no"})")).substr(0, 14), "invalid args: ");

  // A plan after a conclusion starts again at revision 1.
  sub->recordNoChanges("nothing");
  EXPECT_EQ(Err(t.Execute(ctx, plan.dump())), "ok: Plan revision 1 accepted: 2 phase(s), 3 sub-step(s)." + tail);
  // The reverse of the conclusion test: accepting a plan withdraws the recorded conclusion, so the
  // later of the two decides how the planning turn ends.
  EXPECT_FALSE(sub->NoChanges().second);

  EXPECT_FALSE(t.ProviderVisible(Context()));
  EXPECT_EQ(Err(t.Execute(Context(), plan.dump())),
            "submit_plan is only available while planning; there is no plan to submit in this phase");
}

TEST(SubmitPlan, ParallelSubmissionsEachSeeTheirOwnRevision) {
  SubmitPlanTool t;
  auto sub = std::make_shared<PlanSubmission>();
  Context ctx = withPlanSubmission(Context(), sub);
  // Revision 1 is seeded before the threads start. Without it, the first thread to be served would
  // have no earlier plan to differ from, and its answer would hold no title.
  ASSERT_TRUE(t.Execute(ctx, json({{"objective", "o"}, {"steps", Steps(1, 0)}}).dump()));
  // Sized up front so that each thread writes its own element and the vector never reallocates
  // under them; no lock is needed.
  std::vector<std::string> out(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The other captures are references to locals that stay alive until the joins below.
    threads.emplace_back([&, i] {
      json p = {{"objective", "o"}, {"steps", {{{"id", "p1"}, {"title", "Title " + std::to_string(i)}}}}};
      auto r = t.Execute(ctx, p.dump());
      out[i] = r ? *r : r.error().Message();
    });
  }
  for (auto& th : threads) th.join();
  // Each answer's diff ends in its own title: its revision's, not a neighbour's.
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(out[i].find("Title " + std::to_string(i)), std::string::npos) << out[i];
  }
}

// ---- Routes and the planner registry ----

TEST(PlannerDecision, Normalised) {
  struct Case {
    // A row's order is route, depth, reason, rounds. Route names are matched with case but without
    // outer blanks, so "Plan_Only" falls back to plan_and_execute. In these rows the light depth
    // and the round count survive just for plan_for_approval: 7 stays 7, while 4, 2 and 1 become
    // 0. A blank reason becomes "default".
    PlannerDecision in, want;
  } cases[] = {
      {{"plan_only", "deep", " ", -3}, {"plan_only", "full", "default", 0}},
      {{"executor_only", "full", "x", 4}, {"executor_only", "none", "x", 0}},
      {{"Plan_Only", "light", "r", 2}, {"plan_and_execute", "full", "r", 0}},
      {{"plan_for_approval", "light", " why ", 7}, {"plan_for_approval", "light", "why", 7}},
      {{" plan_and_execute", "light", "", 1}, {"plan_and_execute", "full", "default", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizePlannerDecision(c.in.Route, c.in.Depth, c.in.Reason, c.in.MaxResearchRounds), c.want)
        << c.in.Route;
  }
}

// A stub whose name and read-only flag are chosen per instance, so the registry filters can be
// tested without real tools.
class NamedTool : public tool::Tool {
 public:
  NamedTool(std::string name, bool ro) : name_(std::move(name)), ro_(ro) {}
  std::string Description() const override { return name_; }
  Result<std::string> Execute(const Context&, std::string_view) override { return name_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return ro_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  bool ro_;
};

// Adds the MCP interfaces to the stub, which lets a filter tell it from a built-in tool.
// Authorization and the destructive hint vary per instance; the raw and server names are fixed,
// whatever the registered name suggests.
class MCPTool : public NamedTool,
                public tool::MCPMetadata,
                public tool::MCPServerAuthorization,
                public tool::MCPAnnotations {
 public:
  MCPTool(std::string name, bool ro, bool authorized, bool destructive)
      : NamedTool(std::move(name), ro), authorized_(authorized), destructive_(destructive) {}
  std::string MCPRawToolName() const override { return "raw"; }
  std::string MCPServerName() const override { return "srv"; }
  bool MCPServerAuthorized() const override { return authorized_; }
  bool MCPDestructiveHint() const override { return destructive_; }

 private:
  bool authorized_, destructive_;
};

TEST(PlannerRegistry, ReadOnlyResearchToolsOnly) {
  tool::Registry parent;
  for (auto [n, ro] : std::vector<std::pair<std::string, bool>>{
           {"read_file", true}, {"grep", true}, {"bash", false}, {"todo_write", true}, {"task", true}}) {
    parent.Add(std::make_shared<NamedTool>(n, ro));
  }
  parent.Add(std::make_shared<MCPTool>("mcp__srv__raw", true, true, false));
  parent.Add(std::make_shared<NamedTool>("use_capability", false));
  auto reg = PlannerToolRegistry(&parent);
  EXPECT_EQ(reg->Names(),
            (std::vector<std::string>{"submit_plan", "conclude_no_changes", "read_file", "grep", "use_capability"}));
  EXPECT_EQ(PlannerToolRegistry(nullptr)->Names(), (std::vector<std::string>{"submit_plan", "conclude_no_changes"}));

  tool::Registry mixed;
  mixed.Add(std::make_shared<MCPTool>("mcp__a__ok", true, true, false));
  mixed.Add(std::make_shared<MCPTool>("mcp__a__unauth", true, false, false));
  mixed.Add(std::make_shared<MCPTool>("mcp__a__destroy", true, true, true));
  mixed.Add(std::make_shared<NamedTool>("ls", true));
  mixed.Add(std::make_shared<NamedTool>("wait", true));
  // Each dropped tool breaks one rule: the first is not authorized, the second carries the
  // destructive hint, and wait is on the exclusion list although it is read-only.
  EXPECT_EQ(FilterReadOnlyRegistry(&mixed, {"wait"})->Names(), (std::vector<std::string>{"mcp__a__ok", "ls"}));
  // A null parent yields an empty registry, so the result can be used without a null check.
  EXPECT_EQ(FilterReadOnlyRegistry(nullptr, {})->Len(), 0);

  // The planner agent drops direct MCP tools and keeps the proxy.
  auto planner = NewPlannerAgent(nullptr, reg.get(), nullptr, nullptr, {});
  EXPECT_EQ(planner->Tools()->Names(),
            (std::vector<std::string>{"submit_plan", "conclude_no_changes", "read_file", "grep", "use_capability"}));
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

// Builds one model reply that calls a single tool. The tool_use stop reason tells the agent to run
// the tool and come back with its result, which uses up the next queued reply.
testing::ScriptedTurn ScriptedTurnFor(std::string name, std::string args, std::string id) {
  return testing::ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use");
}

// A real turn: the executor writes, sees a check fail, concludes blocked.
TEST(ConcludeBlocked, ATurnEndsReportedAsBlocked) {
  AgentRig rig;
  testing::TempDir dir;
  rig.tools->Add(std::make_shared<BashTool>(dir.Path()));
  rig.tools->Add(std::make_shared<ConcludeBlockedTool>());
  rig.server.Enqueue(ScriptedTurnFor("bash", R"({"command":"echo hi > a.txt"})", "c1"));
  // The path does not exist, so the command exits with an error and leaves a failed receipt. The
  // next reply must cite this exact command, or the conclusion would be refused.
  rig.server.Enqueue(ScriptedTurnFor("bash", R"({"command":"test -f /nonexistent/credential"})", "c2"));
  rig.server.Enqueue(ScriptedTurnFor(
      "conclude_blocked",
      R"({"blocker":"The deploy key is missing.","evidence":[{"command":"test -f /nonexistent/credential"}]})", "c3"));
  rig.server.Enqueue(testing::ScriptedTurn().Text("Blocked: the deploy key is missing; a.txt is written."));
  auto a = rig.Make(rig.Anthropic());
  // The context passed in is bare, so the ledger that conclude_blocked needs has to be supplied by
  // the agent during the run.
  Error err = a->Run(Context(), "write a.txt and deploy");
  ASSERT_FALSE(err) << err.Message();
  std::string concluded;
  // If the tool result never arrives, the string stays empty and the prefix check fails.
  for (const auto& e : rig.sink->Events()) {
    if (e.Kind == event::Kind::kToolResult && e.Tool.Name == "conclude_blocked") concluded = e.Tool.Output;
  }
  EXPECT_TRUE(concluded.starts_with("Recorded: blocked.")) << concluded;
  std::optional<event::CompletionSummaryInfo> summary;
  for (const auto& e : rig.sink->Events()) {
    if (e.Kind == event::Kind::kCompletionSummary && e.Completion) summary = *e.Completion;
  }
  ASSERT_TRUE(summary);
  EXPECT_TRUE(event::Blocked(&*summary)) << summary->Verdict;
  auto receipt = a->CompletionReceipt();
  ASSERT_TRUE(receipt);
  // The same turn is blocked in the summary event but "incomplete" in the receipt, so code that
  // reads one must not expect the other's word.
  EXPECT_EQ(receipt->Verdict, "incomplete");
}

}  // namespace
}  // namespace qm::agent
