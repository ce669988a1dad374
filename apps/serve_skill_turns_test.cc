// Host-run skill turns through the real program:
// `quillmot serve` on the scripted model, driven over HTTP. A slash command
// of a sub-agent skill is answered by the skill's sub-agent as a run_skill
// call of the host.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "serve_fixture_test.h"

namespace qm {
namespace {

using servetest::call;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;
namespace fs = std::filesystem;

class ServeSkillTurns : public servetest::ServeFixture {
 protected:
  void post(const std::string& input) {
    servetest::Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", json({{"input", input}}).dump());
      return r.status != 409;
    });
    ASSERT_EQ(r.status, 202) << input << ": " << r.body;
  }
  bool idle() {
    auto status = json::parse(call(port_, "GET", "/status").body, nullptr, false);
    return status.is_object() && status.value("running", true) == false;
  }
  // The kinds of the events from the first turn_started after skip on, with
  // the tool call id of tool events.
  std::vector<std::string> kindsFrom(size_t skip) {
    std::vector<std::string> out;
    auto all = events();
    for (size_t i = skip; i < all.size(); i++) {
      std::string k = all[i]["kind"];
      if (k == "notice" || k == "usage" || k == "turn_phase" || k == "status" || k == "turn_done" ||
          k == "checkpoint")
        continue;
      if (all[i].contains("tool") && all[i]["tool"].is_object()) k += ":" + all[i]["tool"].value("id", "");
      out.push_back(k);
    }
    return out;
  }
};

// "/explore TASK" starts no turn of the conversation's model: the explore
// sub-agent answers, and the conversation gains the task and the answer.
TEST_F(ServeSkillTurns, ASubagentSkillAnswersItsOwnSlashCommand) {
  provider_.Enqueue(ScriptedTurn().Text("Run is called from main.go:3.").StopReason("end_turn"));
  const size_t before = events().size();
  post("/explore find the callers of Run");
  ASSERT_TRUE(eventually([&] {
    auto h = history();
    return h.size() >= 3 && h.back().value("role", "") == "assistant";
  }));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  auto h = history();
  // The system prompt, then one user and one assistant message.
  ASSERT_EQ(h.size(), 3u) << h.dump();
  EXPECT_EQ(h[1].value("role", ""), "user");
  EXPECT_NE(h[1].value("content", "").find("find the callers of Run"), std::string::npos) << h[1].dump();
  const std::string answer = h[2].value("content", "");
  EXPECT_TRUE(answer.starts_with("Subagent reference: sa_")) << answer;
  EXPECT_NE(answer.find("Final answer:\nRun is called from main.go:3."), std::string::npos) << answer;
  // Only the sub-agent asked the model.
  ASSERT_EQ(provider_.Requests().size(), 1u);

  json dispatch, result;
  for (const json& e : events()) {
    if (!e.contains("tool") || e["tool"].value("id", "") != "slash-skill-1") continue;
    if (e["kind"] == "tool_dispatch") dispatch = e["tool"];
    if (e["kind"] == "tool_result") result = e["tool"];
  }
  EXPECT_EQ(dispatch.value("name", ""), "run_skill") << dispatch.dump();
  EXPECT_EQ(dispatch.value("args", ""), R"({"arguments":"find the callers of Run","name":"explore"})");
  EXPECT_EQ(result.value("output", ""), answer);
  auto kinds = kindsFrom(before);
  auto at = std::find(kinds.begin(), kinds.end(), "turn_started");
  ASSERT_NE(at, kinds.end());
  std::vector<std::string> tail(at, kinds.end());
  // The sub-agent's own events carry its tool ids; the host's call is the frame.
  std::erase_if(tail, [](const std::string& k) {
    return (k.starts_with("tool_") && k.find("slash-skill-") == std::string::npos) || k == "turn_started:";
  });
  // The transient "text" event is not kept for replay; the message is.
  ASSERT_GE(tail.size(), 4u) << ::testing::PrintToString(tail);
  EXPECT_EQ(tail[0], "turn_started");
  EXPECT_EQ(tail[1], "tool_dispatch:slash-skill-1");
  EXPECT_NE(std::find(tail.begin(), tail.end(), "tool_result:slash-skill-1"), tail.end());
  EXPECT_EQ(tail.back(), "message") << ::testing::PrintToString(tail);

  // A blank task is refused; the next call takes the next id.
  post("/explore");
  ASSERT_TRUE(eventually([&] {
    for (const json& e : events())
      if (e["kind"] == "notice" && e.value("text", "") == "usage: /explore <task>") return true;
    return false;
  }));
  provider_.Enqueue(ScriptedTurn().Text("No callers of Stop.").StopReason("end_turn"));
  post("/explore find the callers of Stop");
  ASSERT_TRUE(eventually([&] {
    auto h2 = history();
    return h2.size() == 5 && h2.back().value("role", "") == "assistant";
  }));
  bool second = false;
  for (const json& e : events())
    second = second || (e["kind"] == "tool_dispatch" && e["tool"].value("id", "") == "slash-skill-2");
  EXPECT_TRUE(second);
}

// The sub-agent of a skill run as a slash command writes through a clone of
// the turn's observer: its file is in the turn's checkpoint, a code rewind
// takes it back, and the rewind leaves nothing of its own behind.
TEST_F(ServeSkillTurns, ASubagentSkillsWritesAreInTheTurnsCheckpoint) {
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  fs::create_directories(ws_ / ".quillmot" / "skills" / "scribe");
  std::ofstream(ws_ / ".quillmot" / "skills" / "scribe" / "SKILL.md")
      << "---\ndescription: Writes what it is asked to\ncontext: fork\n---\nWrite the file you are asked for.\n";
  provider_.Enqueue(
      ScriptedTurn().ToolUse("w1", "write_file", {R"({"path":"notes.txt","content":"N\n"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Wrote notes.txt.").StopReason("end_turn"));
  post("/scribe write notes.txt");
  ASSERT_TRUE(eventually([&] { return fs::exists(ws_ / "notes.txt") && idle(); }));
  json list;
  ASSERT_TRUE(eventually([&] {
    list = json::parse(call(port_, "GET", "/checkpoints").body, nullptr, false);
    return list.is_array() && !list.empty() && list.back().value("files", 0) == 1;
  })) << list.dump();
  auto prepared = call(port_, "POST", "/rewind/prepare", json{{"turn", list.back()["turn"]}, {"scope", "code"}}.dump());
  auto plan = json::parse(prepared.body, nullptr, false);
  ASSERT_TRUE(plan.is_object() && plan.value("canFiles", false)) << prepared.body;
  auto res = call(port_, "POST", "/rewind/commit", json{{"planId", plan["planId"]}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(fs::exists(ws_ / "notes.txt"));
  for (const auto& e : fs::recursive_directory_iterator(ws_)) {
    EXPECT_EQ(e.path().filename().string().find(".quillmot-"), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace qm
