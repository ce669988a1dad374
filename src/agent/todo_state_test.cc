#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/turn_rig_test.h"
#include "evidence/serial_todo.h"
#include "tool_builtin/plan_tools.h"

namespace qm::agent {
namespace {

using event::Kind;
using evidence::TodoItem;
using testing::ScriptedTurn;

std::string TodosArgs(const std::vector<TodoItem>& items) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : items) list.push_back(evidence::ToJSON(t));
  return nlohmann::ordered_json{{"todos", list}}.dump();
}

// Keeps the order of emission, so a full card is a dispatch at index 0 and its result at index 1.
// The pointers lead into the vector passed in, which must outlive them.
std::vector<const event::Event*> CardsOf(const std::vector<event::Event>& events, std::string_view id) {
  std::vector<const event::Event*> out;
  for (const auto& e : events) {
    // Streaming progress (partial dispatches) is not a card.
    if ((e.Kind == Kind::kToolDispatch || e.Kind == Kind::kToolResult) && e.Tool.ID == id && !e.Tool.Partial) {
      out.push_back(&e);
    }
  }
  return out;
}

const std::vector<TodoItem> kPlan = {
    {"Build the parser", "pending", "", 0, "p1"},
    {"Write the lexer", "in_progress", "Writing the lexer", 1, "p1a"},
    {"Write the grammar", "pending", "", 1, "p1b"},
};

// dir_ is declared first and so destroyed last, after the rig whose bash tool works in that
// directory.
class TodoTurnTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  AgentRig rig_;
  ScopedBackoff backoff_;

  void SetUp() override {
    rig_.tools->Add(std::make_shared<tool::builtin::TodoWriteTool>());
    rig_.tools->Add(std::make_shared<tool::builtin::CompleteStepTool>());
    rig_.tools->Add(std::make_shared<BashTool>(dir_.Path()));
  }
};

// Walks through one run: the model writes a list, does the work, signs off p1a, and then sends the
// list back just as the host already advanced it.
TEST_F(TodoTurnTest, SignOffAdvancesTheListAndAnEchoShowsNoCard) {
  // Signing off the second item completes it and makes the third current; the first stays pending,
  // since work under it is still open.
  std::vector<TodoItem> advanced = kPlan;
  advanced[1].Status = "completed";
  advanced[2].Status = "in_progress";
  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("call_1", "todo_write", {TodosArgs(kPlan)})
                          .ToolUse("call_2", "bash", {R"({"command":"echo lexer > lexer.txt && cat lexer.txt"})"})
                          .StopReason("tool_use"));
  // The evidence names "cat lexer.txt", the second half of the earlier compound command, and the
  // sign-off is expected to count it as verified by the host.
  rig_.server.Enqueue(
      ScriptedTurn()
          .ToolUse("call_3", "complete_step",
                   {R"({"step_id":"p1a","result":"the lexer exists","evidence":[{"kind":"verification",)"
                    R"("summary":"printed","command":"cat lexer.txt"}]})"})
          .StopReason("tool_use"));
  // Repeats the list the host holds after the sign-off, status for status, which makes this call
  // the echo.
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_4", "todo_write", {TodosArgs(advanced)}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("The lexer is done."));
  auto agent = rig_.Make(rig_.Anthropic());
  Error err = agent->Run(Background(), "build the parser");
  // The list still has work, so the answer is held back; the cards are what this test is about.
  EXPECT_EQ(err.Message(),
            "final-answer readiness failed 1 times: latest successful todo_write still has incomplete items: Build "
            "the parser: pending, Write the grammar: in_progress");

  // Results are looked up by call ID, so the checks do not depend on their order. A missing result
  // yields an empty string and fails its comparison.
  auto msgs = rig_.session->Snapshot();
  std::map<std::string, std::string> results;
  for (const auto& m : msgs) {
    if (m.Role == "tool") results[m.ToolCallID] = m.Content;
  }
  EXPECT_EQ(results["call_1"], "Todos updated: 3 total — 0 completed, 1 in progress, 2 pending.");
  EXPECT_EQ(results["call_3"],
            "Step \"p1a\" signed off with 1 evidence item(s) [verification]. Host evidence: host-verified 1, "
            "manual/unverified 0. Todo step: todo-matched 2 (\"Write the lexer\"). The host advanced the task list; "
            "continue with the next step.");
  EXPECT_EQ(results["call_4"],
            "Task list unchanged: 3 total — 1 completed, 1 in progress, 1 pending. The host already holds this list.");
  EXPECT_EQ(agent->CanonicalTodoState(), advanced);

  auto events = rig_.sink->Events();
  // The sign-off's host card carries the advanced list.
  auto host = CardsOf(events, "host-advance-1-2");
  // The checks below index into the card, so a wrong count has to end the test here. The ID reads
  // as first advance, item 2.
  ASSERT_EQ(host.size(), 2u);
  EXPECT_EQ(host[0]->Kind, Kind::kToolDispatch);
  EXPECT_EQ(host[1]->Kind, Kind::kToolResult);
  EXPECT_EQ(host[1]->Tool.Name, "todo_write");
  EXPECT_EQ(host[1]->Tool.Output, "task list advanced by complete_step");
  EXPECT_TRUE(host[1]->Tool.ReadOnly);
  auto carried = evidence::TodoItemsFromJSON(nlohmann::json::parse(host[1]->Tool.Args)["todos"].dump());
  ASSERT_TRUE(carried);
  EXPECT_EQ(*carried, advanced);
  // The model's first list shows once (its dispatch held back until it ran); the echo not at all.
  auto first = CardsOf(events, "call_1");
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->Kind, Kind::kToolDispatch);
  EXPECT_EQ(first[1]->Kind, Kind::kToolResult);
  // The echo is still answered in the transcript, as checked above, but nothing is shown for it.
  EXPECT_TRUE(CardsOf(events, "call_4").empty());
  // The sign-off keeps its own card beside the one the host adds.
  EXPECT_EQ(CardsOf(events, "call_3").size(), 2u);

  // The transcript rebuilds the same list.
  auto again = New(nullptr, rig_.tools, rig_.session, nullptr, {});
  // The last successful list in the transcript is the echo in call_4, and no sign-off follows it,
  // so the rebuild ends at the advanced list without advancing anything twice.
  EXPECT_EQ(again->CanonicalTodoState(), advanced);
  auto other = New(nullptr, rig_.tools, std::make_shared<Session>(), nullptr, {});
  EXPECT_TRUE(other->CanonicalTodoState().empty());
  // Attaching a session to an existing agent rebuilds the list too, where the empty session before
  // had left none.
  other->SetSession(rig_.session);
  EXPECT_EQ(other->CanonicalTodoState(), advanced);
}

// Counterpart of the echo: statuses and texts are equal and just the active form differs, which is
// enough for the second list to get a card.
TEST_F(TodoTurnTest, AChangedActiveFormShowsItsCard) {
  std::vector<TodoItem> first = {{"Write the lexer", "in_progress"}, {"Write the grammar", "pending"}};
  std::vector<TodoItem> reworded = first;
  reworded[0].ActiveForm = "Writing the lexer";
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_1", "todo_write", {TodosArgs(first)}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_2", "todo_write", {TodosArgs(reworded)}).StopReason("tool_use"));
  // An empty list would drop the item in progress, so this call is expected to be refused.
  rig_.server.Enqueue(ScriptedTurn().ToolUse("call_3", "todo_write", {R"({"todos":[]})"}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("ok"));
  auto agent = rig_.Make(rig_.Anthropic());
  // An Error tests true when it is set, so this asserts that the run ended without one.
  ASSERT_FALSE(agent->Run(Background(), "plan"));
  auto events = rig_.sink->Events();
  EXPECT_EQ(CardsOf(events, "call_2").size(), 2u);
  // A refused call leaves the list and still shows its result.
  auto refused = CardsOf(events, "call_3");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_TRUE(refused[1]->Tool.Output.starts_with("error: current todo 1 \"Write the lexer\" cannot be removed"))
      << refused[1]->Tool.Output;
  // The refused call came last, yet the list is still the one from call_2.
  EXPECT_EQ(agent->CanonicalTodoState(), reworded);
}

// ---- The state without a turn ----

provider::Message Calls(std::vector<std::pair<std::string, std::pair<std::string, std::string>>> calls) {
  // Each entry is a call ID paired with the tool's name and arguments. The order is kept, which
  // the case with a sign-off ahead of its list relies on.
  provider::Message m;
  m.Role = "assistant";
  for (auto& [id, call] : calls) {
    provider::ToolCall c;
    c.ID = id;
    c.Name = call.first;
    c.Arguments = call.second;
    m.ToolCalls.push_back(c);
  }
  return m;
}

// The role and the call ID are what ties a result to its call in successfulToolCallIDs.
provider::Message ResultMsg(std::string id, std::string content) {
  provider::Message m;
  m.Role = "tool";
  m.ToolCallID = std::move(id);
  m.Content = std::move(content);
  return m;
}

// Names its step by position, counted from 1, so it signs off "A" in the lists below.
const std::string kSignOffFirst = R"({"step_index":1,"result":"r","evidence":[{"kind":"manual","summary":"s"}]})";

TEST(TodoStateTest, RebuildFromTranscripts) {
  const std::vector<TodoItem> two = {{"A", "in_progress"}, {"B", "pending"}};
  struct Case {
    std::string name;
    std::vector<provider::Message> messages;
    std::vector<TodoItem> want;
  };
  std::vector<TodoItem> a_done = {{"A", "completed"}, {"B", "in_progress"}};
  // The second and third cases differ in whether the sign-off shares the list's message: in an
  // earlier message it is ignored, in the same one it completes A and makes B current. The last
  // result begins with two spaces, so it counts as failed only because the text is trimmed first.
  const std::vector<Case> cases = {
      {"refused lists only",
       {Calls({{"t1", {"todo_write", TodosArgs(two)}}}), ResultMsg("t1", "error: todo 1: invalid status")},
       {}},
      {"a sign-off before the last list does not advance it",
       {Calls({{"c0", {"complete_step", kSignOffFirst}}}), ResultMsg("c0", "Step signed off"),
        Calls({{"t1", {"todo_write", TodosArgs(two)}}}), ResultMsg("t1", "Todos updated")},
       two},
      {"a sign-off in the same message does, whichever came first",
       {Calls({{"c0", {"complete_step", kSignOffFirst}}, {"t1", {"todo_write", TodosArgs(two)}}}),
        ResultMsg("c0", "Step signed off"), ResultMsg("t1", "Todos updated")},
       a_done},
      {"a refused sign-off changes nothing",
       {Calls({{"t1", {"todo_write", TodosArgs(two)}}}), ResultMsg("t1", "Todos updated"),
        Calls({{"c1", {"complete_step", kSignOffFirst}}}), ResultMsg("c1", "  [error] no")},
       two},
  };
  for (const auto& c : cases) {
    auto session = std::make_shared<Session>();
    // The messages go in before the agent is made, because New rebuilds the list from the session
    // it is given.
    for (const auto& m : c.messages) session->Add(m);
    auto agent = New(nullptr, nullptr, session, nullptr, {});
    EXPECT_EQ(agent->CanonicalTodoState(), c.want) << c.name;
  }
}

// Follows one list through its whole life without a model: seeded, advanced to its end, then
// replaced by nothing.
TEST(TodoStateTest, SeedReplaceAndAdvance) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto agent = New(nullptr, nullptr, std::make_shared<Session>(), sink, {});
  agent->SeedTodoState({});
  EXPECT_TRUE(agent->CanonicalTodoState().empty());
  // Stored normalised: the first unfinished item becomes current.
  agent->SeedTodoState({{"A", "pending"}, {"B", "pending"}});
  EXPECT_EQ(agent->CanonicalTodoState(), (std::vector<TodoItem>{{"A", "in_progress"}, {"B", "pending"}}));
  EXPECT_TRUE(agent->hasActiveCanonicalTodo());
  // A second, empty seed must leave the two items alone.
  agent->SeedTodoState({});
  EXPECT_EQ(agent->CanonicalTodoState().size(), 2u);

  // Matched by its text: A is completed and B becomes current. The next call matches nothing, and
  // "2" further down picks B by its position.
  agent->advanceCanonicalTodo("A");
  agent->advanceCanonicalTodo("nothing like it");
  agent->advanceCanonicalTodo("1");  // completed already: no advance
  agent->advanceCanonicalTodo("2");
  EXPECT_EQ(agent->CanonicalTodoState(), (std::vector<TodoItem>{{"A", "completed"}, {"B", "completed"}}));
  EXPECT_FALSE(agent->hasActiveCanonicalTodo());
  EXPECT_FALSE(agent->hasIncompleteCanonicalCriteria());
  std::vector<std::string> ids;
  for (const auto& e : sink->Events()) {
    if (e.Kind == Kind::kToolResult) ids.push_back(e.Tool.ID);
  }
  // Four calls make two cards. The sequence number rises with real advances, so the call without a
  // match and the one on a finished item leave no gap.
  EXPECT_EQ(ids, (std::vector<std::string>{"host-advance-1-1", "host-advance-2-2"}));
  // Each advance was recorded as the host's own list.
  auto [latest, found] = agent->Ledger()->LatestTodos();
  ASSERT_TRUE(found);
  EXPECT_EQ(latest, agent->CanonicalTodoState());

  // Replacing, unlike seeding, accepts an empty list and records it, so the ledger reports a
  // latest list that has no items.
  agent->ReplaceTodoState({});
  EXPECT_TRUE(agent->CanonicalTodoState().empty());
  auto [emptied, recorded] = agent->Ledger()->LatestTodos();
  EXPECT_TRUE(recorded);
  EXPECT_TRUE(emptied.empty());
  // With the list gone the flag is false, which sets this apart from a list whose items are
  // completed.
  auto [open, any] = agent->incompleteCanonicalTodos();
  EXPECT_FALSE(any);
}

// Covers leading space, both spellings of the prefix and the bracketed form. "errors: none" shows
// that the colon must follow directly, "ERROR: x" that case matters.
TEST(TodoStateTest, FailedResults) {
  for (std::string_view s : {"error: x", " blocked: y", "Error: z", "[error] w"}) EXPECT_TRUE(toolResultFailed(s)) << s;
  for (std::string_view s : {"ok", "errors: none", "ERROR: x"}) EXPECT_FALSE(toolResultFailed(s)) << s;
}

// ---- The workspace lease around writes ----

TEST_F(TodoTurnTest, AMutatingCallWaitsForTheLease) {
  auto leases = dir_.Path() / "leases";
  // Both leases name the same workspace and lease directory, so they compete as two sessions
  // would. The agent is given mine; theirs is driven by hand.
  auto mine = workspacelease::New(dir_.Path().string(), leases.string(), nullptr);
  auto theirs = workspacelease::New(dir_.Path().string(), leases.string(), nullptr);
  ASSERT_TRUE(mine && theirs);
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"echo hi > out.txt"})"}).StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("done"));
  auto agent = rig_.Make(rig_.Anthropic(), {.WorkspaceLease = *mine});

  // Free: the run takes the lease for its write and gives it back at its end.
  ASSERT_FALSE(agent->Run(Background(), "write"));
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() / "out.txt"));
  // Compared after the run has ended, so a lease kept beyond the run would show up here.
  EXPECT_EQ((*mine)->State(), (workspacelease::State{false, false}));

  // Held by another session of this workspace: the write is refused when the turn's time runs out.
  std::filesystem::remove(dir_.Path() / "out.txt");
  (*theirs)->BeginRun();
  // Takes the write lease without an error and holds it until EndRun at the bottom, past the
  // checks.
  ASSERT_FALSE((*theirs)->AcquireWrite(Background()));
  rig_.server.Enqueue(
      ScriptedTurn().ToolUse("call_2", "bash", {R"({"command":"echo hi > out.txt"})"}).StopReason("tool_use"));
  // The other lease is not released while the agent runs, so this timeout is what ends the wait.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(1500));
  Error err = agent->Run(ctx, "write again");
  EXPECT_TRUE(err);
  // The file from the first run was removed above, so finding it here would mean that the refused
  // command ran after all.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() / "out.txt"));
  std::string result;
  for (const auto& m : rig_.session->Snapshot()) {
    if (m.ToolCallID == "call_2") result = m.Content;
  }
  // The refusal reaches the transcript as the call's result, and its "blocked:" prefix is one that
  // toolResultFailed recognises.
  EXPECT_EQ(result, "blocked: the workspace did not become available for writing: context deadline exceeded");
  (*theirs)->EndRun();
}

}  // namespace
}  // namespace qm::agent
