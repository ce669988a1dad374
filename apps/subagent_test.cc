// Sub-agent runs through the real `quillmot serve`: a background writer
// bound to its write_paths, its progress on the event stream, its meta file
// from "running" to "completed", and what a crash leaves behind.
#include <deque>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/ranges.h>

#include "subagent_fixture_test.h"
#include "store/lease.h"

namespace {

using namespace qm::servetest;

// The parent's three turns start the task, wait for it and finish; the child's three are a refused
// write, an allowed write and the closing text. Both queues are filled before submit because the
// background child sends its requests independently of the parent's turn, and an empty queue would
// answer with a fallback text instead.
TEST_F(SubagentServeTest, ABackgroundWriterKeepsToItsPathsAndReportsItsProgress) {
  eventStream stream(port_);
  std::string metaWhileRunning;
  model_.parent(routedModel::tool(
      "c1", "task",
      R"({"description":"write docs","prompt":"write the docs","run_in_background":true,"write_paths":["docs"]})"));
  model_.parent(routedModel::tool("w1", "wait", R"({"timeout_seconds":60})"));
  model_.parent(routedModel::text("All done."));
  // The child's first answer is built while its run is still open, so reading the meta file here
  // catches the status before the end. This callback has to precede the other child turns, as the
  // queue is taken from the front.
  model_.child([&](const std::string&) {
    for (const auto& m : metas()) metaWhileRunning = readJSON(m).value("status", "");
    return ScriptedTurn().ToolUse("cw1", "write_file", {R"({"path":"src/a.go","content":"package a\n"})"}).StopReason("tool_use");
  });
  model_.child(routedModel::tool("cw2", "write_file", R"({"path":"docs/a.md","content":"# A\n"})"));
  model_.child(routedModel::text("Docs written."));
  submit("write the docs in the background", "All done.");

  const std::string started = toolResult("c1");
  EXPECT_TRUE(started.starts_with("Started background task \"task-")) << started;
  EXPECT_NE(started.find(" (write docs). It may wait in the session queue until a concurrency/write slot is free.\n"
                         "Subagent reference: sa_"),
            std::string::npos)
      << started;
  EXPECT_NE(toolResult("w1").find("Docs written."), std::string::npos) << toolResult("w1");

  EXPECT_EQ(metaWhileRunning, "running");
  const auto files = metas();
  // Asserted rather than expected, since files[0] is indexed right below.
  ASSERT_EQ(files.size(), 1u);
  const Json meta = readJSON(files[0]);
  EXPECT_EQ(meta.value("status", ""), "completed");
  EXPECT_EQ(meta.value("kind", ""), "task");
  EXPECT_EQ(meta.value("parentToolCallId", ""), "c1");
  // The fallback "?" matters: an empty string would be found at position 0 of any text, and a meta
  // file without a ref would pass.
  EXPECT_NE(started.find(meta.value("ref", "?")), std::string::npos);
  std::string transcript = files[0].string();
  // Swaps the suffix: "sa_1.meta.json" has 14 characters, the suffix 10, so the cut is at 4 and
  // gives "sa_1.jsonl". The subtraction cannot go below zero, because metas() returns only names
  // with that ending.
  transcript.replace(transcript.size() - std::string_view(".meta.json").size(), std::string::npos, ".jsonl");
  EXPECT_TRUE(fs::exists(transcript));

  // The write outside the claim was refused and left nothing behind.
  const auto refused = replayTool("c1/cw1");
  // Stays empty when the child's call has no result frame, so the search below fails. The whole
  // frame is dumped, which keeps the check independent of the field that carries the message.
  std::string refusal;
  for (const auto& f : refused)
    if (f.value("kind", "") == "tool_result") refusal = f.dump();
  EXPECT_NE(refusal.find("is outside this subagent's declared write_paths"), std::string::npos) << refusal;
  EXPECT_FALSE(fs::exists(ws_ / "src" / "a.go"));
  EXPECT_TRUE(fs::exists(ws_ / "docs" / "a.md"));

  std::vector<std::string> statuses;
  int64_t duration = -1;
  // Progress arrives asynchronously, so the list is rebuilt from the collected frames on each
  // poll; without the clear, earlier statuses would be repeated. The duration ends up as that of
  // the last matching event, and stays -1 if that event has no durationMs, which the check for 0
  // or more then catches.
  ASSERT_TRUE(eventually([&] {
    statuses.clear();
    for (const auto& f : stream.frames()) {
      if (f.value("kind", "") != "tool_progress" || !f.contains("tool")) continue;
      const Json& t = f["tool"];
      if (t.value("name", "") != "quillmot.subagent.status" || t.value("id", "") != "c1") continue;
      statuses.push_back(t.value("output", ""));
      duration = t.value("durationMs", int64_t{-1});
    }
    return !statuses.empty() && statuses.back() == "completed";
  })) << fmt::format("{}", fmt::join(statuses, ","));
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "running"), statuses.end());
  EXPECT_GE(duration, 0);

  // The run's transcript is written under the parent's lease: no unleased-write warning names it.
  std::ifstream serveLog(tmp_.Path() / "serve.log");
  for (std::string line; std::getline(serveLog, line);) {
    // Other saves may log this warning; only a line whose path starts with sa_ fails the test.
    if (line.find("save without a held lease") == std::string::npos) continue;
    EXPECT_EQ(line.find(" path=sa_"), std::string::npos) << line;
  }
}

// The child turns are shared in order: the first answers r1, the next two belong to t2. The calls
// t1 and s1 must be refused without a child asking, or a child would use up a turn meant for t2.
TEST_F(SubagentServeTest, ReadOnlyTasksHaveNoReferenceAndBadRequestsAreRefused) {
  fs::create_directories(ws_ / ".quillmot" / "skills");
  std::ofstream(ws_ / ".quillmot" / "skills" / "look.md")
      << "---\ndescription: Looks around\nrunAs: subagent\nread-only: true\n---\nLook.\n";
  model_.parent(routedModel::tool("r1", "read_only_task", R"({"description":"peek","prompt":"peek at the tree"})"));
  // The task tool accepts write_paths by itself; it is the read-only profile "look" that makes
  // them invalid here.
  model_.parent(routedModel::tool("t1", "task", R"({"profile":"look","write_paths":["docs"],"prompt":"x"})"));
  model_.parent(routedModel::tool("s1", "read_subagent_result", R"({"ref":"SA_1"})"));
  model_.parent(routedModel::tool("t2", "task", R"({"description":"nest","prompt":"start one in the background"})"));
  model_.parent(routedModel::text("Checked."));
  model_.child(routedModel::text("Two layouts are possible; please confirm which one to use."));
  model_.child(routedModel::tool("n1", "task", R"({"prompt":"deeper","run_in_background":true})"));
  // The refusal goes back to the child as a tool result, so it needs one more turn to finish, and
  // t2 still ends as a saved run with a reference.
  model_.child(routedModel::text("Could not start it."));
  submit("check things", "Checked.");

  const std::string readOnly = toolResult("r1");
  EXPECT_TRUE(readOnly.starts_with("Two layouts are possible; please confirm which one to use.")) << readOnly;
  EXPECT_EQ(readOnly.find("Subagent reference"), std::string::npos) << readOnly;
  EXPECT_NE(readOnly.find("\n\n"), std::string::npos) << readOnly;  // the boundary notice follows
  EXPECT_NE(toolResult("t1").find("write_paths is not valid for read-only tasks"), std::string::npos)
      << toolResult("t1");
  EXPECT_NE(toolResult("s1").find("invalid subagent reference \"SA_1\""), std::string::npos) << toolResult("s1");
  std::string nested;
  for (const auto& f : replayTool("t2/n1"))
    if (f.value("kind", "") == "tool_result") nested = f.dump();
  EXPECT_NE(nested.find("background execution is not available in this context"), std::string::npos) << nested;
  EXPECT_NE(toolResult("t2").find("Subagent reference: sa_"), std::string::npos) << toolResult("t2");
}

// Each delegation tool's dispatch event names the profile its call runs
// with: the profile, model and effort of one sub-agent, or a batch's size.
TEST_F(SubagentServeTest, EachDelegationToolShowsTheProfileOfItsCall) {
  fs::create_directories(ws_ / ".quillmot" / "skills");
  std::ofstream(ws_ / ".quillmot" / "skills" / "look.md")
      << "---\ndescription: Looks around\nrunAs: subagent\nread-only: true\nmodel: scripted/look-model\n"
         "effort: high\n---\nLook.\n";
  // Each call is refused before any child starts.
  model_.parent(routedModel::tool("t1", "task", R"({"profile":" look ","write_paths":["docs"],"prompt":"x"})"));
  model_.parent(routedModel::tool("r1", "read_only_task", R"({"profile":"nowhere","model":"m-call","prompt":"x"})"));
  model_.parent(routedModel::tool("p1", "parallel_tasks", R"({"tasks":[{},{},{}]})"));
  model_.parent(routedModel::tool("f1", "fleet", R"({"tasks":[{},{}]})"));
  model_.parent(routedModel::text("Refused."));
  submit("delegate four ways", "Refused.");

  std::map<std::string, Json> shown;
  for (const Json& e : events()) {
    if (e.value("kind", "") == "tool_dispatch" && e.contains("tool")) {
      // A call without a profile is stored as null, which equals none of the wanted objects.
      shown[e["tool"].value("id", "")] = e["tool"].value("profile", Json());
    }
  }
  const std::map<std::string, Json> want = {
      {"t1", {{"name", "look"}, {"count", 1}, {"model", "scripted/look-model"}, {"effort", "high"}}},
      {"r1", {{"name", "nowhere"}, {"count", 1}, {"model", "m-call"}}},
      {"p1", {{"name", "parallel_tasks"}, {"count", 3}}},
      {"f1", {{"name", "fleet"}, {"count", 2}}},
  };
  // Whole objects are compared, so an extra key fails too, such as an effort on r1, whose unknown
  // profile supplies none.
  for (const auto& [id, profile] : want) EXPECT_EQ(shown[id], profile) << id;
  EXPECT_TRUE(model_.childBodies().empty());
}

// A saved run records who the child was: the configured entry its model
// names, not the words of the call.
TEST_F(SubagentServeTest, ASavedRunRecordsTheConfiguredIdentityOfItsModel) {
  model_.parent(routedModel::tool(
      "c1", "task", R"({"description":"pick","prompt":"answer","model":" scripted-model "})"));
  model_.parent(routedModel::text("Picked."));
  model_.child(routedModel::text("Answered."));
  submit("delegate on a named model", "Picked.");
  EXPECT_NE(toolResult("c1").find("Answered."), std::string::npos) << toolResult("c1");
  const auto files = metas();
  ASSERT_EQ(files.size(), 1u);
  const Json meta = readJSON(files[0]);
  // The padded "scripted-model" of the call is saved as provider and model,
  // "scripted/scripted-model".
  EXPECT_EQ(meta.value("model", ""), "scripted/scripted-model");
}

// A background child cut off by SIGKILL is "interrupted" for the next
// runtime, unless another process still holds its parent's lease.
TEST_F(SubagentServeTest, AKilledRunIsInterruptedOnTheNextStartUnlessItsParentIsLeased) {
  for (bool leased : {true, false}) {
    SCOPED_TRACE(leased ? "leased" : "free");
    std::mutex mu;
    std::condition_variable cv;
    bool childAsked = false, release = false;
    model_.parent(routedModel::tool("c1", "task", R"({"prompt":"take your time","run_in_background":true})"));
    model_.parent(routedModel::text("Started."));
    model_.child([&](const std::string&) {
      std::unique_lock l(mu);
      childAsked = true;
      cv.notify_all();
      // Holding back the answer keeps the run at "running" until the server is killed. The wait is
      // capped at 60 seconds, so it ends even if release is never set.
      cv.wait_for(l, std::chrono::seconds(60), [&] { return release; });
      return ScriptedTurn().Text("too late");
    });
    submit("start a slow task", "Started.");
    {
      std::unique_lock l(mu);
      // The parent can finish before its background child has asked for anything, so the kill must
      // wait for the child's request.
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return childAsked; }));
    }
    fs::path running;
    for (const auto& m : metas())
      if (readJSON(m).value("status", "") == "running") running = m;
    ASSERT_FALSE(running.empty());
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Once reaped, the number may be reused by the system, so it must not be signalled again.
    pid_ = -1;
    {
      std::lock_guard l(mu);
      // Released only after the server is dead; any earlier, the child could get its answer and
      // complete the run.
      release = true;
    }
    cv.notify_all();

    const Json before = readJSON(running);
    // The parent's session file lies one folder above the run's: for "s/sub/sa_1.meta.json" and
    // parentSession "p" it is "s/p.jsonl".
    const fs::path parent = running.parent_path().parent_path() / (before.value("parentSession", "") + ".jsonl");
    qm::store::SessionLeasePtr lease;
    if (leased) {
      // This test process plays the other holder of the lease, and keeps it across the first
      // restart.
      auto held = qm::store::TryAcquireSessionLease(parent.string());
      ASSERT_TRUE(held) << held.error().Message();
      lease = *held;
    }
    restart();
    // Read without polling: the status must be settled by the time restart() returns.
    EXPECT_EQ(readJSON(running).value("status", ""), leased ? "running" : "interrupted");
    if (lease) lease->Release();
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // In the leased round this start changes "running" to "interrupted"; in the free round the
    // status is already that and must stay so. It also leaves a live server for the next round's
    // submit.
    restart();
    // Once nobody holds it, the next start settles it.
    EXPECT_EQ(readJSON(running).value("status", ""), "interrupted");
    fs::remove(running);
  }
}

}  // namespace
