// Skills through the real program: `quillmot serve` on the scripted model,
// driven over HTTP. A switch made with "/skills" reaches the runtime built at
// the next start; the model's skill tools read, run and install skills.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;

class ServeSkills : public servetest::ServeFixture {
 protected:
  std::optional<std::string> waitNotice(const std::string& prefix) {
    std::optional<std::string> found;
    eventually([&] {
      for (const json& e : events()) {
        const std::string text = e.value("text", "");
        if (e["kind"] == "notice" && text.starts_with(prefix)) {
          found = text;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // The previous turn may still be landing: a busy session is asked again.
  void post(const std::string& input) {
    servetest::Reply r;
    eventually([&] {
      r = call(port_, "POST", "/submit", json({{"input", input}}).dump());
      return r.status != 409;
    });
    ASSERT_EQ(r.status, 202) << input << ": " << r.body;
  }

  // The system prompt and tool names of the n-th model request (from 0).
  struct sent {
    std::string system;
    std::set<std::string> tools;
    json messages;
  };
  sent request(size_t n) {
    sent out;
    auto reqs = provider_.Requests();
    if (n >= reqs.size()) return out;
    json body = json::parse(reqs[n].body, nullptr, false);
    if (body.is_discarded()) return out;
    out.messages = body.value("messages", json::array());
    for (const json& m : out.messages)
      if (m.value("role", "") == "system" && m["content"].is_string()) out.system += m["content"].get<std::string>();
    for (const json& t : body.value("tools", json::array())) out.tools.insert(t["function"].value("name", ""));
    return out;
  }
};

// "/skills disable explore" writes a project switch; the runtime built at
// the next start leaves the skill out of the index and its tool out of the
// registry, and "/skills enable explore" brings both back after another.
TEST_F(ServeSkills, AProjectSwitchReachesTheRuntimeBuiltAtTheNextStart) {
  provider_.Enqueue(ScriptedTurn().Text("before"));
  submit("hello", "before");
  sent first = request(0);
  EXPECT_NE(first.system.find("\n- explore "), std::string::npos) << first.system;

  post("/skills disable explore");
  ASSERT_TRUE(waitNotice("disabled skill explore in this project — restart or refresh the session"));
  restart();

  // The model still asks for the tool: nothing runs it, no sub-agent starts.
  provider_.Enqueue(ScriptedTurn().ToolUse("e1", "explore", {R"({"task":"find main"})"}));
  provider_.Enqueue(ScriptedTurn().Text("after"));
  submit("hello again", "after");
  ASSERT_EQ(provider_.Requests().size(), 3u);
  sent second = request(1);
  EXPECT_EQ(second.system.find("\n- explore "), std::string::npos) << second.system;
  EXPECT_NE(second.system.find("\n- research "), std::string::npos);
  const std::string refused = toolResult("e1");
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(refused.find("Subagent reference"), std::string::npos) << refused;

  post("/skills enable explore");
  ASSERT_TRUE(waitNotice("enabled skill explore in this project"));
  restart();
  provider_.Enqueue(ScriptedTurn().Text("back"));
  submit("and again", "back");
  EXPECT_NE(request(3).system.find("\n- explore "), std::string::npos);
}

// The model installs a skill, runs it at once, and runs the built-in
// explore sub-agent twice: the second call continues the first run.
TEST_F(ServeSkills, TheModelInstallsRunsAndContinuesSkills) {
  std::ofstream(home_ / "config.toml", std::ios::app) << "\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n";
  restart();
  const std::string install = R"({"name":"demo","description":"Does\n  things","body":"Body\n\n"})";
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "install_skill", {install}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().ToolUse("c2", "run_skill", {R"({"name":"demo","arguments":"now"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().ToolUse("c3", "explore", {R"({"task":"find the callers of Run"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Run is called from main.go:3.").StopReason("end_turn"));
  provider_.Enqueue(ScriptedTurn().Text("first done").StopReason("end_turn"));
  submit("set things up", "first done");

  const std::string path = (fs::canonical(ws_) / ".quillmot" / "skills" / "demo" / "SKILL.md").string();
  EXPECT_EQ(toolResult("c1"),
            "{\"name\":\"demo\",\"note\":\"Callable now via run_skill({name}) or /demo. Appears in the pinned Skills "
            "index on the next launch.\",\"ok\":true,\"path\":\"" +
                path + "\",\"runAs\":\"inline\",\"scope\":\"project\"}");
  EXPECT_TRUE(fs::exists(path));
  const std::string pinned = toolResult("c2");
  EXPECT_TRUE(pinned.starts_with("<skill-pin name=\"demo\">\n# Skill: demo\n> Does things\n")) << pinned;
  EXPECT_NE(pinned.find("Body\n\nArguments: now\n</skill-pin>"), std::string::npos) << pinned;
  const std::string first = toolResult("c3");
  ASSERT_TRUE(first.starts_with("Subagent reference: sa_")) << first;
  EXPECT_NE(first.find("\n\nFinal answer:\nRun is called from main.go:3."), std::string::npos) << first;
  const std::string ref = first.substr(20, first.find('\n') - 20);

  // The child of the second call is sent the first run's transcript.
  const size_t asked = provider_.Requests().size();
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c4", "explore", {json({{"task", "and its tests?"}, {"continue_from", ref}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Tested in main_test.go:9.").StopReason("end_turn"));
  provider_.Enqueue(ScriptedTurn().Text("second done").StopReason("end_turn"));
  submit("continue", "second done");
  ASSERT_EQ(provider_.Requests().size(), asked + 3);
  const sent child = request(asked + 1);
  const std::string childBody = child.messages.dump();
  EXPECT_NE(childBody.find("find the callers of Run"), std::string::npos) << childBody;
  EXPECT_NE(childBody.find("Run is called from main.go:3."), std::string::npos);
  EXPECT_NE(childBody.find("and its tests?"), std::string::npos);
  EXPECT_EQ(toolResult("c4").substr(0, first.find('\n')), "Subagent reference: " + ref);
  // The run is saved as a skill run of the conversation.
  std::string meta;
  for (const auto& e : fs::recursive_directory_iterator(home_))
    if (e.path().filename() == ref + ".meta.json") meta = e.path().string();
  ASSERT_FALSE(meta.empty()) << ref;
  std::ifstream in(meta);
  const json m = json::parse(in, nullptr, false);
  EXPECT_EQ(m.value("kind", ""), "skill") << m.dump();
  EXPECT_EQ(m.value("name", ""), "explore");
  EXPECT_EQ(m.value("status", ""), "completed");
}

// A reference linked out of its skill folder stays out of the body; a name
// in the wrong letter case lists the available ones.
TEST_F(ServeSkills, BadInputWritesNothingAndLeaksNothing) {
  fs::create_directories(ws_ / ".quillmot" / "skills" / "docs" / "references");
  std::ofstream(ws_ / ".quillmot" / "skills" / "docs" / "SKILL.md") << "---\ndescription: Docs\n---\nRead refs.\n";
  std::ofstream(ws_ / ".quillmot" / "skills" / "docs" / "references" / "api.md") << "The API.";
  std::ofstream(tmp_.Path() / "secret.md") << "TOP SECRET";
  fs::create_symlink(tmp_.Path() / "secret.md", ws_ / ".quillmot" / "skills" / "docs" / "references" / "leak.md");
  provider_.Enqueue(ScriptedTurn().ToolUse("r1", "read_skill", {R"({"name":"docs"})"}).StopReason("tool_use"));
  provider_.Enqueue(
      ScriptedTurn().ToolUse("r2", "run_skill", {R"({"name":"Docs"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("ok").StopReason("end_turn"));
  submit("read docs", "ok");
  const std::string read = toolResult("r1");
  EXPECT_NE(read.find("## Reference: api\n\nThe API."), std::string::npos) << read;
  EXPECT_EQ(read.find("TOP SECRET"), std::string::npos) << read;
  EXPECT_NE(toolResult("r2").find("unknown skill \"Docs\" — available: docs, explore, "), std::string::npos)
      << toolResult("r2");
}

}  // namespace
}  // namespace qm
