// The assembled runtime's sub-agents: their tool events hang under the call
// that started them, their answers carry what the host saw them do, writers
// take turns, and the delegation depth is bounded at every level.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "checkpoint/store.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "jobs/jobs.h"
#include "store/paths.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

// Runs a real runtime against a scripted model server. Parent and sub-agents take their turns from
// the same queue, so each test must enqueue them in the exact order in which the agents will ask.
class SubagentsBuildTest : public testfixture::BuildFixture {
 protected:
  SubagentsBuildTest() : BuildFixture({.git = true}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    // This skill is not marked read-only, so running it needs a write claim; the next one is
    // read-only. The depth test relies on that difference.
    WriteFile(ws_ / ".quillmot" / "skills" / "explain.md",
              "---\ndescription: Explains code\nrunAs: subagent\n---\nExplain.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "look.md",
              "---\ndescription: Looks around\nrunAs: subagent\nread-only: true\n---\nLook.\n");
    writeScriptedConfig();
  }
  Options options() {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    // The scripted turns end after their write; no readiness continuation asks for a check.
    o.Ablation = ablation::Set({{std::string(ablation::kEvidence), true}});
    return o;
  }
  // One turn that makes a single tool call. The args are raw JSON text, and the id becomes the
  // event ID, or its last part when a sub-agent makes the call.
  static ScriptedTurn tool(std::string id, std::string name, std::string args) {
    return ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use");
  }
  static ScriptedTurn text(std::string t) { return ScriptedTurn().Text(std::move(t)).Usage(10, 2); }
  // Matches the full ID, so a call made inside a sub-agent must be asked for by its path, such as
  // "c1/r1".
  std::vector<event::Event> toolEvents(event::Kind kind, std::string_view id) {
    std::vector<event::Event> out;
    for (const auto& e : sink_->Events())
      if (e.Kind == kind && e.Tool.ID == id) out.push_back(e);
    return out;
  }
  // Joins output and error so that a check works for successful and refused calls alike. The
  // placeholder keeps a missing result from looking like an empty one.
  std::string resultOf(std::string_view id) {
    auto r = toolEvents(event::Kind::kToolResult, id);
    return r.empty() ? "<no result>" : r.back().Tool.Output + r.back().Tool.Err;
  }
};

TEST_F(SubagentsBuildTest, AChildsToolCallsShowUnderItsTaskAndItsAnswerCarriesHostReceipts) {
  WriteFile(ws_ / "a.txt", "alpha\n");
  // The parent takes the first turn, the child the next three, and the parent the last one after
  // the task's result has come back.
  server_.Enqueue(tool("c1", "task", R"({"description":"copy","prompt":"read a.txt, then write out.txt"})"));
  server_.Enqueue(tool("r1", "read_file", R"({"path":"a.txt"})"));
  server_.Enqueue(tool("w1", "write_file", R"({"path":"out.txt","content":"alpha\n"})"));
  server_.Enqueue(text("The child copied a.txt."));
  server_.Enqueue(text("Done."));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  // Gives the session its path before any work starts; saved sub-agent runs are kept in a folder
  // beside it.
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "copy a.txt to out.txt with a sub-agent");
  EXPECT_EQ(ReadFile(ws_ / "out.txt"), "alpha\n");

  // The child's own IDs, r1 and w1, appear behind the ID of the task call that started it.
  for (const char* id : {"c1/r1", "c1/w1"}) {
    for (auto kind : {event::Kind::kToolDispatch, event::Kind::kToolResult}) {
      auto got = toolEvents(kind, id);
      // Must stop the test when empty, because the next line reads the first element.
      ASSERT_FALSE(got.empty()) << id;
      EXPECT_EQ(got[0].Tool.ParentID, "c1");
    }
  }
  // The child's answer may reach the parent only through the task's result, not as streamed text,
  // and its calls may not show up under their bare IDs.
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kText) {
      EXPECT_EQ(e.Text.find("The child copied"), std::string::npos);
    }
    if (e.Kind == event::Kind::kToolDispatch) {
      EXPECT_NE(e.Tool.ID, "r1");
    }
  }
  const std::string result = resultOf("c1");
  EXPECT_NE(result.find("Subagent reference: sa_"), std::string::npos) << result;
  EXPECT_NE(result.find("Final answer:\nThe child copied a.txt."), std::string::npos) << result;
  // Matching the end of the result also proves that the receipts come last and that the file which
  // was only read is not listed as changed.
  EXPECT_TRUE(result.ends_with(
      "Host receipts (recorded by the host as the sub-agent ran, not claimed by it):\n  changed: out.txt"))
      << result;
  built->Close();
}

// Two writers of one file run one after the other when ordered, and are
// refused before anything starts when they are not.
TEST_F(SubagentsBuildTest, TwoWritingFleetItemsRunInOrderAndUnorderedOnesAreRefused) {
  WriteFile(ws_ / "out.txt", "alpha\nbeta\n");
  // Neither item names an order or its write paths, so the call is refused. No child turns are
  // queued for it: the next turn goes straight back to the parent.
  server_.Enqueue(tool("p0", "fleet",
                       R"({"tasks":[{"description":"a","prompt":"edit out.txt"},{"description":"b","prompt":"edit out.txt"}]})"));
  // Here the second item waits for the first through depends_on, which settles the conflict.
  server_.Enqueue(tool("p1", "fleet",
                       R"({"tasks":[{"id":"a","prompt":"edit out.txt"},{"depends_on":["a"],"prompt":"edit out.txt"}]})"));
  server_.Enqueue(tool("e1", "edit_file", R"({"path":"out.txt","old_string":"alpha","new_string":"ALPHA"})"));
  server_.Enqueue(text("first edit done"));
  server_.Enqueue(tool("e2", "edit_file", R"({"path":"out.txt","old_string":"beta","new_string":"BETA"})"));
  server_.Enqueue(text("second edit done"));
  server_.Enqueue(text("Both done."));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "edit out.txt twice");
  EXPECT_NE(resultOf("p0").find("fleet preflight: task 1 and task 2 can run at the same time and their write claims "
                                "conflict; add a depends_on between them or give them disjoint write_paths"),
            std::string::npos)
      << resultOf("p0");
  EXPECT_EQ(ReadFile(ws_ / "out.txt"), "ALPHA\nBETA\n") << resultOf("p1");
  EXPECT_TRUE(resultOf("p1").starts_with("Completed fleet of 2 tasks:\n")) << resultOf("p1");
  // The second writer started only after the first had finished.
  size_t firstResult = 0, secondDispatch = 0;
  // The file's content alone cannot prove the order, since the server hands out e1 and then e2
  // whichever child asks first. The positions of the events do.
  const auto events = sink_->Events();
  for (size_t i = 0; i < events.size(); ++i) {
    // Items are numbered from 1 in event IDs, whatever id the call gave them: the item called "a"
    // shows up as fleet-1.
    if (events[i].Kind == event::Kind::kToolResult && events[i].Tool.ID == "p1/fleet-1") firstResult = i;
    // The item's path occurs twice in the ID of a call made inside it. Only the first match is
    // kept.
    if (events[i].Kind == event::Kind::kToolDispatch && events[i].Tool.ID == "p1/fleet-2/p1/fleet-2/e2" &&
        !secondDispatch)
      secondDispatch = i;
  }
  // Zero means "not found" for both positions. This check rules it out for the first, and a
  // missing second dispatch fails the comparison below.
  ASSERT_GT(firstResult, 0u);
  EXPECT_GT(secondDispatch, firstResult);
  built->Close();
}

TEST_F(SubagentsBuildTest, DelegationDepthIsBoundedAtEveryLevel) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();

  // A task asked for from depth 2 (the deepest sub-agent) is refused.
  auto task = built->Registry->Get("task");
  ASSERT_TRUE(task);
  // Calls the tool directly, so no scripted turn is used. A caller at depth 2 would get a child at
  // depth 3, above the maximum of 2.
  auto deep = task->Execute(agent::WithSubagentDepth(Background(), 2), R"({"prompt":"go deeper"})");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().Message(), "subagent delegation depth limit reached (max_subagent_depth=2)");

  // task -> read_only_skill: the skill child at depth 2 cannot delegate; the
  // writing child's own writing skill fails fast on the claim it holds.
  server_.Enqueue(tool("c1", "task", R"({"description":"dig","prompt":"look around"})"));
  // The task child makes this call and the skill child takes the turn after it; then the task
  // child goes on with s2.
  server_.Enqueue(tool("s1", "read_only_skill", R"({"name":"look","arguments":"list files"})"));
  server_.Enqueue(text("nothing here"));  // the skill child
  // This skill is refused before it asks the model for anything, so the next turn belongs to the
  // task child again.
  server_.Enqueue(tool("s2", "run_skill", R"({"name":"explain","arguments":"explain it"})"));
  server_.Enqueue(text("The skill says nothing here."));  // the task child
  server_.Enqueue(text("Done."));
  submit(*built, "dig with a sub-agent");
  // Request 0 is the parent's, 1 the task child's first and 2 the skill child's. Their bodies show
  // which tools each agent was offered.
  const auto requests = server_.Requests();
  ASSERT_GE(requests.size(), 3u);
  const std::string& taskChild = requests[1].body;
  const std::string& skillChild = requests[2].body;
  EXPECT_NE(taskChild.find("\"read_only_skill\""), std::string::npos);
  EXPECT_NE(taskChild.find("\"complete_subtask\""), std::string::npos);
  EXPECT_EQ(taskChild.find("\"parallel_tasks\""), std::string::npos);
  EXPECT_NE(skillChild.find("Look."), std::string::npos) << skillChild;
  // The quotes are part of the search, so "task" does not match inside "complete_subtask" or
  // "read_only_task".
  for (const char* n : {"\"task\"", "\"read_only_task\"", "\"read_only_skill\"", "\"run_skill\""})
    EXPECT_EQ(skillChild.find(n), std::string::npos) << n;
  EXPECT_NE(resultOf("c1/s1").find("nothing here"), std::string::npos) << resultOf("c1/s1");
  // Waiting for the claim could not end: its holder is the task child, which is itself waiting for
  // this skill to return.
  EXPECT_NE(resultOf("c1/s2").find("subagent concurrency limit reached (write path conflict with a claim already "
                                   "held); nested subagents fail fast"),
            std::string::npos)
      << resultOf("c1/s2");
  built->Close();
}

// A background start the jobs manager refuses leaves nothing held: the
// error reaches the model, the saved run is "failed", and no writer stays
// registered to block a rewind.
TEST_F(SubagentsBuildTest, ARefusedBackgroundStartHoldsNothing) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  const std::string parent = store::BranchID(built->Controller->SessionPath());
  ASSERT_FALSE(parent.empty());
  // A checkpoint store made just for this test, so its barrier shows only the writers registered
  // through the context below.
  auto checkpoints = checkpoint::New((dir() / "ckpt").string(), ws_.string());
  auto observer = std::make_shared<checkpoint::StoreObserver>(checkpoints);

  Context ctx = agent::WithParentSession(Background(), parent);
  // The slash makes the jobs manager refuse the name; it sits at index 3, after "bad". The parent
  // session set above is valid, so the start fails at the jobs step and not earlier.
  ctx = jobs::WithSession(jobs::WithManager(ctx, built->Jobs), "bad/session");
  ctx = checkpoint::WithMutationObserver(ctx, observer);
  auto started = built->Registry->Get("task")->Execute(
      ctx, R"({"description":"docs","prompt":"write docs","run_in_background":true,"write_paths":["docs"]})");
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with(
      "background task did not start: jobs: parentSession contains path separator '/' at index 3"))
      << started.error().Message();

  std::vector<fs::path> metas;
  for (const auto& e : fs::recursive_directory_iterator(dir() / "sessions"))
    if (e.path().filename().string().ends_with(".meta.json")) metas.push_back(e.path());
  // Exactly one run was saved: the record is written although the job never starts, and must then
  // say so.
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(metas[0])).value("status", ""), "failed");
  // Nothing registered as a writer: a rewind may take the workspace at once.
  ASSERT_TRUE(checkpoints->Barrier().TryEnterExclusive());
  // Gives the barrier back, so that the same check after the fleet can succeed.
  checkpoints->Barrier().ExitExclusive();

  // The same for a background fleet of writers: its one registration is given back.
  auto fleet = built->Registry->Get("fleet")->Execute(
      agent::withCallContext(ctx, "f1", sink_, nullptr, false),
      R"({"run_in_background":true,"tasks":[{"prompt":"write b","write_paths":["b"]},)"
      R"({"prompt":"write c","write_paths":["c"]}]})");
  ASSERT_FALSE(fleet);
  EXPECT_TRUE(fleet.error().Message().starts_with(
      "background fleet did not start: jobs: parentSession contains path separator '/' at index 3"))
      << fleet.error().Message();
  ASSERT_TRUE(checkpoints->Barrier().TryEnterExclusive());
  checkpoints->Barrier().ExitExclusive();
  // The graph has three nodes, the fleet itself and its two items. Each matching event overwrites
  // the flag, so the last state reported is the one that counts.
  bool failedOutcome = false;
  for (const auto& e : sink_->Events())
    if (e.Kind == event::Kind::kGraphDelta && e.Graph && e.Graph->Nodes.size() == 3 && e.Graph->Nodes[0].ID == "f1")
      failedOutcome = e.Graph->Nodes[0].State == "failed" && e.Graph->Nodes[1].State == "failed" &&
                      e.Graph->Nodes[2].State == "failed";
  EXPECT_TRUE(failedOutcome);
  built->Close();
}

// A saved run's meta that does not decode is skipped by the start-up
// cleanup, left where it is, and the runtime builds.
TEST_F(SubagentsBuildTest, AMetaThatDoesNotDecodeLeavesTheBuildGoing) {
  // Declared outside the block because the path comes from the first runtime but is used after
  // that one has closed.
  fs::path broken;
  {
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    broken = fs::path(built->Controller->SessionPath()).parent_path() / "subagents" /
             "sa_20260101_120000_000000000_aaaaaaaaaaaa.meta.json";
    built->Close();
  }
  // The JSON breaks off after a "running" status, under a name of the form used for saved runs. It
  // is written between the two builds, so the second one meets it at start-up.
  WriteFile(broken, "{\"status\":\"running\",", 0600);
  auto again = BuildRuntime(Background(), options());
  ASSERT_TRUE(again) << again.error().Message();
  // The same bytes must still be there: the file is neither rewritten as failed nor removed.
  EXPECT_EQ(ReadFile(broken), "{\"status\":\"running\",");
  again->Close();
}

}  // namespace
}  // namespace qm::boot
