// The pure pieces of a turn's end: the readiness record, the plan contract
// and its transitions, the shadow contract, the completion views and the
// salvage of a sub-agent's answer.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "agent/plan_contract.h"
#include "agent/readiness.h"
#include "agent/salvage.h"
#include "agent/shadow.h"
#include "event/recording_sink_test.h"
#include "evidence/context.h"
#include "evidence/ledger.h"
#include "evidence/tool_call.h"

namespace qm::agent {
namespace {

using evidence::Receipt;
using evidence::TodoItem;
using path::PathStyle;

// ---- The readiness record ----

TEST(ReadinessRecordTest, SignatureIdsAndTexts) {
  // The signature is ten slash-separated counters, a NUL byte and then the reason. The NUL is
  // written even when the reason is empty, and it is appended as a char because a string literal
  // passed to std::string would end at the first NUL.
  finalReadinessCheck empty;
  EXPECT_EQ(empty.progressSignature(), std::string("0/0/0/0/0/0/0/0/0/0") + '\0');
  EXPECT_TRUE(empty.missingIDs().empty());

  finalReadinessCheck c;
  c.applied = true;
  c.reason = "x";
  c.missingCapabilities = 1;
  c.missingProjectChecks = 2;
  c.missingSignoff = 1;
  // The IDs come out in a fixed order, not in the order the fields were set: capabilities are
  // assigned first above and listed last. Each kind is named once, however high its count, so two
  // project checks give one entry.
  EXPECT_EQ(c.missingIDs(), (std::vector<std::string>{"project_check", "signoff", "capability"}));
  EXPECT_EQ(c.progressSignature(), std::string("2/0/0/0/0/1/0/0/1/1") + '\0' + "x");
  // The mismatch count is never set here, yet the audit reports 2: it is derived from the missing
  // project checks. The second argument becomes Recovered unchanged.
  auto a = c.audit("allowed", true);
  EXPECT_EQ(a.MissingProjectChecks, 2);
  EXPECT_EQ(a.CommandMismatchMissing, 2);
  EXPECT_EQ(a.MissingCapabilities, 1);
  EXPECT_TRUE(a.Recovered);

  // A null error yields the bare phrase, with no attempt count or reason attached.
  EXPECT_EQ(finalReadinessErrorText(nullptr), "final-answer readiness failed");
  EXPECT_EQ(finalReadinessIncompleteTodos(
                {{true, 1, "Lex", "in_progress"}, {true, 2, "Done", "completed"}, {true, 3, "  ", ""}}),
            "latest successful todo_write still has incomplete items: Lex: in_progress, todo 3: pending");
  EXPECT_EQ(finalReadinessCheckSource("make", "QUILLMOT.md", 0), "QUILLMOT.md");
  EXPECT_EQ(finalReadinessCheckSource("make", " QUILLMOT.md ", 7), "QUILLMOT.md:7");
  EXPECT_EQ(finalReadinessCheckSource("make", "", 3), "project memory:3");
}

TEST(ReadinessRecordTest, NoLedgerPlanModeOrChatIsAnEmptyRecord) {
  // Readiness works from the agent's own ledger and options, so no provider, tools, session or
  // sink is needed to test it.
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  auto c = a->Readiness().finalReadinessCheckFor();
  EXPECT_FALSE(c.applied);
  EXPECT_EQ(c.progressSignature(), std::string("0/0/0/0/0/0/0/0/0/0") + '\0');
  a->SetPlanMode(true);
  // The receipt goes straight into the ledger, without running the tool. It leaves one item in
  // progress, which would hold back an answer if the turn had done other work.
  a->Ledger()->Record(evidence::ReceiptFromToolCall(
      "todo_write", R"({"todos":[{"content":"A","status":"in_progress"}]})", true, {true, false}));
  EXPECT_TRUE(a->Readiness().ReadinessResult().Ready);
  a->SetPlanMode(false);
  // A list with no other work is only a plan so far.
  EXPECT_TRUE(a->Readiness().ReadinessResult().Ready);
}

TEST(ReadinessRecordTest, ProjectChecksAfterTheLatestWrite) {
  // The entry with a blank command must be skipped, so three configured checks leave two missing
  // below.
  auto a = New(nullptr, nullptr, nullptr, nullptr,
               {.ProjectChecks = {{"make test", "QUILLMOT.md", 4}, {"  ", "", 0}, {"go vet", "", 0}}});
  // The receipt needs both flags and a successful result to count as the latest write. No command
  // is recorded after it, so neither project check can have been met.
  Receipt w;
  w.ToolName = "write_file";
  w.Success = true;
  w.Write = true;
  w.Mutation = true;
  w.Paths = {"a.go"};
  a->Ledger()->Record(w);
  auto c = a->Readiness().finalReadinessCheckFor();
  EXPECT_TRUE(c.applied);
  EXPECT_EQ(c.missingProjectChecks, 2);
  // The clauses follow the configured order and are joined by "; ". The first source has a path
  // and line; the second has neither and reads as project memory.
  EXPECT_EQ(c.reason,
            "run \"make test\" from QUILLMOT.md:4 after the latest write; run \"go vet\" from project memory after the "
            "latest write");
}

// ---- The plan contract ----

plancontract::Plan PlanWith(std::vector<std::string> files) {
  // One step carries each variation the plan readers must handle: a plain criterion, one without
  // an ID, one with the first flag set (regression), one with the second (optional), and the same
  // verification command twice.
  plancontract::Plan p;
  plancontract::Step s;
  s.ID = "s1";
  s.Title = "edit";
  s.VerifiedFiles = std::move(files);
  s.Acceptance = {{"c1", "works"}, {"", "unnamed"}, {"c2", "no regressions", true}, {"c3", "nice", false, true}};
  s.Verification = {{"make test", ""}, {"make test", ""}};
  p.Steps.push_back(s);
  return p;
}

TEST(PlanContractTest, EscapingThePlan) {
  // A verified file opens its whole directory to writes. With src/app/main.ts in the plan,
  // src/app/util.ts and src/app itself stay inside, while src/x.ts, one level up, escapes. Paths
  // are normalised before comparing, so src/app/../lib/x.ts is judged as src/lib/x.ts.
  auto plan = PlanWith({"src/app/main.ts"});
  struct Case {
    std::vector<std::string> paths;
    bool escapes;
  } cases[] = {
      {{"src/app/util.ts"}, false},    {{"src/lib/x.ts"}, true}, {{}, false},
      {{"src/app/main.ts"}, false},    {{"src/app"}, false},     {{"src/x.ts"}, true},
      {{"src/app/../lib/x.ts"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathsEscapePlan(plan, c.paths, PathStyle::Posix), c.escapes) << ::testing::PrintToString(c.paths);
  }
  // A plan that names no files sets no boundary, so no path can escape it.
  EXPECT_FALSE(pathsEscapePlan(PlanWith({}), {"anything.ts"}, PathStyle::Posix));
  // Under Windows rules the two separators are equal, so a plan written with backslashes covers a
  // path written with slashes.
  auto win = PlanWith({"src\\app\\main.ts"});
  EXPECT_FALSE(pathsEscapePlan(win, {"src/app/util.ts"}, PathStyle::Windows));
  EXPECT_TRUE(pathsEscapePlan(win, {"src\\lib\\x.ts"}, PathStyle::Windows));

  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_FALSE(a->mutationEscapesPlan("write_file", R"({"path":"src/lib/x.ts"})")) << "no contract";
  a->SetPlanContract(plan);
  EXPECT_TRUE(a->mutationEscapesPlan("write_file", R"({"path":"src/lib/x.ts"})"));
  // Arguments without a path give nothing to compare, and an empty path list never escapes, even
  // with a contract set.
  EXPECT_FALSE(a->mutationEscapesPlan("write_file", R"({"content":"x"})"));
  // The criterion without an ID is dropped, since nothing could cite it; the others keep the
  // plan's order, whether required, regression or optional.
  EXPECT_EQ(a->acceptanceCriterionIDs(), (std::vector<std::string>{"c1", "c2", "c3"}));
  auto ctx = a->withContractState(Background());
  EXPECT_EQ(evidence::AcceptanceCriteriaFromContext(ctx), (std::vector<std::string>{"c1", "c2", "c3"}));
  a->SetPlanContract(std::nullopt);
  EXPECT_TRUE(a->acceptanceCriterionIDs().empty());
  EXPECT_FALSE(evidence::AcceptanceCriteriaFromContext(a->withContractState(Background())));
  EXPECT_TRUE(evidence::TodoStateFromContext(a->withContractState(Background())));
}

TEST(PlanContractTest, FactsOfAPlan) {
  // The flags on each criterion decide its group. Repeated commands and repeated files collapse to
  // one entry each, so two "make test" lines become a single command.
  auto f = planFacts(PlanWith({"a.ts", "a.ts"}));
  ASSERT_EQ(f.required.size(), 2u);
  EXPECT_EQ(f.required[0].ID, "c1");
  ASSERT_EQ(f.regression.size(), 1u);
  EXPECT_EQ(f.regression[0].ID, "c2");
  ASSERT_EQ(f.optional.size(), 1u);
  EXPECT_EQ(f.commands, std::vector<std::string>{"make test"});
  EXPECT_EQ(f.paths, std::vector<std::string>{"a.ts"});
  EXPECT_FALSE(f.risky);
}

TEST(PlanContractTest, TransitionsOfTheTodoList) {
  // Level 1 indents the line by two spaces, runs of spaces in the content shrink to one, and an
  // empty status is shown as pending.
  EXPECT_EQ(planReviewText({{"Build  the   lexer", "", "", 1}}), "  1. Build the lexer [pending]");
  // A goal ID, once trimmed, takes precedence over the turn number; a blank goal falls back to the
  // turn.
  EXPECT_EQ(recoveryTaskScopeID("  ", 3), "turn:3");
  EXPECT_EQ(recoveryTaskScopeID(" g ", 3), "goal:g");

  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  // The first item is completed, so it forms the prefix that a restructured list must keep. The
  // step IDs let old and new items be paired when the diff is built.
  const std::vector<TodoItem> current = {
      {"Lex", "completed", "", 0, "s1"}, {"Parse", "in_progress", "", 0, "s2"}, {"Test", "pending", "", 0, "s3"}};
  a->SeedTodoState(current);
  auto args = [](const std::vector<TodoItem>& items) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : items) list.push_back(evidence::ToJSON(t));
    return nlohmann::ordered_json{{"todos", list}}.dump();
  };
  // Progress alone is no transition: the same items with new statuses must not ask for a plan
  // replacement.
  auto statusOnly = current;
  statusOnly[1].Status = "completed";
  statusOnly[2].Status = "in_progress";
  EXPECT_FALSE(a->recoveryPlanTransition("todo_write", args(statusOnly)).transition);
  // One changed wording on a pending item is enough. The "before" text comes from the seeded
  // state, not from the call's arguments.
  auto reworded = current;
  reworded[2].Content = "Test the parser";
  auto t = a->recoveryPlanTransition("todo_write", args(reworded));
  EXPECT_TRUE(t.transition);
  EXPECT_EQ(t.before, "1. Lex [completed]\n2. Parse [in_progress]\n3. Test [pending]");
  EXPECT_NE(t.diff.find("**Revision 1 → 2**"), std::string::npos) << t.diff;
  auto added = current;
  added.push_back({"Ship", "pending", "", 0, "s4"});
  EXPECT_TRUE(a->recoveryPlanTransition("todo_write", args(added)).transition);
  // This list still holds the reworded item that counted as a transition above. Only the completed
  // "Lex" going back to pending turns the answer to false.
  auto droppedPrefix = reworded;
  droppedPrefix[0].Status = "pending";
  droppedPrefix[1].Status = "in_progress";
  EXPECT_FALSE(a->recoveryPlanTransition("todo_write", args(droppedPrefix)).transition)
      << "the completed prefix must stay";
  EXPECT_FALSE(a->recoveryPlanTransition("bash", args(reworded)).transition);
  // Without step IDs the change is still detected and the new plan text filled in, but no diff is
  // produced. Callers must therefore accept a transition whose diff is empty.
  auto noIDs = reworded;
  for (auto& i : noIDs) i.StepID.clear();
  auto bare = a->recoveryPlanTransition("todo_write", args(noIDs));
  EXPECT_TRUE(bare.transition);
  EXPECT_FALSE(bare.after.empty());
  EXPECT_TRUE(bare.diff.empty());
  a->SetPlanMode(true);
  EXPECT_FALSE(a->recoveryPlanTransition("todo_write", args(reworded)).transition);
  a->SetPlanMode(false);
  // With every item completed there is no remaining work to compare, so a list that counted as a
  // transition earlier no longer does.
  a->SeedTodoState({{"Lex", "completed"}, {"Parse", "completed"}});
  EXPECT_FALSE(a->recoveryPlanTransition("todo_write", args(reworded)).transition) << "nothing left to restructure";
}

// ---- The shadow contract ----

Receipt Todo(std::vector<TodoItem> todos) {
  Receipt r;
  r.ToolName = "todo_write";
  r.Success = true;
  r.Todos = std::move(todos);
  return r;
}

// Marks the receipt as write and mutation even when success is false, so a test can show that the
// result, not the flags alone, decides whether a change happened.
Receipt Write(std::string path, bool success = true) {
  Receipt r;
  r.ToolName = "write_file";
  r.Success = success;
  r.Write = true;
  r.Mutation = true;
  r.Paths = {std::move(path)};
  return r;
}

// The arguments are passed through as raw text, which lets a test supply JSON that does not parse.
Receipt Step(std::string args, bool success = true) {
  Receipt r;
  r.ToolName = "complete_step";
  r.Success = success;
  r.Args = std::move(args);
  return r;
}

// An ID that is not in the contract also reads as pending. An expectation of pending therefore
// does not prove that the requirement exists.
taskcontract::Status StatusOf(const taskcontract::Contract& c, std::string_view id) {
  for (const auto& r : c.Requirements) {
    if (r.ID == id) return r.Status;
  }
  return taskcontract::Status::pending;
}

TEST(ShadowContractTest, TodosCitationsAndConclusions) {
  using taskcontract::Status;
  // A failed write is no single-change contract.
  auto failed = buildShadowContract("x", {Write("a.go", false)}, std::nullopt);
  EXPECT_TRUE(failed.Requirements.empty());
  EXPECT_TRUE(failed.Checks.empty());

  auto one = buildShadowContract("write a", {Write("a.go")}, std::nullopt);
  auto audit = contractShadowAudit(one);
  EXPECT_EQ(audit.Intent, "mutation");
  EXPECT_EQ(audit.Verdict, "complete");
  EXPECT_TRUE(audit.ReadyToFinalize);
  EXPECT_EQ(StatusOf(one, "r1"), Status::satisfied);

  // The later empty list must not wipe out the earlier one, so three requirements remain. Their
  // IDs follow list position: the completed "b" is t2.
  auto todos = buildShadowContract("x", {Todo({{"a", "pending"}, {"b", "completed"}, {"c", "pending"}}), Todo({})},
                                   std::nullopt);
  ASSERT_EQ(todos.Requirements.size(), 3u);
  EXPECT_EQ(StatusOf(todos, "t1"), Status::pending);
  EXPECT_EQ(StatusOf(todos, "t2"), Status::satisfied);

  auto plan = PlanWith({"a.go"});
  // The criterion ID is padded on purpose: citations are trimmed before they are matched, so " c2
  // " still reaches c2.
  const std::string verification = R"({"evidence":[{"kind":"verification","criterion_id":" c2 "}]})";
  const std::string diff = R"({"evidence":[{"kind":"diff","criterion_id":"c2"}]})";
  // Order decides these cases. A verification describes the files as they were, so a later write
  // makes it stale; a diff citation survives the same write. A failed step and arguments that do
  // not parse cite nothing, and c2 stays pending.
  EXPECT_EQ(StatusOf(buildShadowContract("x", {Step(verification)}, plan), "c2"), Status::satisfied);
  EXPECT_EQ(StatusOf(buildShadowContract("x", {Step(verification), Write("a.go")}, plan), "c2"), Status::stale);
  EXPECT_EQ(StatusOf(buildShadowContract("x", {Step(diff), Write("a.go")}, plan), "c2"), Status::satisfied);
  EXPECT_EQ(StatusOf(buildShadowContract("x", {Step(verification, false)}, plan), "c2"), Status::pending);
  EXPECT_EQ(StatusOf(buildShadowContract("x", {Step("{not json")}, plan), "c2"), Status::pending);

  Receipt blocked;
  blocked.ToolName = "conclude_blocked";
  blocked.Success = true;
  blocked.Args = R"({"reason":"no access"})";
  // An empty contract stays uncertain whatever it concluded; one with work to do is blocked.
  EXPECT_EQ(contractShadowAudit(buildShadowContract("x", {blocked}, std::nullopt)).Verdict, "uncertain");
  auto b = buildShadowContract("x", {Todo({{"a", "in_progress"}}), blocked}, std::nullopt);
  EXPECT_EQ(contractShadowAudit(b).Verdict, "blocked");
  evidence::Ledger ledger;
  ledger.Record(blocked);
  // The completion report has its own verdict for this contract: what the shadow audit calls
  // blocked is incomplete here.
  EXPECT_EQ(completion::Build(&b, &ledger).Verdict, completion::Verdict::incomplete);
  // Naming a criterion ties the blocked conclusion to that one requirement, which then fails
  // instead of staying pending.
  blocked.Args = R"({"criterion_id":"c1"})";
  EXPECT_EQ(StatusOf(buildShadowContract("x", {blocked}, plan), "c1"), Status::failed);
}

// ---- Completion views ----

TEST(CompletionViewsTest, AuditAndReceipt) {
  completion::Report r;
  EXPECT_FALSE(completionReceipt(r)) << "unknown verdict";
  // A value without a name is still a set verdict, so a receipt is made and its text falls back to
  // "unknown". The default verdict, by contrast, gives no receipt at all.
  r.Verdict = static_cast<completion::Verdict>(7);
  auto receipt = completionReceipt(r);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Verdict, "unknown");

  r.Verdict = completion::Verdict::partial;
  r.Risk = taskcontract::Risk::medium;
  // Only the first criterion has its flag set, so both criteria counts come to 1 although the two
  // are satisfied.
  r.Criteria = {{"c1", "a", true, taskcontract::Status::satisfied},
                {"c2", "b", false, taskcontract::Status::satisfied}};
  r.Changes = {{"a.go", false}, {"b.go", true}};
  // Each entry lands in one bucket at most: "make" did not pass but is inconclusive, "go vet"
  // failed, "lint" passed but is stale, and "ok" adds to none of the three problem counts.
  r.Verifications = {{"make", false, false, true}, {"go vet", false}, {"lint", true, true}, {"ok", true}};
  r.Gaps = {{completion::GapKind::unbacked_claim, "x"}, {completion::GapKind::unreviewed_change, "a.go"}};
  r.Claimed.Verified = {"make"};
  auto a = completionReportAudit(r);
  EXPECT_EQ(a.Verdict, "partial");
  EXPECT_EQ(a.Risk, "medium");
  EXPECT_EQ(a.Criteria, 1);
  EXPECT_EQ(a.CriteriaSatisfied, 1);
  EXPECT_EQ(a.ChangesUnreviewed, 1);
  EXPECT_EQ(a.VerificationsInconclusive, 1) << "failed and inconclusive counts once";
  EXPECT_EQ(a.VerificationsFailed, 1);
  EXPECT_EQ(a.VerificationsStale, 1);
  // The two claim counts have different sources: the verified one comes from the claimed list, the
  // unbacked one from the gaps of that kind.
  EXPECT_EQ(a.ClaimsVerified, 1);
  EXPECT_EQ(a.ClaimsUnbacked, 1);
  receipt = completionReceipt(r);
  ASSERT_TRUE(receipt);
  ASSERT_EQ(receipt->Gaps.size(), 2u);
  EXPECT_EQ(receipt->Gaps[1].Kind, "unreviewed_change");
}

TEST(CompletionViewsTest, SummaryVerdictsAndGapKinds) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto a = New(nullptr, nullptr, nullptr, sink, {});
  // Reads the sink again on every call, so the result holds all summaries so far and back() is the
  // newest.
  auto summaries = [&] {
    std::vector<event::CompletionSummaryInfo> out;
    for (const auto& e : sink->Events()) {
      if (e.Kind == event::Kind::kCompletionSummary) out.push_back(*e.Completion);
    }
    return out;
  };
  completion::Report none;
  auto empty = taskcontract::New();
  // The two calls differ only in the flag. An empty contract and a report without changes stay
  // silent unless the flag is set, and then the verdict is blocked.
  a->emitCompletionSummary(&empty, false, none);
  EXPECT_TRUE(summaries().empty()) << "nothing changed, nothing suppressed";
  a->emitCompletionSummary(&empty, true, none);
  ASSERT_EQ(summaries().size(), 1u);
  EXPECT_EQ(summaries()[0].Verdict, "blocked");

  auto c = taskcontract::Atomic("x");
  c.Observe(Write("a.go"));
  completion::Report gaps;
  // The contract alone would be complete, since the observed write satisfies its one requirement.
  // The gap in the report lowers the verdict to partial.
  gaps.Mutations = 1;
  gaps.Gaps = {{completion::GapKind::unreviewed_change, "a.go"}};
  a->emitCompletionSummary(&c, false, gaps);
  auto s = summaries().back();
  EXPECT_EQ(s.Verdict, "partial") << "a complete contract with a gap";
  EXPECT_EQ(s.Review, "none");

  auto checks = taskcontract::New();
  checks.AddCheck("make test");
  checks.AddCheck("go vet");
  Receipt run;
  run.ToolName = "bash";
  run.Success = true;
  run.Command = "make test";
  run.Verification = "passed";
  // The passing run must be observed before the write: the write then makes "make test" stale. In
  // the opposite order the check would still be current and the gap would vanish.
  checks.Observe(run);
  checks.Observe(Write("a.go"));
  checks.SuppressCheck("go vet", "not installed");
  a->emitCompletionSummary(&checks, false, gaps);
  s = summaries().back();
  // These kinds come from the contract's checks. The report passed in holds only an unreviewed
  // change, which does not appear here, and the suppressed check is listed before the stale one.
  EXPECT_EQ(s.GapKinds, (std::vector<std::string>{"suppressed", "stale_check"}));
  EXPECT_EQ(s.ChecksSuppressed, 1);
}

TEST(CompletionViewsTest, OneStallNoticeOnTheThirdRound) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto a = New(nullptr, nullptr, nullptr, sink, {});
  // The age rises by one per call, as it would over successive rounds. Rounds 1 and 2 are too
  // early, and round 4 must not repeat the warning. The call after the loop reports no stall and
  // must add nothing, despite its age of 3.
  for (int64_t age = 1; age <= 4; ++age)
    a->noticeStalledVerification({.Stall = 1, .StallAge = age, .StallMutations = 2});
  a->noticeStalledVerification({.Stall = 0, .StallAge = 3});
  std::vector<event::Event> notices;
  for (const auto& e : sink->Events()) {
    if (e.Code == "verification_stalled") notices.push_back(e);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::kWarn);
  EXPECT_EQ(notices[0].Text, "The same check has failed 3 rounds running and still reports the same thing.");
  EXPECT_EQ(notices[0].Detail, "verification stalled: 3 rounds, 2 change(s) landed against it without moving it");
}

// ---- Salvage ----

provider::Message Assistant(std::string text, std::vector<provider::ToolCall> calls = {}) {
  provider::Message m;
  m.Role = "assistant";
  m.Content = std::move(text);
  m.ToolCalls = std::move(calls);
  return m;
}

provider::Message ResultMsg(std::string id, std::string name, bool local = false) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  m.LocalOnly = local;
  return m;
}

provider::ToolCall GoalCall(std::string id) {
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = "update_goal";
  return c;
}

TEST(SalvageTest, TheCurrentAnswerAndItsGoalReports) {
  auto session = std::make_shared<Session>();
  EXPECT_EQ(currentFinalAssistantAnswer(session), "");
  // The text cannot count as final while its goal call is unanswered. Once the matching result
  // follows, the same text becomes the answer.
  session->Add(Assistant("calling", {GoalCall("a")}));
  EXPECT_EQ(currentFinalAssistantAnswer(session), "") << "an answer with calls and no results";
  session->Add(ResultMsg("a", "update_goal"));
  EXPECT_EQ(currentFinalAssistantAnswer(session), "calling");

  auto calls = std::vector<provider::ToolCall>{GoalCall("a"), GoalCall("b")};
  // Results are matched to calls by position, not as a set, so swapping them fails. A local-only
  // result, a repeated call ID and an empty pair of lists are refused too.
  EXPECT_TRUE(updateGoalResultsExactlyMatch(calls, {ResultMsg("a", "update_goal"), ResultMsg("b", "update_goal")}));
  EXPECT_FALSE(updateGoalResultsExactlyMatch(calls, {ResultMsg("b", "update_goal"), ResultMsg("a", "update_goal")}));
  EXPECT_FALSE(updateGoalResultsExactlyMatch(calls, {ResultMsg("a", "update_goal"), ResultMsg("b", "update_goal", true)}));
  EXPECT_FALSE(updateGoalResultsExactlyMatch({GoalCall("a"), GoalCall("a")},
                                             {ResultMsg("a", "update_goal"), ResultMsg("a", "update_goal")}));
  EXPECT_FALSE(updateGoalResultsExactlyMatch({}, {}));
}

TEST(SalvageTest, OnlyAFailedReadinessAfterAWriteIsSalvaged) {
  auto session = std::make_shared<Session>();
  session->Add(Assistant("I changed a.go."));
  auto child = New(nullptr, nullptr, session, nullptr, {});
  // The fields are the attempts, the reason, the missing IDs and the signature. The reason
  // reappears inside the salvaged text below.
  Error readiness = NewFinalReadinessError({1, "call complete_step after the latest mutation", {"signoff"}, ""});

  EXPECT_FALSE(salvageReadinessExhaustedAnswer(child, session, readiness, {}).second) << "nothing changed";
  child->Ledger()->Record(Write("a.go"));
  // The readiness error is recognised through the wrapping, so a caller may add context before
  // attempting the salvage.
  auto [text, ok] = salvageReadinessExhaustedAnswer(child, session, Wrap(readiness, "sub-agent"), {});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(
      text.starts_with("[unverified] The sub-agent finished its work but exhausted the host delivery sign-off "
                       "checks before reporting (call complete_step after the latest mutation). "))
      << text;
  EXPECT_TRUE(text.ends_with("\n\nSub-agent answer:\nI changed a.go.")) << text;
  // The ledger now holds the write, so each refusal here has its own cause: a review report was
  // required, the error was of another kind, or there was no child agent.
  EXPECT_FALSE(
      salvageReadinessExhaustedAnswer(child, session, readiness, {.RequireReviewReportKind = "review"}).second);
  EXPECT_FALSE(salvageReadinessExhaustedAnswer(child, session, Error::New("boom"), {}).second);
  EXPECT_FALSE(salvageReadinessExhaustedAnswer(nullptr, session, readiness, {}).second);
}

// ---- Paths of the workspace ----

TEST(WorkspacePathTest, WindowsAndPosixRules) {
  // Windows rows ignore case but respect the drive, and a relative path counts as inside. On
  // Posix, dot segments are resolved first, and the root must match whole components, so /wsx is
  // not under /ws. An empty root sets no limit.
  struct Case {
    std::string root, p;
    PathStyle style;
    bool inside;
  } cases[] = {
      {"C:\\ws", "C:\\WS\\src\\a.go", PathStyle::Windows, true},
      {"C:\\ws", "C:\\ws", PathStyle::Windows, true},
      {"C:\\ws", "C:\\other\\a.go", PathStyle::Windows, false},
      {"C:\\ws", "D:\\ws\\a.go", PathStyle::Windows, false},
      {"C:\\ws", "src\\a.go", PathStyle::Windows, true},
      {"/ws", "/ws/../etc/passwd", PathStyle::Posix, false},
      {"/ws", "/wsx/a", PathStyle::Posix, false},
      {"/ws", "/ws/a", PathStyle::Posix, true},
      {"", "/anything", PathStyle::Posix, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathInWorkspaceRoot(c.root, c.p, c.style), c.inside) << c.root << " " << c.p;
  }
  // Documentation is left out only while a source path remains. With the README alone beside
  // .git/config, the README is kept so that the result is not empty, while the .git path is
  // dropped both times.
  EXPECT_EQ(productionPaths({"README.md", "src/a.go", ".git/config"}, PathStyle::Posix),
            std::vector<std::string>{"src/a.go"});
  EXPECT_EQ(productionPaths({"README.md", ".git/config"}, PathStyle::Posix), std::vector<std::string>{"README.md"});
}

}  // namespace
}  // namespace qm::agent
