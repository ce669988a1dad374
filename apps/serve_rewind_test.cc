// Checkpoints through the real `quillmot serve`: the turns' files listed,
// rewound with the conversation, undone, refused when edited by hand, and
// one file reverted on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "serve_fixture_test.h"

namespace {

using namespace qm::servetest;
using ::testing::ElementsAre;
using Json = nlohmann::json;

class ServeRewindTest : public ServeFixture {
 protected:
  // A look at the file after the writes: the turn's readiness check wants a
  // command after the latest write.
  void check(const std::string& id) {
    provider_.Enqueue(ScriptedTurn().ToolUse(id, "bash", {R"({"command":"cat a.txt"})"}).StopReason("tool_use"));
  }
  // Turn 0 writes a.txt "one"; turn 1 edits it to "two" and creates c.txt.
  void twoTurns() {
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
    provider_.Enqueue(
        ScriptedTurn().ToolUse("w1", "write_file", {R"({"path":"a.txt","content":"one"})"}).StopReason("tool_use"));
    check("b1");
    provider_.Enqueue(ScriptedTurn().Text("a.txt holds one"));
    submit("create a.txt holding one", "a.txt holds one");
    provider_.Enqueue(ScriptedTurn()
                          .ToolUse("e1", "edit_file", {R"({"path":"a.txt","old_string":"one","new_string":"two"})"})
                          .StopReason("tool_use"));
    provider_.Enqueue(
        ScriptedTurn().ToolUse("w2", "write_file", {R"({"path":"c.txt","content":"cee"})"}).StopReason("tool_use"));
    check("b2");
    provider_.Enqueue(ScriptedTurn().Text("a.txt holds two, c.txt exists"));
    submit("change one to two and add c.txt", "a.txt holds two, c.txt exists");
    ASSERT_EQ(read("a.txt"), "two");
    // The answer lands before the turn has ended.
    ASSERT_TRUE(eventually([&] {
      auto status = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
      return status.is_object() && status.value("running", true) == false;
    }));
  }
  std::string read(const std::string& name) {
    std::ifstream in(ws_ / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : std::string("<missing>");
  }
  Json post(const std::string& route, const Json& body, int* status = nullptr) {
    auto r = call(port_, "POST", route, body.dump());
    if (status) *status = r.status;
    auto j = Json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << route << ": " << r.body;
    return j;
  }
  std::vector<std::string> userTurns() {
    std::vector<std::string> out;
    for (const auto& m : history())
      if (m.value("role", "") == "user") out.push_back(m.value("content", "").substr(0, 12));
    return out;
  }
};

// A rewind asked for while a turn runs is refused as the request's state.
TEST_F(ServeRewindTest, APreparedRewindWhileATurnRunsIsRefusedNotAFault) {
  twoTurns();
  provider_.Enqueue(ScriptedTurn().Text("still thinking").End(ScriptedTurn::Ending::kStall));
  ASSERT_LT(call(port_, "POST", "/submit", Json{{"input", "think for a while"}}.dump()).status, 300);
  ASSERT_TRUE(eventually([&] {
    auto status = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return status.is_object() && status.value("running", false);
  }));
  int status = 0;
  auto refused = post("/rewind/prepare", {{"turn", 1}, {"scope", "both"}}, &status);
  EXPECT_EQ(status, 409) << refused.dump();
  EXPECT_EQ(refused["code"], "rewind.unavailable") << refused.dump();
  ASSERT_LT(call(port_, "POST", "/cancel", "{}").status, 300);
}

TEST_F(ServeRewindTest, TheFilesAndTheConversationRewindTogetherAndTheUndoBringsThemBack) {
  twoTurns();
  // GET /checkpoints: one checkpoint per turn with its files.
  auto list = Json::parse(call(port_, "GET", "/checkpoints").body);
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["turn"], 0);
  EXPECT_THAT(list[0]["prompt"].get<std::string>(), ::testing::HasSubstr("create a.txt holding one"));
  EXPECT_EQ(list[0]["files"], 1);
  EXPECT_EQ(list[1]["files"], 2);

  auto plan = post("/rewind/prepare", {{"turn", 1}, {"scope", "both"}});
  EXPECT_EQ(plan["canFiles"], true) << plan.dump();
  EXPECT_EQ(plan["canConversation"], true);
  EXPECT_EQ(plan["files"], Json::array({"a.txt", "c.txt"}));
  EXPECT_EQ(plan["requiresConfirmation"], false);
  int status = 0;
  auto res = post("/rewind/commit", {{"planId", plan["planId"]}}, &status);
  EXPECT_EQ(status, 200) << res.dump();
  EXPECT_EQ(res["ok"], true);
  EXPECT_EQ(res["written"], Json::array({"a.txt"}));
  EXPECT_EQ(res["deleted"], Json::array({"c.txt"}));
  EXPECT_EQ(res["undoAvailable"], true);
  EXPECT_EQ(read("a.txt"), "one");
  EXPECT_EQ(read("c.txt"), "<missing>");
  EXPECT_THAT(userTurns(), ElementsAre("create a.txt"));
  // A plan is committed once.
  auto again = post("/rewind/commit", {{"planId", plan["planId"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(again["error"], "unknown or expired plan \"" + plan["planId"].get<std::string>() + "\"");
  auto other = post("/rewind/undo", {{"transactionId", "tx-1-00000000"}}, &status);
  EXPECT_EQ(other["error"], "undo not available for \"tx-1-00000000\"");

  auto undone = post("/rewind/undo", {{"transactionId", res["transactionId"]}}, &status);
  EXPECT_EQ(status, 200) << undone.dump();
  EXPECT_EQ(undone["ok"], true);
  EXPECT_EQ(read("a.txt"), "two");
  EXPECT_EQ(read("c.txt"), "cee");
  EXPECT_THAT(userTurns(), ElementsAre("create a.txt", "change one t"));

  // A hand edit blocks the files, naming what the file holds now.
  std::ofstream(ws_ / "a.txt", std::ios::trunc) << "by hand";
  auto blocked = post("/rewind/prepare", {{"turn", 1}, {"scope", "code"}});
  EXPECT_EQ(blocked["canFiles"], false);
  EXPECT_EQ(blocked["disabledReason"], "file conflicts detected");
  ASSERT_EQ(blocked["conflicts"].size(), 1u) << blocked.dump();
  EXPECT_EQ(blocked["conflicts"][0]["reason"], "manual_edit");
  EXPECT_EQ(blocked["conflicts"][0]["path"], "a.txt");
  EXPECT_TRUE(blocked["conflicts"][0].contains("currentSha"));

  // One file on its own: the hand edit needs a resolution.
  auto revert = post("/rewind/file/prepare", {{"path", "a.txt"}});
  EXPECT_EQ(revert["canFiles"], true) << revert.dump();
  EXPECT_EQ(revert["disabledReason"], "conflict requires explicit resolution");
  EXPECT_EQ(revert["conflicts"][0]["reason"], "manual_edit");
  auto refused = post("/rewind/file/commit", {{"planId", revert["planId"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["error"], "conflict requires explicit resolution");
  EXPECT_EQ(post("/rewind/file/commit", {{"planId", revert["planId"]}, {"resolution", "keep_current"}})["error"],
            "unknown or expired plan \"" + revert["planId"].get<std::string>() + "\"")
      << "the refused plan is gone";
  revert = post("/rewind/file/prepare", {{"path", "a.txt"}});
  auto kept = post("/rewind/file/commit", {{"planId", revert["planId"]}, {"resolution", "keep_current"}}, &status);
  EXPECT_EQ(status, 200) << kept.dump();
  EXPECT_EQ(read("a.txt"), "by hand");
  revert = post("/rewind/file/prepare", {{"path", "a.txt"}});
  auto over = post("/rewind/file/commit", {{"planId", revert["planId"]}, {"resolution", "overwrite_checkpoint"}}, &status);
  EXPECT_EQ(status, 200) << over.dump();
  EXPECT_EQ(over["ok"], true);
  EXPECT_EQ(read("a.txt"), "<missing>") << "a.txt did not exist before the session";
  // The rewind, its undo and the reverts left nothing of theirs beside the
  // user's files.
  for (const auto& e : fs::recursive_directory_iterator(ws_)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".quillmot-"), std::string::npos) << e.path();
  }
}

// A revert refused once it held the barrier still moved the workspace
// token, and the conversation did not change: a rewind previewed before it
// is refused as stale, and nothing is written.
TEST_F(ServeRewindTest, ARewindPreviewedBeforeAnotherWorkspaceChangeIsRefusedAsStale) {
  twoTurns();
  auto plan = post("/rewind/prepare", {{"turn", 1}, {"scope", "code"}});
  ASSERT_EQ(plan["canFiles"], true) << plan.dump();
  auto revert = post("/rewind/file/prepare", {{"path", "a.txt"}});
  ASSERT_EQ(revert["canFiles"], true) << revert.dump();
  ASSERT_FALSE(revert.contains("conflicts")) << revert.dump();
  std::ofstream(ws_ / "a.txt", std::ios::trunc) << "by hand";
  int status = 0;
  auto refused = post("/rewind/file/commit", {{"planId", revert["planId"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(refused["error"], "file changed since preview; preview again") << refused.dump();
  std::ofstream(ws_ / "a.txt", std::ios::trunc) << "two";

  auto stale = post("/rewind/commit", {{"planId", plan["planId"]}}, &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(stale["error"], "workspace changed since preview") << stale.dump();
  ASSERT_EQ(stale["conflicts"].size(), 1u) << stale.dump();
  EXPECT_EQ(stale["conflicts"][0]["reason"], "stale_plan");
  EXPECT_EQ(read("a.txt"), "two");
  EXPECT_EQ(read("c.txt"), "cee");
  EXPECT_THAT(userTurns(), ElementsAre("create a.txt", "change one t"));
  // A fresh preview commits.
  plan = post("/rewind/prepare", {{"turn", 1}, {"scope", "code"}});
  auto res = post("/rewind/commit", {{"planId", plan["planId"]}}, &status);
  EXPECT_EQ(status, 200) << res.dump();
  EXPECT_EQ(read("a.txt"), "one");
}

// A restart offers the newest rewind's undo again, but not once a turn came
// after the rewind: the undo would drop that turn. Nothing is written.
TEST_F(ServeRewindTest, AnUndoAfterOneMoreTurnAndARestartIsRefusedAsStale) {
  twoTurns();
  auto plan = post("/rewind/prepare", {{"turn", 1}, {"scope", "both"}});
  int status = 0;
  auto res = post("/rewind/commit", {{"planId", plan["planId"]}}, &status);
  ASSERT_EQ(status, 200) << res.dump();
  provider_.Enqueue(ScriptedTurn().Text("nothing to change"));
  submit("one more turn after the rewind", "nothing to change");
  ASSERT_TRUE(eventually([&] {
    auto now = Json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return now.is_object() && now.value("running", true) == false;
  }));
  const std::string session =
      Json::parse(call(port_, "GET", "/status").body, nullptr, false).value("sessionPath", "");
  ASSERT_FALSE(session.empty());

  // The restart's recovery offers the newest rewind's undo again.
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  fs::remove(tmp_.Path() / "port");
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", Json{{"path", session}}.dump()).status, 204);
  auto undo = post("/rewind/undo", {{"transactionId", res["transactionId"]}}, &status);
  EXPECT_EQ(status, 409) << undo.dump();
  EXPECT_EQ(undo["error"], "conversation changed since rewind");
  ASSERT_EQ(undo["conflicts"].size(), 1u) << undo.dump();
  EXPECT_EQ(undo["conflicts"][0]["reason"], "stale_plan");
  EXPECT_EQ(read("a.txt"), "one");
  EXPECT_EQ(read("c.txt"), "<missing>");
  EXPECT_THAT(userTurns(), ElementsAre("create a.txt", "one more tur"));
}

}  // namespace
