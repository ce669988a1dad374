// The real `quillmot serve` over HTTP with a scripted model: what a user of
// the served API reaches, end to end, in a process of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_fixture_test.h"
#include "testing/child_process.h"

namespace {

using namespace qm::servetest;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ServeTest = ServeFixture;

TEST_F(ServeTest, BackgroundJobsStartReportAwaitAndDie) {
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("b1", "bash", {R"({"command":"sleep 1; echo done > bg.txt","run_in_background":true})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("started"));
  submit("start the job", "started");
  EXPECT_THAT(toolResult("b1"), StartsWith("Started background job \"bash-1\"."));

  // Once the job has ended, the next message carries its update and wait gives its result.
  ASSERT_TRUE(eventually([&] {
    auto status = nlohmann::json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return status.is_object() && !status.contains("jobs") && fs::exists(ws_ / "bg.txt");
  }));
  provider_.Enqueue(ScriptedTurn().ToolUse("w1", "wait", {R"({"job_ids":["bash-1"]})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("waited"));
  const size_t asked = provider_.Requests().size();
  submit("is it done?", "waited");
  EXPECT_THAT(toolResult("w1"), StartsWith("[bash-1 (sleep 1; echo done > bg.txt)] done"));
  ASSERT_GT(provider_.Requests().size(), asked);
  EXPECT_NE(provider_.Requests()[asked].body.find("Background job updates since your last message: "), std::string::npos);

  // kill_shell ends the second job's whole process tree. The command runs in
  // a process namespace of its own, so its sleep is found by its arguments.
  const std::string seconds = std::to_string(100000 + ::getpid());  // no other test's sleep
  provider_.Enqueue(
      ScriptedTurn()
          .ToolUse("b2", "bash",
                   {nlohmann::json{{"command", "sleep " + seconds + " & wait"}, {"run_in_background", true}}.dump()})
          .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("second"));
  submit("start another", "second");
  int pid = 0;
  ASSERT_TRUE(eventually([&] {
    pid = qm::testing::ProcessWithArgs({"sleep", seconds});
    return pid > 0;
  }));
  EXPECT_TRUE(processAlive(pid));
  provider_.Enqueue(ScriptedTurn().ToolUse("k1", "kill_shell", {R"({"job_id":"bash-2"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("killed"));
  submit("stop it", "killed");
  EXPECT_EQ(toolResult("k1"), "Killed background job \"bash-2\".");
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); })) << "pid " << pid << " outlived kill_shell";
}

// Listing sessions, as the page does when it opens, titles only the session
// the user has open: an old session's first message never goes to the model.
TEST_F(ServeTest, ListingSessionsTitlesOnlyTheOpenSession) {
  auto titleRequests = [&](std::string_view about) {
    size_t n = 0;
    for (const auto& r : provider_.Requests()) {
      if (r.body.find("Generate a very short title") != std::string::npos && r.body.find(about) != std::string::npos) ++n;
    }
    return n;
  };
  provider_.Enqueue(ScriptedTurn().Text("old answer"));
  submit("an old question about parsers", "old answer");
  // The turn may still be landing: a busy session is asked again.
  ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/new", "{}").status == 204; }));
  restart();  // the old session is now only on disk

  auto listed = bodyOf(call(port_, "GET", "/sessions"));
  ASSERT_TRUE(listed.is_array());
  bool found = false;
  for (const auto& s : listed) {
    if (s.value("title", "") != "an old question about parsers") continue;
    found = true;
    EXPECT_FALSE(s.value("current", false));
  }
  EXPECT_TRUE(found) << "the old session is listed under its preview: " << listed.dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // a title worker would have asked by now
  EXPECT_EQ(titleRequests("an old question about parsers"), 0u);

  // The session the user opens is titled.
  std::string old;
  for (const auto& s : listed) {
    if (s.value("title", "") == "an old question about parsers") old = s.value("path", "");
  }
  provider_.Enqueue(ScriptedTurn().Text("Parser question"));
  ASSERT_EQ(call(port_, "POST", "/resume", nlohmann::json{{"path", old}}.dump()).status, 204);
  call(port_, "GET", "/sessions");
  EXPECT_TRUE(eventually([&] { return titleRequests("an old question about parsers") == 1; }));
  EXPECT_TRUE(eventually([&] {
    for (const auto& s : bodyOf(call(port_, "GET", "/sessions"))) {
      if (s.value("title", "") == "Parser question") return true;
    }
    return false;
  }));
}

// The session's tokens in and out, summed over its model calls, for the header.
TEST_F(ServeTest, StatusCarriesTheSessionsTokensInAndOut) {
  EXPECT_EQ(bodyOf(call(port_, "GET", "/status"))["sessionTokens"], (nlohmann::json{{"input", 0}, {"output", 0}}));
  provider_.Enqueue(ScriptedTurn().ToolUse("r1", "read", {R"({"path":"none.txt"})"}).StopReason("tool_use").Usage(1200, 80));
  provider_.Enqueue(ScriptedTurn().Text("first").Usage(1500, 20));
  submit("one", "first");
  ASSERT_TRUE(eventually([&] { return bodyOf(call(port_, "GET", "/status"))["sessionTokens"]["input"] == 2700; }));
  EXPECT_EQ(bodyOf(call(port_, "GET", "/status"))["sessionTokens"]["output"], 100);
  // A new session starts from nothing again.
  ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/new", "{}").status == 204; }));
  EXPECT_EQ(bodyOf(call(port_, "GET", "/status"))["sessionTokens"]["input"], 0);
}

// Requests the pane cannot serve in its state, or bodies it cannot take, are
// the client's matter: each is refused with its own code, never a 500.
TEST_F(ServeTest, RequestsTheStateCannotServeAreRefusedWithTheirOwnCodes) {
  ASSERT_EQ(nlohmann::json::parse(call(port_, "GET", "/status").body).value("sessionPath", "x"), "")
      << "the session is saved already";
  const std::string root = ws_.string();
  struct Case {
    std::string method, path, body;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"POST", "/inbox/pause", "{}", 409, "inbox.no_session"},
      {"POST", "/inbox/resume", "{}", 409, "inbox.no_session"},
      {"POST", "/forget", R"({"name":"nosuch"})", 400, "memory.forget_failed"},
      {"POST", "/rewind", R"({"turn":3,"scope":"code"})", 409, "rewind.unavailable"},
      {"POST", "/runtimes", nlohmann::json({{"root", root + std::string(1, '\0') + "/x"}}).dump(), 400,
       "request.bad_body"},
      {"POST", "/runtimes", R"({"root":7})", 400, "request.bad_body"},
      {"POST", "/runtimes", nlohmann::json({{"root", root}, {"extra", true}}).dump(), 400, "request.bad_body"},
  };
  const size_t panes = nlohmann::json::parse(call(port_, "GET", "/runtimes").body).size();
  for (const Case& c : cases) {
    auto r = call(port_, c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.is_object() ? j.value("code", "") : "", c.code) << c.path << ": " << r.body;
  }
  EXPECT_EQ(nlohmann::json::parse(call(port_, "GET", "/runtimes").body).size(), panes) << "no pane opened";
}

}  // namespace
