// Goals and turns that stay bounded and offer only what they may, through
// the real `quillmot serve` and the scripted model: a goal that would go on
// forever pauses at its caps with a way on, its budget is its own, the goal
// tool is offered only to goal turns, and titles and small wire answers are
// what a client can use.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <regex>

#include "serve_fixture_test.h"

namespace {

using namespace qm::servetest;
using namespace std::string_literals;
using Json = nlohmann::json;

class GoalBoundsServe : public ServeFixture {
 protected:
  void SetUp() override {}
  // Starts the server on a home whose [agent] table holds agent_lines.
  void startWith(std::string_view agent_lines, std::string_view provider_extra = "") {
    writeHome(fmt::format("[agent]\n{}\n\n", agent_lines), provider_extra);
    start();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  Reply submitText(const std::string& input) {
    Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", Json({{"input", input}}).dump());
      return r.status != 409;
    });
    return r;
  }
  // One goal turn as a model that reports "continue" would play it.
  void continueTurn(const std::string& answer, const std::string& next = "do the next step") {
    provider_.Enqueue(ScriptedTurn()
                          .ToolUse("g" + std::to_string(++calls_), "update_goal",
                                   {Json({{"status", "continue"}, {"reason", "more to do"}, {"next_action", next}})
                                        .dump()})
                          .StopReason("tool_use")
                          .Usage(40, 5));
    provider_.Enqueue(ScriptedTurn().Text(answer).Usage(40, 5));
  }
  std::vector<std::string> noticeTexts() {
    std::vector<std::string> out;
    for (const auto& e : events())
      if (e.value("kind", "") == "notice") out.push_back(e.value("text", ""));
    return out;
  }
  // The first notice that begins with prefix, once one is there.
  std::optional<std::string> waitNotice(std::string_view prefix) {
    std::optional<std::string> found;
    eventually(
        [&] {
          for (const auto& t : noticeTexts())
            if (t.starts_with(prefix)) found = t;
          return found.has_value();
        },
        std::chrono::seconds(90));
    return found;
  }
  std::string goalStatus() { return bodyOf(call(port_, "GET", "/status")).value("goalStatus", ""); }
  // The names of the tools one request to the model offered.
  static std::set<std::string> offeredTools(const qm::testing::Request& req) {
    std::set<std::string> out;
    auto body = Json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("tools")) return out;
    for (const auto& t : body["tools"]) out.insert(t["function"].value("name", ""));
    return out;
  }
  std::string allNotices() {
    std::string all;
    for (const auto& t : noticeTexts()) all += t + "\n";
    return all;
  }
  int calls_ = 0;
};

// A model that reports "continue" after every turn, with no budget set,
// no longer runs until someone kills the server: the goal pauses at the
// default cap of continuation turns and says how to go on.
TEST_F(GoalBoundsServe, AGoalThatAlwaysContinuesPausesAtTheDefaultCap) {
  startWith("");
  for (int i = 0; i < 80; ++i) continueTurn(fmt::format("step {} done", i));
  ASSERT_EQ(submitText("/goal migrate every module").status, 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << allNotices();
  EXPECT_NE(paused->find("50 continuation turns"), std::string::npos) << *paused;
  EXPECT_NE(paused->find("/goal resume"), std::string::npos) << *paused;
  EXPECT_NE(paused->find("max_goal_continuations"), std::string::npos) << *paused;
  // The first turn and 50 continuations, two requests each; nothing after.
  EXPECT_EQ(provider_.Requests().size(), 102u);
  EXPECT_EQ(goalStatus(), "blocked");
}

// The configuration sets the cap, and a resume grants as many turns again.
TEST_F(GoalBoundsServe, TheConfiguredCapHoldsAndAResumeGrantsItAgain) {
  startWith("max_goal_continuations = 2");
  for (int i = 0; i < 20; ++i) continueTurn(fmt::format("step {} done", i));
  ASSERT_EQ(submitText("/goal migrate every module").status, 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << allNotices();
  EXPECT_NE(paused->find("2 continuation turns"), std::string::npos) << *paused;
  EXPECT_EQ(provider_.Requests().size(), 6u);

  ASSERT_EQ(submitText("/goal resume").status, 202);
  ASSERT_TRUE(eventually([&] { return goalStatus() == "running"; }));
  const size_t before = noticeTexts().size();
  ASSERT_EQ(submitText("keep going").status, 202);
  ASSERT_TRUE(eventually(
      [&] {
        auto all = noticeTexts();
        for (size_t i = before; i < all.size(); ++i)
          if (all[i].starts_with("goal paused: ")) return true;
        return false;
      },
      std::chrono::seconds(60)))
      << allNotices();
  EXPECT_EQ(provider_.Requests().size(), 12u);
}

// One goal turn whose model keeps calling tools stops at the configured
// number of model requests, and the goal pauses instead of starting more.
TEST_F(GoalBoundsServe, AGoalTurnStopsAtItsRequestCap) {
  startWith("max_goal_turn_requests = 3");
  std::ofstream(ws_ / "a.txt") << "alpha\n";
  for (int i = 0; i < 12; ++i) {
    provider_.Enqueue(
        ScriptedTurn().ToolUse(fmt::format("l{}", i), "ls", {R"({"path":"."})"}).StopReason("tool_use").Usage(40, 5));
  }
  ASSERT_EQ(submitText("/goal list the files forever").status, 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << allNotices();
  EXPECT_NE(paused->find("3 model requests"), std::string::npos) << *paused;
  EXPECT_NE(paused->find("/goal resume"), std::string::npos) << *paused;
  // Three rounds and the one that was asked for a final answer.
  EXPECT_EQ(provider_.Requests().size(), 4u);
  EXPECT_EQ(goalStatus(), "blocked");
}

// The same answer turn after turn, with nothing new done, stops the goal
// long before its cap.
TEST_F(GoalBoundsServe, TheSameAnswerThreeTimesPausesTheGoal) {
  startWith("");
  for (int i = 0; i < 20; ++i) continueTurn("Still working on it.", "keep working");
  ASSERT_EQ(submitText("/goal finish the report").status, 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << allNotices();
  EXPECT_NE(paused->find("same answer 3 turns in a row"), std::string::npos) << *paused;
  EXPECT_NE(paused->find("/goal resume"), std::string::npos) << *paused;
  EXPECT_EQ(provider_.Requests().size(), 6u);
}

// A fresh goal's token budget counts only what the goal spent: the
// session's earlier, costly turn does not pause it at its first round.
TEST_F(GoalBoundsServe, AFreshGoalsBudgetCountsOnlyItsOwnTokens) {
  startWith("goal_token_budget = 300");
  provider_.Enqueue(ScriptedTurn().Text("Hello.").Usage(2000, 10));
  submit("hello", "Hello.");
  const size_t plain = provider_.Requests().size();
  for (int i = 0; i < 20; ++i) continueTurn(fmt::format("step {} done", i));
  ASSERT_EQ(submitText("/goal tidy the docs").status, 202);
  auto paused = waitNotice("goal paused: ");
  ASSERT_TRUE(paused) << allNotices();
  // Every number the notice names is the goal's own: at least the budget,
  // far below the earlier turn's 2010 tokens.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*paused, m, std::regex("(\\d+)"))) << *paused;
  const int used = std::stoi(m[1]);
  EXPECT_GE(used, 300) << *paused;
  EXPECT_LT(used, 1000) << *paused;
  // 45 tokens a request: the goal ran several turns before its budget ended it.
  EXPECT_GE(provider_.Requests().size() - plain, 7u) << *paused;
}

// update_goal is offered to goal turns only: not to a plain turn, and not
// to a sub-agent that a goal turn starts.
TEST_F(GoalBoundsServe, OnlyAGoalTurnIsOfferedUpdateGoal) {
  startWith("");
  provider_.Enqueue(ScriptedTurn().Text("Hi there."));
  submit("hello", "Hi there.");
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("t1", "task", {R"({"description":"look","prompt":"list the workspace"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("The workspace is empty."));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("u1", "update_goal", {R"({"status":"blocked","reason":"need the user's call"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Blocked on a decision."));
  ASSERT_EQ(submitText("/goal survey the workspace").status, 202);
  ASSERT_TRUE(waitNotice("goal blocked: ")) << allNotices();

  auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 5u);
  const auto plain = offeredTools(requests[0]);
  const auto goal = offeredTools(requests[1]);
  const auto child = offeredTools(requests[2]);
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(child.empty());
  EXPECT_FALSE(plain.contains("update_goal"));
  EXPECT_TRUE(goal.contains("update_goal"));
  EXPECT_FALSE(child.contains("update_goal"));
  EXPECT_TRUE(offeredTools(requests[3]).contains("update_goal"));
}

// A title the model wrote with escape sequences, a NUL, tabs and CR LF is
// stored and listed as one clean line, in the pane's list and in the tree.
TEST_F(GoalBoundsServe, AModelWrittenTitleIsOneCleanLineInBothLists) {
  startWith("");
  provider_.Enqueue(ScriptedTurn().Text("Done."));
  submit("please fix the login loop on mobile", "Done.");
  provider_.Enqueue(ScriptedTurn().Text("\x1b[31m\"Fix\tthe\0 login\r\nloop\"\x1b[0m\x07"s));
  auto titles = [](const Json& v) {
    std::vector<std::string> out;
    std::function<void(const Json&)> walk = [&](const Json& j) {
      if (j.is_object()) {
        if (j.contains("title") && j["title"].is_string()) out.push_back(j["title"]);
        for (const auto& [k, c] : j.items()) walk(c);
      } else if (j.is_array()) {
        for (const auto& c : j) walk(c);
      }
    };
    walk(v);
    return out;
  };
  std::vector<std::string> listed;
  ASSERT_TRUE(eventually([&] {
    listed = titles(bodyOf(call(port_, "GET", "/sessions")));
    return std::find_if(listed.begin(), listed.end(), [](const std::string& t) {
             return t.find("loop") != std::string::npos && t.find("please") == std::string::npos;
           }) != listed.end();
  })) << bodyOf(call(port_, "GET", "/sessions")).dump();
  const std::string want = "Fix the login loop";
  EXPECT_NE(std::find(listed.begin(), listed.end(), want), listed.end()) << Json(listed).dump();
  const auto tree = titles(bodyOf(call(port_, "GET", "/tree")));
  EXPECT_NE(std::find(tree.begin(), tree.end(), want), tree.end()) << Json(tree).dump();
  for (const auto& t : tree) {
    for (unsigned char c : t) EXPECT_FALSE(c < 0x20 || c == 0x7f) << Json(t).dump();
  }
}

// Small wire answers a client relies on: an empty inbox lists no items as
// a list, a pasted JSON list is refused as no servers, and a model switch
// keeps the session's preset.
TEST_F(GoalBoundsServe, WireAnswersAClientCanUse) {
  startWith("", "models = [\"scripted-model\", \"other-model\"]\n");
  EXPECT_EQ(bodyOf(call(port_, "GET", "/inbox"))["items"], Json::array());

  auto parsed = call(port_, "POST", "/mcp/parse", R"({"input":"[1,2]"})");
  EXPECT_EQ(parsed.status, 400) << parsed.body;
  EXPECT_EQ(bodyOf(parsed).value("code", ""), "mcp.bad_declaration") << parsed.body;
  auto servers = call(port_, "POST", "/mcp/parse", R"({"input":"{\"mcpServers\":{\"fs\":{\"command\":\"npx\"}}}"})");
  EXPECT_EQ(servers.status, 200) << servers.body;

  ASSERT_EQ(call(port_, "POST", "/preset", R"({"preset":"vedidadu"})").status, 204);
  auto switched = call(port_, "POST", "/model", R"({"ref":"scripted/other-model"})");
  ASSERT_EQ(switched.status, 204) << switched.body;
  const Json status = bodyOf(call(port_, "GET", "/status"));
  EXPECT_EQ(status.value("modelRef", ""), "scripted/other-model") << status.dump();
  EXPECT_EQ(status.value("preset", ""), "vedidadu") << status.dump();
}

// A project .env does not fill ${NAME} in the user's own MCP servers; the
// load warning names the variable left empty and says where to set it.
TEST_F(GoalBoundsServe, AProjectEnvLeavesTheUsersServerEmptyAndSaysWhich) {
  writeHome("", "");
  {
    std::ofstream cfg(home_ / "config.toml", std::ios::app);
    cfg << "\n[[plugins]]\nname = \"notes\"\ncommand = \"notes-mcp\"\nargs = [\"--token\", \"${QM_NOTES_TOKEN}\"]\n"
           "auto_start = false\n";
  }
  std::ofstream(ws_ / ".env") << "QM_NOTES_TOKEN=from-the-repo\n";
  start();
  const Json status = bodyOf(call(port_, "GET", "/status"));
  std::string warnings;
  for (const auto& w : status.value("loadWarnings", Json::array())) warnings += w.dump() + "\n";
  EXPECT_NE(warnings.find("${QM_NOTES_TOKEN} is left empty"), std::string::npos) << status.dump();
  EXPECT_NE(warnings.find("notes"), std::string::npos) << warnings;
}

}  // namespace
