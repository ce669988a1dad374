#include <gtest/gtest.h>

#include "agent/pipeline_rig_test.h"

namespace qm::agent {
namespace {

// Double braces are fmt's escape for a single one, so Meet(3) gives {"meet":3}.
std::string Meet(int n) { return fmt::format(R"({{"meet":{}}})", n); }

TEST(PipelineBatchTest, ConsecutiveReadsRunSideBySideAndResultsKeepCallOrder) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<ReadTool>("search", rig.rv, "found"));
  rig.tools->Add(std::make_shared<EditTool>(rig.work()));
  auto agent = rig.Make();
  // The first group waits for 3 arrivals. The count is not reset, so the second group asks for 5:
  // the three earlier readers plus these two. Run one by one, the first readers would sit out the
  // timeout and maxInside would end at 1.
  std::vector<provider::ToolCall> calls = {
      Call("1", "search", Meet(3)), Call("2", "search", Meet(3)),
      Call("3", "search", Meet(3)), Call("4", "edit", R"({"path":"a.txt","text":"A"})"),
      Call("5", "search", Meet(5)), Call("6", "search", Meet(5))};
  // A batch is start, end (not included) and whether it may run in parallel. Calls 1 to 3 give {0,
  // 3, true}; the edit stands alone as {3, 4, false} and splits the reads around it.
  EXPECT_EQ(partitionToolCalls(Background(), rig.tools.get(), calls),
            (std::vector<toolCallBatch>{{0, 3, true}, {3, 4, false}, {4, 6, true}}));

  auto res = agent->ToolExec().executeBatch(Background(), calls);
  ASSERT_EQ(res.texts.size(), 6u);
  EXPECT_EQ(res.texts, (std::vector<std::string>{"found", "found", "found", "edited", "found", "found"}));
  // Three readers met inside the tool at once; the edit ran alone between the batches.
  EXPECT_EQ(rig.rv->maxInside, 3);
  auto cards = rig.Cards();
  ASSERT_EQ(cards.size(), 6u);
  for (size_t i = 0; i < cards.size(); ++i) EXPECT_EQ(cards[i].ID, std::to_string(i + 1));
  EXPECT_TRUE(cards[3].WorkspaceMutation);
  EXPECT_EQ(cards[3].WorkspacePaths, (std::vector<std::string>{"a.txt"}));
  EXPECT_FALSE(cards[0].WorkspaceMutation);

  // An empty round: no events at all.
  size_t before = rig.sink->Events().size();
  auto none = agent->ToolExec().executeBatch(Background(), {});
  EXPECT_TRUE(none.texts.empty() && none.outcomes.empty() && none.images.empty() && none.executions.empty());
  EXPECT_EQ(rig.sink->Events().size(), before);
}

TEST(PipelineBatchTest, AFailedChangeSkipsLaterChangesAndChecksButNotReads) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<ReadTool>("search", rig.rv, "found"));
  auto edit = std::make_shared<EditTool>(rig.work());
  rig.tools->Add(edit);
  rig.tools->Add(std::make_shared<BashTool>(rig.work()));
  auto agent = rig.Make();
  // Call 1 fails by request. The test run and the second edit come after a failed change and are
  // skipped, while the read still runs.
  auto res = agent->ToolExec().executeBatch(
      Background(), {Call("1", "edit", R"({"fail":true})"), Call("2", "bash", R"({"command":"go test ./..."})"),
                     Call("3", "edit", R"({"path":"b.txt"})"), Call("4", "search")});
  EXPECT_TRUE(res.texts[0].starts_with("error: edit failed"));
  EXPECT_EQ(res.texts[1], kSkipText);
  EXPECT_EQ(res.texts[2], kSkipText);
  EXPECT_EQ(res.texts[3], "found");
  EXPECT_EQ(edit->runs.load(), 1);
  EXPECT_TRUE(res.outcomes[1].blocked);
  // The skipped check gets an execution record that says it did not run, and why; the skipped edit
  // further down gets no record.
  ASSERT_TRUE(res.executions[1]);
  EXPECT_EQ(res.executions[1]->FailurePhase, "dependency");
  EXPECT_EQ(res.executions[1]->State, "not_run");
  EXPECT_EQ(res.executions[1]->MutationRisk, "not_started");
  EXPECT_EQ(res.executions[1]->Verification, "not_run");
  EXPECT_FALSE(res.executions[2]);
  // The barrier is still up after the batch returns, yet it does not reach into the next one: call
  // 6 below runs all the same.
  EXPECT_TRUE(agent->ToolExec().mutationDependencyBarrier());
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "b.txt"));

  // A failed check stops nothing; a failed unknown tool counts as a failed change.
  auto next = agent->ToolExec().executeBatch(
      Background(), {Call("5", "bash", R"({"command":"go test ./..."})"), Call("6", "edit", R"({"path":"c.txt"})"),
                     Call("7", "frob"), Call("8", "edit", R"({"path":"d.txt"})")});
  EXPECT_FALSE(agent->ToolExec().mutationDependencyBarrier() && next.texts[1] == kSkipText);
  EXPECT_EQ(next.texts[1], "edited");
  EXPECT_EQ(next.texts[2], "error: unknown tool \"frob\"");
  EXPECT_EQ(next.texts[3], kSkipText);
  EXPECT_TRUE(std::filesystem::exists(rig.work() / "c.txt"));
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "d.txt"));
}

TEST(PipelineBatchTest, CancellingTheThirdOfFiveCallsLeavesFiveCards) {
  PipelineRig rig;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> runs{0};
  // The callback runs inside Execute, so the cancel arrives while call 3 is in progress. EditTool
  // does not look at its context and finishes, which is why the third text is still "edited".
  rig.tools->Add(std::make_shared<EditTool>(rig.work(), [&, c = cancel]() mutable {
    if (++runs == 3) c();
  }));
  auto agent = rig.Make();
  std::vector<provider::ToolCall> calls;
  for (int i = 1; i <= 5; ++i)
    calls.push_back(Call(std::to_string(i), "edit", fmt::format(R"({{"path":"{}.txt"}})", i)));
  auto res = agent->ToolExec().executeBatch(ctx, calls);
  EXPECT_EQ(res.texts[2], "edited");
  EXPECT_EQ(res.texts[3], kCancelledText);
  EXPECT_EQ(res.texts[4], kCancelledText);
  // A cancelled call can be told from a refused one: it has an error message but is not blocked.
  EXPECT_FALSE(res.outcomes[4].blocked);
  EXPECT_FALSE(res.outcomes[4].errMsg.empty());
  EXPECT_EQ(runs.load(), 3);
  auto cards = rig.Cards();
  // Calls that did not start still close with a card each; a StartedAt of 0 marks the last one as
  // not begun.
  ASSERT_EQ(cards.size(), 5u);
  EXPECT_EQ(cards[4].Output, kCancelledText);
  EXPECT_EQ(cards[4].StartedAt, 0);
}

TEST(PipelineBatchTest, OnlyOneCompleteStepSucceedsPerRound) {
  PipelineRig rig;
  // Registered as a writer, so the two calls run in order and the first success is known before
  // the second is judged.
  auto step = std::make_shared<FixedTool>("complete_step", "signed off", false, false);
  rig.tools->Add(step);
  auto agent = rig.Make();
  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "complete_step"), Call("2", "complete_step")});
  EXPECT_EQ(res.texts[0], "signed off");
  EXPECT_TRUE(res.texts[1].starts_with("blocked: only one successful complete_step is allowed per tool-call round."));
  EXPECT_EQ(res.outcomes[1].errMsg, "blocked: complete_step sign-offs must be serial");
  EXPECT_EQ(step->runs.load(), 1);
  // Both calls left a receipt; the refused one as a failure.
  auto receipts = agent->Ledger()->Receipts();
  ASSERT_EQ(receipts.size(), 2u);
  EXPECT_FALSE(receipts[1].Success);
}

TEST(PipelineGateTest, RefusalTextsAreExact) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<FixedTool>(
      "demo", "ok", false, true,
      R"({"type":"object","properties":{"path":{"type":"string"},"limit":{"type":"integer"}},"required":["path"]})"));
  rig.tools->Add(std::make_shared<EditTool>(rig.work()));
  auto guard = std::make_shared<FakeRecoveryGate>();
  auto agent = rig.Make();

  // Runs a batch of one, so a failure in one step cannot make the next be skipped as dependent.
  // The outcome is returned by value, since the batch result it sits in is a temporary.
  auto one = [&](provider::ToolCall c) {
    return agent->ToolExec().executeBatch(Background(), {std::move(c)}).outcomes[0];
  };
  // The output is the message with "error: " in front, while errMsg has it bare. An unknown tool
  // counts as an error and not as a refusal, so blocked stays false.
  auto unknown = one(Call("1", "frob"));
  EXPECT_EQ(unknown.output, "error: unknown tool \"frob\"");
  EXPECT_EQ(unknown.errMsg, "unknown tool \"frob\"");
  EXPECT_FALSE(unknown.blocked);

  // {"limit":"5"} breaks two rules at once and one message names both: path is missing and limit
  // is a string. The accepted names follow, limit before path although the schema has them the
  // other way round.
  auto invalid = one(Call("2", "demo", R"({"limit":"5"})"));
  EXPECT_EQ(
      invalid.errMsg,
      R"(invalid arguments for demo; it requires "path"; "limit" must be an integer, not a string; it accepts "limit", "path")");
  EXPECT_EQ(invalid.output, "error: " + invalid.errMsg);
  EXPECT_FALSE(invalid.blocked);
  // The argument check is lenient: with path present, 1.5 for an integer and the unknown key extra
  // do not stop the call.
  EXPECT_EQ(one(Call("3", "demo", R"({"path":"a","limit":1.5,"extra":1})")).output, "ok");

  agent->Services().SetRecoveryGate(guard);
  // An empty decision brings no message, so the pipeline uses its own wording. The decision after
  // it carries a Message, which then follows "blocked: " instead.
  guard->decision = {};
  auto declined = one(Call("4", "edit", R"({"path":"g.txt"})"));
  EXPECT_EQ(declined.output, "blocked: Auto Guard declined this mutation");
  EXPECT_TRUE(declined.blocked);
  guard->decision = {.Blocked = true, .Message = "the last two edits failed; read first"};
  EXPECT_EQ(one(Call("5", "edit", R"({"path":"g.txt"})")).output, "blocked: the last two edits failed; read first");
  ASSERT_EQ(guard->proposals.size(), 2u);
  EXPECT_EQ(guard->proposals[0].Subject, "g.txt");
  EXPECT_TRUE(guard->proposals[0].Mutates);
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "g.txt"));
}

// A tool the provider cannot see here, with the refusal it gives (blank for the generic one).
class HiddenTool : public FixedTool, public tool::ContextualReasoner {
 public:
  HiddenTool(std::string name, std::string why) : FixedTool(std::move(name), "ran"), why_(std::move(why)) {}
  bool ProviderVisible(const Context&) override { return false; }
  std::string Unavailable(const Context&) override { return why_; }

 private:
  std::string why_;
};

TEST(PipelineGateTest, AnUnavailableToolRefusesWithItsOwnTextTrimmed) {
  PipelineRig rig;
  // Long enough to live on the heap: a view of a dropped copy would show freed bytes.
  const std::string reason = "background jobs are not available in this context; start one from a turn instead";
  // The blanks around the text put the trimming to the test. The second tool's reason is blanks
  // alone, trims to nothing and so gets the generic text.
  auto hidden = std::make_shared<HiddenTool>("jobs", "  \n" + reason + "\n\t ");
  rig.tools->Add(hidden);
  rig.tools->Add(std::make_shared<HiddenTool>("plain", " \n "));
  auto agent = rig.Make();
  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "jobs"), Call("2", "plain")});
  ASSERT_EQ(res.outcomes.size(), 2u);
  // The tool's own reason stands as it is, without the "blocked: " prefix that the generic text
  // has.
  EXPECT_EQ(res.outcomes[0].output, reason);
  EXPECT_EQ(res.texts[0], reason);
  EXPECT_EQ(res.outcomes[0].errMsg, reason);
  EXPECT_TRUE(res.outcomes[0].blocked);
  EXPECT_EQ(res.outcomes[1].output, "blocked: tool \"plain\" is unavailable in the current workflow context");
  EXPECT_EQ(hidden->runs.load(), 0);
}

TEST(PipelineGateTest, PermissionGateAndMCPAuthorisation) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<EditTool>(rig.work()));
  // The flags are authorised, destructive and read-only. They are mixed so that a different rule
  // decides for each tool: pass, ask the gate, deny list, server not authorised.
  rig.tools->Add(std::make_shared<MCPTool>("mcp__srv__read", true, false, true));
  rig.tools->Add(std::make_shared<MCPTool>("mcp__srv__drop", true, true, false));
  rig.tools->Add(std::make_shared<MCPTool>("mcp__srv__deny", true, false, false));
  rig.tools->Add(std::make_shared<MCPTool>("mcp__other__x", false, false, true));
  auto gate = std::make_shared<FakeGate>();
  gate->denied = {"mcp__srv__deny"};
  auto agent = rig.Make({.Gate = gate});
  auto one = [&](provider::ToolCall c) {
    return agent->ToolExec().executeBatch(Background(), {std::move(c)}).outcomes[0];
  };

  // With an error in the verdict the output shows both reason and error, while errMsg keeps just
  // the error. The next verdict has no error, and errMsg falls back to a fixed policy text.
  gate->verdict = {.Allowed = false, .Reason = "needs approval", .Err = Error::New("approver gone")};
  auto errored = one(Call("1", "edit"));
  EXPECT_EQ(errored.output, "blocked: needs approval (approver gone)");
  EXPECT_EQ(errored.errMsg, "blocked: approver gone");
  gate->verdict = {.Allowed = false, .Reason = "writes are denied here"};
  auto denied = one(Call("2", "edit"));
  EXPECT_EQ(denied.output, "blocked: writes are denied here");
  EXPECT_EQ(denied.errMsg, "blocked by permission policy");

  // The gate recorded the two edits above; clear them so that the empty list below speaks for
  // calls 3 and 4. The denying verdict stays in place, so call 3 passes because the gate is not
  // asked.
  gate->checked.clear();
  EXPECT_EQ(one(Call("3", "mcp__srv__read")).output, "mcp ok");
  EXPECT_TRUE(one(Call("4", "mcp__srv__deny")).output.starts_with("blocked: denied by permission policy — "));
  EXPECT_TRUE(gate->checked.empty()) << "authorised tools pass and the deny list is read without asking";
  // A destructive tool of an authorised server still asks.
  EXPECT_EQ(one(Call("5", "mcp__srv__drop")).output, "blocked: writes are denied here");
  EXPECT_EQ(gate->checked, (std::vector<std::string>{"mcp__srv__drop"}));
  EXPECT_EQ(one(Call("6", "mcp__other__x")).errMsg, "blocked: MCP server identity is not authorized");

  agent->SetPlanMode(true);
  // The gate now allows what it is asked about, so the refusal of call 8 comes from Plan mode.
  gate->verdict = {.Allowed = true};
  EXPECT_EQ(one(Call("7", "mcp__srv__read")).output, "mcp ok");
  auto planned = one(Call("8", "mcp__srv__drop"));
  EXPECT_TRUE(
      planned.output.starts_with("blocked: MCP writer/destructive target \"mcp__srv__drop\" is unavailable during "
                                 "Plan mode"))
      << planned.output;
}

TEST(PipelineRunTest, ReceiptsHooksAndSilentExits) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<BashTool>(rig.work()));
  rig.tools->Add(std::make_shared<FixedTool>("strict", "could not decode", true));
  auto guard = std::make_shared<FakeRecoveryGate>();
  guard->notice = "Two failures in a row: read the error before editing again.";
  auto agent = rig.Make();
  agent->Services().SetRecoveryGate(guard);

  // Three failures of different kinds: a file test that finds nothing, a check that fails, and
  // arguments cut off in the middle. Call 1 fails without holding back call 2, whose own bash
  // error shows up in the second observation.
  auto res = agent->ToolExec().executeBatch(
      Background(), {Call("1", "bash", R"({"command":"test -e nothing-here"})"),
                     Call("2", "bash", R"({"command":"go test ./..."})"), Call("3", "strict", R"({"a":)")});
  // The test shell puts its (empty) output into the error text.
  EXPECT_TRUE(res.texts[0].starts_with("error: bash: exit status 1\n")) << res.texts[0];
  EXPECT_TRUE(res.texts[0].ends_with(
      "\nThe command printed nothing and the host proved it changed nothing, so this status is what it found: for a "
      "search or a file test, that means no match."));
  // The malformed arguments are explained, with the tool's schema.
  EXPECT_TRUE(res.texts[2].starts_with("error: could not decode\n\nThe arguments end mid-value:")) << res.texts[2];
  EXPECT_TRUE(res.texts[2].ends_with("\n{\"type\":\"object\"}"));

  ASSERT_EQ(guard->observations.size(), 3u);
  const auto& test = guard->observations[1];
  EXPECT_TRUE(test.Verification);
  EXPECT_FALSE(test.Success);
  EXPECT_TRUE(test.ErrSummary.starts_with("bash: exit status"));
  EXPECT_EQ(test.TaskScopeID, "turn:0");
  // A file test that exits with 1 and prints nothing is marked as an empty search.
  EXPECT_TRUE(guard->observations[0].EmptySearch);

  auto receipts = agent->Ledger()->Receipts();
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_FALSE(receipts[0].Success);
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

TEST(PipelineRunTest, PreparationTakesAndReleasesTheBarrierAndHooksSeeTheCall) {
  PipelineRig rig;
  auto edit = std::make_shared<PreviewEditTool>(rig.work());
  rig.tools->Add(edit);
  rig.tools->Add(std::make_shared<BashTool>(rig.work()));
  auto hooks = std::make_shared<FakeHooks>();
  auto observer = std::make_shared<FakeObserver>();
  auto agent = rig.Make({.Hooks = hooks});
  agent->Services().SetMutationObserver(observer);

  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "edit_file", R"({"path":"a.txt","text":"one"})"),
                                                           Call("2", "edit_file", R"({"path":"a.txt","text":"two"})"),
                                                           Call("3", "bash", R"({"command":"echo x > b.txt"})")});
  EXPECT_EQ(res.texts[0], "edited");
  // The bash call leaves no before or after entry. It shows up among the gaps below, with
  // bash_side_effect besides the hook_write that the edits get too.
  EXPECT_EQ(observer->log, (std::vector<std::string>{"before:edit_file:a.txt", "after:edit_file:a.txt",
                                                     "before:edit_file:a.txt", "after:edit_file:a.txt"}));
  EXPECT_EQ(observer->store_->gaps, (std::vector<std::string>{"hook_write:edit_file", "hook_write:edit_file",
                                                              "bash_side_effect:bash", "hook_write:bash"}));
  EXPECT_EQ(hooks->log, (std::vector<std::string>{"pre:edit_file", "post:edit_file", "pre:edit_file", "post:edit_file",
                                                  "pre:bash", "post:bash"}));
  // The second edit came after a change: its preview was refreshed and sent again.
  int refreshed = 0;
  // The condition is a bool added as 0 or 1. Call 1 had no change before it, so one dispatch
  // counts.
  for (const auto& e : rig.sink->Events()) refreshed += e.Kind == event::Kind::kToolDispatch && e.Tool.Refreshed;
  EXPECT_EQ(refreshed, 1);

  // A hook that blocks without a reason; the barrier it passed is left again.
  hooks->block = true;
  auto blocked = agent->ToolExec().executeBatch(Background(), {Call("4", "edit_file", R"({"path":"c.txt"})")});
  EXPECT_EQ(blocked.texts[0], "blocked: blocked by a PreToolUse hook");
  EXPECT_EQ(blocked.outcomes[0].errMsg, "blocked by PreToolUse hook");
  EXPECT_FALSE(std::filesystem::exists(rig.work() / "c.txt"));
  // No writer is left inside, and the finished section moved the generation.
  EXPECT_TRUE(observer->store_->barrier.TryEnterExclusive());
  // The check above took the exclusive section. It has to be left before the generation is read,
  // as finishing a section is what moves it.
  observer->store_->barrier.ExitExclusive();
  // Calls 1 to 3, the blocked call 4 and the exclusive section make 5: a call blocked by a hook
  // enters and leaves like one that ran.
  EXPECT_EQ(observer->store_->barrier.Generation(), 5u);  // four writer sections and this one
}

TEST(PipelineRunTest, DeliveryFirstNeedsCriteriaThenAnActiveTodo) {
  PipelineRig rig;
  rig.tools->Add(std::make_shared<EditTool>(rig.work()));
  rig.tools->Add(std::make_shared<FixedTool>("todo_write", "todos saved", false, false));
  auto agent = rig.Make({.VedidaduProfile = true});
  auto first = agent->ToolExec().executeBatch(Background(), {Call("1", "edit", R"({"path":"a.txt"})")});
  EXPECT_EQ(first.outcomes[0].errMsg, "blocked: delivery acceptance criteria required");
  const std::string todos = R"({"todos":[{"content":"Fix it","status":"in_progress","activeForm":"Fixing it"}]})";
  auto plan = agent->ToolExec().executeBatch(
      Background(), {Call("2", "todo_write", todos), Call("3", "edit", R"({"path":"a.txt"})")});
  EXPECT_EQ(plan.texts[0], "todos saved");
  EXPECT_EQ(plan.texts[1], "edited");
  ASSERT_EQ(agent->CanonicalTodoState().size(), 1u);

  // Repeating the same list is an echo: no dispatch and no card.
  size_t before = rig.sink->Events().size();
  auto echo = agent->ToolExec().executeBatch(Background(), {Call("4", "todo_write", todos)});
  EXPECT_TRUE(echo.outcomes[0].todoEcho);
  EXPECT_EQ(rig.sink->Events().size(), before);
}

TEST(PipelineBatchTest, ParallelResultsKeepCallOrderWhateverFinishesFirst) {
  PipelineRig rig;
  for (int i = 0; i < 4; ++i) {
    rig.tools->Add(std::make_shared<ReadTool>("r" + std::to_string(i), rig.rv, "out" + std::to_string(i)));
  }
  auto agent = rig.Make();
  // Run side by side these finish in reverse, r3 first and r0 about 60 ms later, so texts kept in
  // finishing order would begin with out3. No call uses meet, so the test checks order and not
  // overlap.
  auto res = agent->ToolExec().executeBatch(
      Background(), {Call("a", "r0", R"({"sleep_ms":60})"), Call("b", "r1", R"({"sleep_ms":40})"),
                     Call("c", "r2", R"({"sleep_ms":20})"), Call("d", "r3")});
  EXPECT_EQ(res.texts, (std::vector<std::string>{"out0", "out1", "out2", "out3"}));
  auto cards = rig.Cards();
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].ID, "a");
  EXPECT_EQ(cards[3].ID, "d");
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

TEST(PipelineRunTest, AResolvedCallRunsItsTargetAndLeavesTwoReceipts) {
  PipelineRig rig;
  // The target is not put in the registry; the calls below reach it through the proxy.
  auto target = std::make_shared<ArgsTool>("write_note", "", false, false);
  auto proxy = std::make_shared<ProxyTool>(target, "");
  rig.tools->Add(proxy);
  auto agent = rig.Make();
  // One call for each way ResolveCall can end: a target to run, a result that is already complete,
  // and a failure.
  auto res = agent->ToolExec().executeBatch(Background(), {Call("1", "use_capability", R"({"action":"call"})"),
                                                           Call("2", "use_capability", R"({"action":"done"})"),
                                                           Call("3", "use_capability", R"({"action":"nope"})")});
  EXPECT_EQ(res.texts[0], "ran with {}") << "a target without arguments runs with an empty object";
  EXPECT_EQ(proxy->commits, 1);
  EXPECT_TRUE(res.outcomes[0].resolved);
  EXPECT_EQ(res.outcomes[0].resolvedName, "write_note");
  EXPECT_FALSE(res.outcomes[0].resolvedReadOnly);
  EXPECT_EQ(res.texts[1], "completed by the host");
  EXPECT_TRUE(res.outcomes[1].errMsg.empty());
  // The text keeps both lines of the error, while errMsg stops at the line break.
  EXPECT_EQ(res.texts[2], "error: no such capability\nsecond line");
  EXPECT_EQ(res.outcomes[2].errMsg, "no such capability");

  // The called tool and the target each leave a receipt; the host-completed call one.
  auto receipts = agent->Ledger()->Receipts();
  // Two from call 1, one from call 2 and none from call 3, whose resolution failed.
  ASSERT_EQ(receipts.size(), 3u);
  EXPECT_EQ(receipts[0].ToolName, "use_capability");
  EXPECT_EQ(receipts[1].ToolName, "write_note");
  EXPECT_EQ(receipts[2].ToolName, "use_capability");

  // The resolution reaches the transcript's call and a refreshed dispatch with the proxy notice.
  bool notice = false, resolved = false;
  // A flag stays set once a matching event has been seen, so the order and number of the other
  // events do not matter.
  for (const auto& e : rig.sink->Events()) {
    notice = notice || (e.Kind == event::Kind::kNotice && e.Text == "capability proxy: use_capability → write_note");
    resolved = resolved || (e.Kind == event::Kind::kToolDispatch && e.Tool.ResolvedName == "write_note");
  }
  EXPECT_TRUE(notice);
  EXPECT_TRUE(resolved);
}

}  // namespace
}  // namespace qm::agent
