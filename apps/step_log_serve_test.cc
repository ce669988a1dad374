// The event log under a running turn of `quillmot serve`: the server keeps
// the log its steps go to open between them, and a log replaced meanwhile
// is no longer that file. The steps after the change must reach the log the
// session's name leads to, not the file left open, so that a kill then loses
// nothing the stream showed complete.
#include <string>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class StepLogServe : public ServeFixture {
 protected:
  void SetUp() override {
    // The tool that replaces the log runs outside the sandbox, which hides the program's folders.
    writeHome(
        "[permissions]\nmode = \"allow\"\n\n[sandbox]\nbash = \"off\"\n\n[desktop]\n"
        "default_tool_approval_mode = \"yolo\"\n\n");
    start();
  }
  std::string sessionPath() { return bodyOf(call(port_, "GET", "/status")).value("sessionPath", ""); }
  // Whether the stream showed the call's result.
  bool resultShown(std::string_view id) {
    for (const json& e : events()) {
      if (e.value("kind", "") == "tool_result" && e.contains("tool") && e["tool"].value("id", "") == id) return true;
    }
    return false;
  }
  void enqueueBash(const std::string& id, const std::string& command) {
    provider_.Enqueue(ScriptedTurn().ToolUse(id, "bash", {json({{"command", command}}).dump()}).StopReason("tool_use"));
  }
};

TEST_F(StepLogServe, StepsAfterTheLogIsReplacedMidTurnSurviveAKill) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("first question", "first answer");
  const std::string session = sessionPath();
  ASSERT_FALSE(session.empty());
  const std::string log = fs::path(session).replace_extension(".events.jsonl").string();
  ASSERT_TRUE(fs::exists(log)) << log;

  // A step written onto the log as the turn found it; a command that
  // replaces the log with a copy of itself, so soon after that the server
  // still holds the old file open, its result written after the change; a
  // command that holds the turn open for the kill, before the save at the
  // turn's end could set anything right.
  const fs::path hold = tmp_.Path() / "hold";
  enqueueBash("before", "echo before-$((20+1))");
  enqueueBash("replace", "cp -p '" + log + "' '" + log + ".copy' && mv '" + log + ".copy' '" + log +
                             "' && echo replace-$((20+1))");
  enqueueBash("held", "while [ ! -e '" + hold.string() + "' ]; do sleep 0.05; done");
  ASSERT_EQ(submitOnly("run three commands").status, 202);
  ASSERT_TRUE(eventually([&] { return resultShown("replace"); })) << call(port_, "GET", "/events/replay").body;
  ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/events/replay").body.find("held") != std::string::npos; }));

  kill9();
  std::ofstream(hold) << "";
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
  const std::string h = history().dump();
  for (const char* kept : {"first answer", "before-21", "replace-21"}) {
    EXPECT_NE(h.find(kept), std::string::npos) << kept << " is lost: " << h;
  }
}

}  // namespace
}  // namespace qm::servetest
