// Fan-out and continuation through the real `quillmot serve`: a fleet's
// graph on the event stream and its re-issue after a restart with adopted
// answers, the refusals before anything starts, failures and cancellation,
// and stored runs continued in place or, in a branch, as a copy.
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <set>

#include <gtest/gtest.h>

#include "subagent_fixture_test.h"

namespace {

using namespace qm::servetest;

// Scripts both sides of a model conversation, drives a server over HTTP and compares what comes
// back through tool results, event frames and saved run files. A test queues the parent's turns
// with model_.parent and the children's answers with model_.childWith, where a marker such as
// [[item-a]] in the prompt picks the answer, and then submits one input that plays the queue.
// Helpers here look up saved runs by tool call id, gather graph frames and submit without waiting.
// Handlers lock their shared state, since the test body reads or changes it while children are
// still asking. The two-slot fixture derives from this class for the helpers but configures and
// starts its server itself.
class SubagentFanOutTest : public SubagentServeTest {
 protected:
  // The saved run whose last caller was that tool call.
  Json metaFrom(const std::string& call_id) {
    // Continuing a run rewrites its parentToolCallId, so a run started by t1 and continued by t2
    // is found under t2 and no longer under t1.
    for (const auto& m : metas()) {
      Json j = readJSON(m);
      if (j.value("parentToolCallId", "") == call_id) return j;
    }
    // An empty object, not null: callers go straight on to value("ref", ""), which throws on
    // anything but an object and here simply gives "".
    return Json::object();
  }
  std::string sessionPath() {
    // A reply without the field gives "", which callers check before they use the path or compare
    // it with another.
    return Json::parse(call(port_, "GET", "/status").body, nullptr, false).value("sessionPath", "");
  }
  // Builds the list anew from the stream's frames at each call and keeps their order, so a poll
  // replaces its list instead of adding to it.
  std::vector<Json> graphDeltas(eventStream& stream) {
    std::vector<Json> out;
    for (auto& f : stream.frames())
      if (f.value("kind", "") == "graph_delta" && f.contains("graph")) out.push_back(f["graph"]);
    return out;
  }
  // Submits without waiting for an answer, once the previous turn has landed.
  int submitNow(const std::string& input) {
    // Declared outside the lambda so the last reply outlives the polling. Only 409 is tried again;
    // any other status, errors included, ends the wait and goes to the caller, which checks it.
    Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", Json{{"input", input}}.dump());
      return r.status != 409;
    });
    return r.status;
  }
  static size_t count(const std::string& s, const std::string& what) {
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa". The status lines counted here end in a newline and cannot overlap.
    size_t n = 0;
    for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_F(SubagentFanOutTest, ADiamondFleetRunsItsMiddleTogetherAndIsReissuedWithAdoptedAnswersAfterARestart) {
  eventStream stream(port_);
  // b and c claim different write_paths, which lets them share the middle of the diamond without a
  // depends_on between them. d names no paths but depends on both, so it never runs beside another
  // writer.
  model_.parent(routedModel::tool(
      "f1", "fleet",
      R"({"tasks":[{"id":"a","prompt":"[[item-a]] survey"},)"
      R"({"id":"b","depends_on":["a"],"write_paths":["b"],"prompt":"[[item-b]] write b"},)"
      R"({"id":"c","depends_on":["a"],"write_paths":["c"],"prompt":"[[item-c]] write c"},)"
      R"({"id":"d","depends_on":["b","c"],"prompt":"[[item-d]] review"}]})"));
  model_.parent(routedModel::text("Fleet done."));
  std::mutex mu;
  std::condition_variable cv;
  bool bAsked = false, cAsked = false, together = false;
  std::string dBody;
  model_.childWith("[[item-a]]", routedModel::text("A-answer"));
  // b and c each wait for the other: both answer only when they ran at once.
  auto meet = [&](bool& mine, bool& other) {
    // The captures reach through the reference parameters to bAsked and cAsked themselves, so the
    // handler stays valid after meet has returned.
    return [&](const std::string&) {
      std::unique_lock l(mu);
      mine = true;
      cv.notify_all();
      if (cv.wait_for(l, std::chrono::seconds(20), [&] { return other; })) together = true;
      // The flag's address tells which item is answering: meet(cAsked, bAsked) binds mine to
      // cAsked, the comparison fails and the text is "C-answer".
      return ScriptedTurn().Text(&mine == &bAsked ? "B-answer" : "C-answer");
    };
  };
  model_.childWith("[[item-b]]", meet(bAsked, cAsked));
  model_.childWith("[[item-c]]", meet(cAsked, bAsked));
  // Keeps the request d sent to the model, the one place that shows how its dependencies' answers
  // were put before it.
  model_.childWith("[[item-d]]", [&](const std::string& body) {
    dBody = body;
    return ScriptedTurn().Text("D-answer");
  });
  submit("run the diamond", "Fleet done.");

  const std::string result = toolResult("f1");
  EXPECT_TRUE(result.starts_with("Completed fleet of 4 tasks:\n")) << result;
  EXPECT_EQ(count(result, "Subagent reference: sa_"), 4u) << result;
  EXPECT_TRUE(together) << "b and c did not run at the same time";
  const size_t b = dBody.find("B-answer"), c = dBody.find("C-answer");
  // Both answers must be present before their places are compared: a missing C-answer would sit at
  // npos, the largest size_t, and b < c would hold all the same.
  ASSERT_NE(b, std::string::npos) << dBody;
  ASSERT_NE(c, std::string::npos) << dBody;
  EXPECT_LT(b, c) << "d opens with the answers in depends_on order";

  std::vector<Json> deltas;
  // The stream delivers on its own schedule, so the finished turn does not mean the last frame is
  // in. The group's node, whose id is the call id f1, turning completed marks the end of the
  // fleet.
  ASSERT_TRUE(eventually([&] {
    deltas = graphDeltas(stream);
    for (const auto& d : deltas)
      if (d["nodes"][0].value("id", "") == "f1" && d["nodes"][0].value("state", "") == "completed") return true;
    return false;
  }));
  // The first delta has to show the whole plan before any item reports: one group node and four
  // items make five.
  const Json& opening = deltas.front();
  ASSERT_EQ(opening["nodes"].size(), 5u) << opening.dump();
  EXPECT_EQ(opening["nodes"][0].value("kind", ""), "group");
  EXPECT_EQ(opening["nodes"][0].value("label", ""), "fleet(4)");
  // A multiset ignores the order of the edges yet still fails on one sent twice. Items are
  // numbered by place in the call, so a to d become fleet-1 to fleet-4: four spawn edges from the
  // group, then a>b, a>c, b>d and c>d.
  std::multiset<std::string> edges;
  for (const auto& e : opening["edges"])
    edges.insert(e.value("kind", "") + ":" + e.value("from", "") + ">" + e.value("to", ""));
  EXPECT_EQ(edges, (std::multiset<std::string>{"spawn:f1>f1/fleet-1", "spawn:f1>f1/fleet-2", "spawn:f1>f1/fleet-3",
                                                "spawn:f1>f1/fleet-4", "depends:f1/fleet-1>f1/fleet-2",
                                                "depends:f1/fleet-1>f1/fleet-3", "depends:f1/fleet-2>f1/fleet-4",
                                                "depends:f1/fleet-3>f1/fleet-4"}))
      << opening.dump();
  EXPECT_EQ(opening["nodes"][2].value("grant", ""), "write");
  // Looks for an update that carries d's node alone, already completed and with its run's
  // reference, as opposed to a delta that repeats the whole graph.
  bool settled = false;
  for (const auto& d : deltas)
    settled |= d["nodes"].size() == 1 && d["nodes"][0].value("id", "") == "f1/fleet-4" &&
               d["nodes"][0].value("state", "") == "completed" && !d["nodes"][0].value("ref", "").empty();
  EXPECT_TRUE(settled);

  const std::string refA = metaFrom("f1/fleet-1").value("ref", ""), refB = metaFrom("f1/fleet-2").value("ref", "");
  ASSERT_FALSE(refA.empty());
  ASSERT_FALSE(refB.empty());
  // Asked while the server is still up, since the path comes from its /status; after the restart
  // it is what /resume needs to reopen the conversation.
  const std::string session = sessionPath();
  ASSERT_FALSE(session.empty());
  ::kill(pid_, SIGTERM);
  // waitpid returns once the old process has ended, so the restart never overlaps with it.
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Once reaped, the number may be given to some other process, so it must not stay behind as
  // something to signal.
  pid_ = -1;
  restart();
  ASSERT_EQ(call(port_, "POST", "/resume", Json{{"path", session}}.dump()).status, 204);

  // The model outlives the server's restart and still holds the bodies of the first fleet, so only
  // the growth from here on counts for the second one.
  const size_t childAsksBefore = model_.childBodies().size();
  // a and b carry a reference in place of a prompt but keep their ids and edges, so c and d can
  // depend on them as before.
  model_.parent(routedModel::tool(
      "f2", "fleet",
      Json{{"tasks",
            {{{"id", "a"}, {"adopt_ref", refA}},
             {{"id", "b"}, {"depends_on", {"a"}}, {"adopt_ref", refB}},
             {{"id", "c"}, {"depends_on", {"a"}}, {"write_paths", {"c"}}, {"prompt", "[[item-c]] write c"}},
             {{"id", "d"}, {"depends_on", {"b", "c"}}, {"prompt", "[[item-d]] review"}}}}}
          .dump()));
  model_.parent(routedModel::tool("l1", "list_subagents", "{}"));
  model_.parent(routedModel::text("Again."));
  model_.childWith("[[item-c]]", routedModel::text("C2-answer"));
  model_.childWith("[[item-d]]", routedModel::text("D2-answer"));
  submit("run it again", "Again.");
  const std::string again = toolResult("f2");
  EXPECT_TRUE(again.starts_with("Completed fleet of 4 tasks:\n")) << again;
  EXPECT_EQ(count(again, "status: adopted (not run; the answer below is the reference's)\n"), 2u) << again;
  EXPECT_NE(again.find("Subagent reference: " + refA), std::string::npos) << again;
  // Of the four items only c and d may reach the model; a request for a or b would raise the
  // difference above two.
  EXPECT_EQ(model_.childBodies().size() - childAsksBefore, 2u) << "only c and d ran";
  // Six is the four runs of the first fleet plus the new runs of c and d; adopting a and b adds no
  // entries.
  EXPECT_NE(toolResult("l1").find("Sub-agents owned by this conversation (6, newest first):\n"), std::string::npos)
      << toolResult("l1");
}

TEST_F(SubagentFanOutTest, BadFanOutsAreRefusedBeforeAnythingStarts) {
  // One more than the limit of 64 that the refusal names, to test the edge itself.
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back({{"prompt", "q"}});
  model_.parent(routedModel::tool("p1", "parallel_tasks", R"({"tasks":[{"prompt":"one"}]})"));
  model_.parent(routedModel::tool("p2", "parallel_tasks", Json{{"tasks", many}}.dump()));
  model_.parent(routedModel::tool("f1", "fleet", R"({"tasks":[{"prompt":"one"}]})"));
  // a needs c, c needs b and b needs a. d is not part of that loop and only depends on it, yet the
  // expected message lists it with the others.
  model_.parent(routedModel::tool(
      "f2", "fleet",
      R"({"tasks":[{"id":"a","depends_on":["c"],"prompt":"x"},{"id":"b","depends_on":["a"],"prompt":"x"},)"
      R"({"id":"c","depends_on":["b"],"prompt":"x"},{"id":"d","depends_on":["c"],"prompt":"x"}]})"));
  // Neither item is read_only, names write_paths or depends on the other, so their claims collide.
  // The message counts tasks from 1 because they have no ids.
  model_.parent(routedModel::tool("f3", "fleet", R"({"tasks":[{"prompt":"write"},{"prompt":"write too"}]})"));
  // An unknown field is refused at both levels: f4 has it beside tasks, f5 inside a single item.
  model_.parent(routedModel::tool("f4", "fleet", R"({"tasks":[{"prompt":"x"},{"prompt":"y"}],"bogus":true})"));
  model_.parent(routedModel::tool("f5", "fleet", R"({"tasks":[{"prompt":"x","timeout":5},{"prompt":"y"}]})"));
  // The one valid call in the list. It leaves a finished run for f6 to adopt and accounts for the
  // single child request counted at the end.
  model_.parent(routedModel::tool("t1", "task", R"({"prompt":"[[item-t]] answer once"})"));
  // Both items adopt the run just made: its ref is read when the turn is asked for.
  model_.parent([&](const std::string&) {
    const std::string ref = metaFrom("t1").value("ref", "sa_missing");
    return ScriptedTurn()
        .ToolUse("f6", "fleet", {Json{{"tasks", {{{"adopt_ref", ref}}, {{"adopt_ref", ref}}}}}.dump()})
        .StopReason("tool_use");
  });
  model_.parent(routedModel::text("Refused."));
  model_.childWith("[[item-t]]", routedModel::text("T-answer"));
  submit("try bad fan-outs", "Refused.");

  // Results are looked up by call id and matched as substrings, so wording around these texts may
  // change without breaking the test. All refusals belong to one turn: each comes back as a tool
  // result and the parent goes on to its next scripted answer.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"p1", "parallel_tasks with a single task is equivalent to task; use task instead"},
      {"p2", "parallel_tasks accepts at most 64 tasks; got 65"},
      {"f1", "fleet requires between 2 and 64 tasks (got 1)"},
      {"f2", "fleet preflight: depends_on forms a cycle through: a, b, c, d"},
      {"f3", "fleet preflight: task 1 and task 2 can run at the same time and their write claims conflict; add a "
             "depends_on between them or give them disjoint write_paths"},
      {"f4", "invalid args: json: unknown field \"bogus\""},
      {"f5", "invalid args: json: unknown field \"timeout\""},
      {"f6", "fleet preflight: every task is adopted, so the fleet would run nothing; read those results directly "
             "instead"},
  };
  for (const auto& [id, text] : want) EXPECT_NE(toolResult(id).find(text), std::string::npos) << id << ": " << toolResult(id);
  // Only the one task asked a child.
  EXPECT_EQ(model_.childBodies().size(), 1u);
}

TEST_F(SubagentFanOutTest, AFailedItemSkipsItsDependentsWithItsReasonAndAStoppedTurnCancelsWhatIsLeft) {
  model_.parent(routedModel::tool(
      "f1", "fleet",
      R"({"tasks":[{"id":"a","read_only":true,"prompt":"[[item-a]] flaky"},)"
      R"({"id":"b","read_only":true,"depends_on":["a"],"prompt":"[[item-b]] after a"},)"
      R"({"id":"c","read_only":true,"prompt":"[[item-c]] alone"}]})"));
  model_.parent(routedModel::text("Partly done."));
  // Answers queued under one marker are used up in order, so a child that asks again after a 503
  // meets the same error instead of an empty script.
  for (int i = 0; i < 11; ++i)
    model_.childWith("[[item-a]]", [](const std::string&) {
      return ScriptedTurn::HTTPError(503, R"({"error":{"message":"overloaded"}})", {{"Retry-After", "1"}});
    });
  model_.childWith("[[item-c]]", routedModel::text("C-answer"));
  submit("run a flaky fleet", "Partly done.");
  const std::string result = toolResult("f1");
  // a fails, b is skipped because it depends on a, and c stands alone and answers, hence 1 of 3.
  // The skipped item takes over the reason of the one that failed; its heading counts by place
  // while its text names the id "a".
  EXPECT_TRUE(result.starts_with("Fleet finished, 1 of 3 tasks answered:\n")) << result;
  EXPECT_NE(result.find("── task-1 ──\nstatus: failed reason=provider.transient\n"), std::string::npos) << result;
  EXPECT_NE(result.find("── task-2 ──\nstatus: skipped reason=provider.transient\n[SKIPPED] skipped: depends on "
                        "\"a\", which did not complete\n"),
            std::string::npos)
      << result;
  EXPECT_EQ(result.find("error:"), std::string::npos) << result;

  // Four read-only items: two answer, two wait until the turn is stopped.
  // The waiters own their gate, and leaving the test early opens it, so a
  // failed check never leaves them on a gate that is gone.
  struct gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    void open() {
      {
        // The flag changes under the lock, so a waiter that has just seen it false is already
        // asleep by the time of the notify and cannot miss it.
        std::lock_guard l(mu);
        released = true;
      }
      cv.notify_all();
    }
  };
  auto waiting = std::make_shared<gate>();
  struct opener {
    std::shared_ptr<gate> g;
    // Opening twice does no harm: on a normal run the gate is open by now, and this sets the same
    // flag and wakes nobody.
    ~opener() { g->open(); }
  } openOnExit{waiting};
  // Captures the shared_ptr by value, so each queued copy of the handler holds the gate alive
  // however late its child is answered.
  auto slow = [waiting](const std::string&) {
    std::unique_lock l(waiting->mu);
    waiting->cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting->released; });
    return ScriptedTurn().Text("too late");
  };
  model_.parent(routedModel::tool(
      "p1", "parallel_tasks",
      R"({"tasks":[{"prompt":"[[q-1]] quick"},{"prompt":"[[q-2]] quick"},{"prompt":"[[q-3]] slow"},{"prompt":"[[q-4]] slow"}]})"));
  model_.childWith("[[q-1]]", routedModel::text("Q1"));
  model_.childWith("[[q-2]]", routedModel::text("Q2"));
  model_.childWith("[[q-3]]", slow);
  model_.childWith("[[q-4]]", slow);
  // submitNow, because the turn is going to be stopped and has no closing text for submit to wait
  // for.
  ASSERT_EQ(submitNow("research four things"), 202);
  // Both quick items have handed their results to the call.
  ASSERT_TRUE(eventually([&] {
    // Counted from zero at each poll, as the replay returns earlier frames again; a total kept
    // across polls would pass two with only one item done.
    int done = 0;
    for (const char* id : {"p1/sub-1", "p1/sub-2"})
      for (const auto& f : replayTool(id)) done += f.value("kind", "") == "tool_result";
    return done == 2;
  }));
  // Both slow items are asking the model, and wait there.
  ASSERT_TRUE(eventually([&] {
    int asking = 0;
    for (const std::string& body : model_.childBodies())
      asking += body.find("[[q-3]]") != std::string::npos || body.find("[[q-4]]") != std::string::npos;
    return asking == 2;
  }));
  // Cancelling only after two items are done and two are asking fixes the split. Any earlier, the
  // call could report fewer than 2 of 4 completed.
  ASSERT_EQ(call(port_, "POST", "/cancel", "{}").status, 204);
  // The call ends without them; only then may the waiting children answer.
  std::string stopped;
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : replayTool("p1"))
      if (f.value("kind", "") == "tool_result") stopped = f["tool"].value("output", "");
    return !stopped.empty();
  }));
  waiting->open();
  EXPECT_NE(stopped.find("Cancelled parallel tasks after completing 2 of 4 tasks:\n"), std::string::npos) << stopped;
  EXPECT_EQ(count(stopped, "status: cancelled\n"), 2u) << stopped;
  EXPECT_EQ(count(stopped, "status: completed\n"), 2u) << stopped;
  // The answered items' runs are saved by the time the call returns, stopped or not.
  std::set<std::string> answered;
  // The flaky fleet's runs are saved in the same place, so the caller id picks out the two quick
  // items. The set makes the final count mean two different items and not one seen twice.
  for (const auto& m : metas()) {
    Json j = readJSON(m);
    const std::string caller = j.value("parentToolCallId", "");
    if (caller == "p1/sub-1" || caller == "p1/sub-2") {
      EXPECT_EQ(j.value("status", ""), "completed") << m;
      EXPECT_NE(stopped.find("Subagent reference: " + j.value("ref", "")), std::string::npos) << stopped;
      answered.insert(caller);
    }
  }
  EXPECT_EQ(answered.size(), 2u);
}

TEST_F(SubagentFanOutTest, AStoredRunContinuesInPlaceAndAsACopyInABranch) {
  model_.parent(routedModel::tool("t1", "task", R"({"prompt":"[[run-1]] first"})"));
  // Built when the turn is asked for: the reference exists only after t1 has run and been saved.
  model_.parent([&](const std::string&) {
    return ScriptedTurn()
        .ToolUse("t2", "task", {Json{{"prompt", "[[run-1]] again"}, {"continue_from", metaFrom("t1").value("ref", "")}}.dump()})
        .StopReason("tool_use");
  });
  // The run is looked up under t2 now, since continuing it replaced its caller; t1 would find
  // nothing. The shorter tools list is what gets the call refused, so no third answer is queued
  // for [[run-1]].
  model_.parent([&](const std::string&) {
    return ScriptedTurn()
        .ToolUse("t3", "task",
                 {Json{{"prompt", "[[run-1]] narrower"},
                       // use_capability kept, so the child's prompt (its persona) stays the same
                       {"tools", {"read_file", "use_capability"}},
                       {"continue_from", metaFrom("t2").value("ref", "")}}
                      .dump()})
        .StopReason("tool_use");
  });
  model_.parent(routedModel::text("Continued."));
  std::string secondBody;
  model_.childWith("[[run-1]]", routedModel::text("First answer."));
  model_.childWith("[[run-1]]", [&](const std::string& body) {
    secondBody = body;
    return ScriptedTurn().Text("Second answer.");
  });
  submit("start and continue", "Continued.");
  const Json first = metaFrom("t2");
  const std::string ref = first.value("ref", "");
  ASSERT_FALSE(ref.empty()) << toolResult("t2");
  EXPECT_NE(toolResult("t2").find("Subagent reference: " + ref), std::string::npos) << toolResult("t2");
  // t1 and t2 share one saved file, and the refused t3 must not have left another.
  EXPECT_EQ(metas().size(), 1u) << "continued in place";
  EXPECT_NE(secondBody.find("First answer."), std::string::npos) << "the stored conversation goes on";
  EXPECT_NE(toolResult("t3").find("subagent reference \"" + ref + "\" uses a different tool scope"),
            std::string::npos)
      << toolResult("t3");

  // A branch continues a copy of its parent's run; the parent's run stays as it was.
  const std::string before = sessionPath();
  ASSERT_LT(submitNow("/branch side"), 300);
  // The path must be non-empty as well as different: an empty answer also differs from the old
  // path, but names no session.
  ASSERT_TRUE(eventually([&] { return !sessionPath().empty() && sessionPath() != before; }));
  model_.parent(routedModel::tool("t4", "task", Json{{"prompt", "[[run-1]] in the branch"}, {"continue_from", ref}}.dump()));
  model_.parent(routedModel::tool("r1", "read_subagent_result", Json{{"ref", ref}}.dump()));
  model_.parent(routedModel::text("Branched."));
  model_.childWith("[[run-1]]", routedModel::text("Branch answer."));
  submit("continue it in the branch", "Branched.");
  const Json copy = metaFrom("t4");
  ASSERT_FALSE(copy.empty()) << toolResult("t4");
  // The copy gets a reference of its own and points back through forkedFrom, so either run can be
  // continued without touching the other.
  EXPECT_NE(copy.value("ref", ""), ref);
  EXPECT_EQ(copy.value("forkedFrom", ""), ref);
  EXPECT_NE(toolResult("t4").find("Forked from: " + ref), std::string::npos) << toolResult("t4");
  // The parent's run ends with its second answer. Reading it from the branch has to give that
  // text, not the "Branch answer." that went to the copy.
  EXPECT_NE(toolResult("r1").find("Second answer."), std::string::npos) << "the ancestor's run is readable";
  // Opens the parent's file by its reference instead of searching by caller: it must still name
  // t2, which shows that t4 wrote only to the copy.
  EXPECT_EQ(readJSON(fs::path(metas().front()).parent_path() / (ref + ".meta.json")).value("parentToolCallId", ""),
            "t2");
}

// A background fleet is a job: the call returns at once and wait collects the aggregate.
TEST_F(SubagentFanOutTest, ABackgroundFleetRunsAsAJobWhoseAggregateWaitCollects) {
  // The items have no ids, so depends_on names the first by its place, "1".
  model_.parent(routedModel::tool(
      "f1", "fleet",
      R"({"run_in_background":true,"tasks":[{"read_only":true,"prompt":"[[bg-1]] look"},)"
      R"({"read_only":true,"depends_on":["1"],"prompt":"[[bg-2]] look after"}]})"));
  model_.parent(routedModel::tool("w1", "wait", R"({"timeout_seconds":60})"));
  model_.parent(routedModel::text("Collected."));
  model_.childWith("[[bg-1]]", routedModel::text("BG1"));
  model_.childWith("[[bg-2]]", routedModel::text("BG2"));
  submit("run a fleet in the background", "Collected.");
  // Two results are involved: f1 holds only the notice that the fleet has started, while the
  // aggregate arrives in the result of w1. The check stops at the opening quote because the job's
  // name is not fixed.
  const std::string started = toolResult("f1");
  EXPECT_TRUE(started.starts_with("Started background fleet \"")) << started;
  EXPECT_NE(started.find(" (fleet(2)). Collect results with wait; you will be notified when it finishes."),
            std::string::npos)
      << started;
  EXPECT_NE(toolResult("w1").find("Completed fleet of 2 tasks:"), std::string::npos) << toolResult("w1");
}

// The items of a background fleet write through clones of the turn's
// observer: the turn's checkpoint holds both files, a code rewind takes them
// back, and the rewind leaves nothing of its own beside the user's files.
TEST_F(SubagentFanOutTest, ABackgroundFleetsWritesAreInTheTurnsCheckpointAndRewindAway) {
  model_.parent(routedModel::tool(
      "f1", "fleet",
      R"({"run_in_background":true,"tasks":[{"write_paths":["a.txt"],"prompt":"[[wr-a]] write a"},)"
      R"({"write_paths":["b.txt"],"prompt":"[[wr-b]] write b"}]})"));
  model_.parent(routedModel::tool("w1", "wait", R"({"timeout_seconds":60})"));
  model_.parent(routedModel::text("Both written."));
  // Each child asks the model twice, first getting the write_file call and then, with the tool's
  // result in hand, the closing text. Both answers sit under the same marker and are used in that
  // order.
  model_.childWith("[[wr-a]]", routedModel::tool("wa", "write_file", R"({"path":"a.txt","content":"A\n"})"));
  model_.childWith("[[wr-a]]", routedModel::text("wrote a"));
  model_.childWith("[[wr-b]]", routedModel::tool("wb", "write_file", R"({"path":"b.txt","content":"B\n"})"));
  model_.childWith("[[wr-b]]", routedModel::text("wrote b"));
  submit("write two files in the background", "Both written.");
  ASSERT_NE(toolResult("w1").find("Completed fleet of 2 tasks:"), std::string::npos) << toolResult("w1");
  // Without proof that the files were there, finding them gone after the rewind would show
  // nothing.
  ASSERT_TRUE(fs::exists(ws_ / "a.txt"));
  ASSERT_TRUE(fs::exists(ws_ / "b.txt"));

  // Lives outside the lambda so a failed wait can print the last list received. The poll goes on
  // until the newest entry counts both files.
  Json list;
  ASSERT_TRUE(eventually([&] {
    list = Json::parse(call(port_, "GET", "/checkpoints").body, nullptr, false);
    return list.is_array() && !list.empty() && list[0].value("files", 0) == 2;
  })) << list.dump();
  EXPECT_NE(list[0].value("coverage", ""), "none") << list.dump();
  // A missing field reads as still running, so the rewind is not prepared until the server plainly
  // says the turn is over.
  ASSERT_TRUE(eventually([&] {
    return !Json::parse(call(port_, "GET", "/status").body, nullptr, false).value("running", true);
  }));
  // Rewinding takes two calls: prepare returns a plan and says whether files can be restored, and
  // commit carries out that plan by its planId.
  auto prepared = call(port_, "POST", "/rewind/prepare", Json{{"turn", list[0]["turn"]}, {"scope", "code"}}.dump());
  auto plan = Json::parse(prepared.body, nullptr, false);
  ASSERT_TRUE(plan.is_object()) << prepared.status << " " << prepared.body;
  ASSERT_EQ(plan.value("canFiles", false), true) << plan.dump();
  auto res = call(port_, "POST", "/rewind/commit", Json{{"planId", plan["planId"]}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(ws_ / "a.txt"));
  EXPECT_FALSE(fs::exists(ws_ / "b.txt"));
  // Walks all folders of the workspace, so a leftover in a subfolder is caught as well as one
  // beside the user's files.
  for (const auto& e : fs::recursive_directory_iterator(ws_)) {
    EXPECT_EQ(e.path().filename().string().find(".quillmot-"), std::string::npos) << e.path();
  }
}

}  // namespace

// A runtime with two sub-agent slots.
class SubagentTwoSlotsTest : public SubagentFanOutTest {
 protected:
  // The config has to be written before start(), because the server is launched with it in place.
  // A fatal failure in here makes gtest skip the test body.
  void SetUp() override {
    // The environment probes start with the first turn's request, on threads
    // of their own: off, so that the count below is the scheduler's alone.
    writeHome("[agent]\nmax_subagent_concurrency = 2\n\n[environment]\nenabled = false\n\n");
    start();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  // Linux lists each thread of a process as an entry in /proc/<pid>/task, so counting entries
  // counts threads.
  size_t serveThreads() {
    size_t n = 0;
    std::error_code ec;
    // Threads come and go during the walk. The error_code overloads end the loop on a failed read
    // instead of throwing, and the count so far is returned; a folder that cannot be opened gives
    // 0.
    for (fs::directory_iterator it("/proc/" + std::to_string(pid_) + "/task", ec), end; !ec && it != end;
         it.increment(ec))
      ++n;
    return n;
  }
};

// Items beyond the slots wait in the scheduler's queue, told as waiting for
// "slots", without a thread each; never more children run than slots.
TEST_F(SubagentTwoSlotsTest, ItemsBeyondTheSlotsWaitInTheQueueWithoutAThreadEach) {
  // Far above the two slots but below the limit of 64 tasks, so the call is accepted and 46 items
  // have to queue.
  constexpr int kItems = 48;
  eventStream stream(port_);
  Json tasks = Json::array();
  for (int i = 1; i <= kItems; ++i) tasks.push_back({{"prompt", fmt::format("[[wide]] question {}", i)}});
  model_.parent(routedModel::tool("w1", "parallel_tasks", Json{{"tasks", tasks}}.dump()));
  model_.parent(routedModel::text("All researched."));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int running = 0, most = 0, asked = 0;
  for (int i = 0; i < kItems; ++i)
    model_.childWith("[[wide]]", [&](const std::string&) {
      // wait_for gives up the lock while it sleeps, so further children can enter and be counted.
      // The count rises before the wait and falls after it, which makes most the highest number of
      // children held here at once.
      std::unique_lock l(mu);
      ++asked;
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
      --running;
      return ScriptedTurn().Text("found it");
    });
  // Measured before the submit, so that the later comparison shows only what the 48 items add.
  const size_t idle = serveThreads();
  ASSERT_EQ(submitNow("research widely"), 202);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return asked == 2; }));
  }
  // Every other item has asked for its slot and waits for it.
  std::set<std::string> waiting;
  // Ids go into a set because a waiting item may appear in several deltas. The gate is still shut,
  // so nobody gives up a slot and the total settles at 48 - 2 = 46.
  ASSERT_TRUE(eventually([&] {
    waiting.clear();
    for (const auto& d : graphDeltas(stream))
      for (const auto& node : d["nodes"])
        if (node.value("wait", "") == "slots") waiting.insert(node.value("id", ""));
    return waiting.size() == kItems - 2u;
  })) << waiting.size();
  // Two children and a handful of threads to run and save them, not one per item.
  EXPECT_LT(serveThreads(), idle + 16) << "idle " << idle;
  {
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  // submitNow returned at once, so the end of the turn is read from the history: its last message
  // must be the parent's closing text.
  ASSERT_TRUE(eventually([&] {
    auto h = history();
    return !h.empty() && h.back().value("content", "") == "All researched.";
  }));
  const std::string result = toolResult("w1");
  EXPECT_TRUE(result.starts_with(fmt::format("Completed {} parallel tasks:\n", kItems))) << result;
  EXPECT_EQ(count(result, "status: completed\n"), static_cast<size_t>(kItems)) << result;
  // Checked after all 48 items have passed through the handler, so it covers each handover of a
  // slot and not just the first two children.
  EXPECT_EQ(most, 2);
  size_t saved = 0;
  for (const auto& m : metas()) saved += readJSON(m).value("status", "") == "completed";
  EXPECT_EQ(saved, static_cast<size_t>(kItems));
}

// A turn stopped while items wait for their slots ends every item as
// cancelled, and the next call finds both slots free.
TEST_F(SubagentTwoSlotsTest, AStoppedTurnEndsItemsWaitingForTheirSlotsAndLeavesTheSlotsFree) {
  constexpr int kItems = 8;
  eventStream stream(port_);
  Json tasks = Json::array();
  for (int i = 1; i <= kItems; ++i) tasks.push_back({{"prompt", fmt::format("[[held]] question {}", i)}});
  model_.parent(routedModel::tool("h1", "parallel_tasks", Json{{"tasks", tasks}}.dump()));
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int asked = 0;
  for (int i = 0; i < kItems; ++i)
    model_.childWith("[[held]]", [&](const std::string&) {
      std::unique_lock l(mu);
      ++asked;
      cv.notify_all();
      cv.wait_for(l, std::chrono::seconds(30), [&] { return released; });
      return ScriptedTurn().Text("too late");
    });
  ASSERT_EQ(submitNow("research and stop"), 202);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return asked == 2; }));
  }
  // Adds up each mention over all deltas, without a set, so it reaches exactly 8 - 2 = 6 only if
  // each queued item is told as waiting once.
  ASSERT_TRUE(eventually([&] {
    size_t waiting = 0;
    for (const auto& d : graphDeltas(stream))
      for (const auto& node : d["nodes"]) waiting += node.value("wait", "") == "slots";
    return waiting == kItems - 2u;
  }));
  ASSERT_EQ(call(port_, "POST", "/cancel", "{}").status, 204);
  std::string stopped;
  // The gate is still shut here: the call has to end while its two running children are still held
  // by the model.
  ASSERT_TRUE(eventually([&] {
    for (const auto& f : replayTool("h1"))
      if (f.value("kind", "") == "tool_result") stopped = f["tool"].value("output", "");
    return !stopped.empty();
  }));
  {
    // Released only after the result is in, so no child could have answered in time, and 0 of 8
    // completed is the only right count.
    std::lock_guard l(mu);
    released = true;
  }
  cv.notify_all();
  EXPECT_NE(stopped.find(fmt::format("Cancelled parallel tasks after completing 0 of {} tasks:\n", kItems)),
            std::string::npos)
      << stopped;
  // Covers both kinds of item: the two that were asking the model and the six that never got a
  // slot.
  EXPECT_EQ(count(stopped, "status: cancelled\n"), static_cast<size_t>(kItems)) << stopped;

  // Two new items need slots to run in; had the stopped turn kept both, neither could start and
  // the closing text would never come.
  model_.parent(routedModel::tool("h2", "parallel_tasks",
                                  R"({"tasks":[{"prompt":"[[after]] one"},{"prompt":"[[after]] two"}]})"));
  model_.parent(routedModel::text("Both answered."));
  model_.childWith("[[after]]", routedModel::text("fine"));
  model_.childWith("[[after]]", routedModel::text("fine"));
  submit("research again", "Both answered.");
  EXPECT_TRUE(toolResult("h2").starts_with("Completed 2 parallel tasks:\n")) << toolResult("h2");
  EXPECT_EQ(count(toolResult("h2"), "status: completed\n"), 2u) << toolResult("h2");
}
