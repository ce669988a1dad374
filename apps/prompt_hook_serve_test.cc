// A prompt that the user's prompt hook stops never reaches the model, and
// the stream says so where the message was: not sent, with the hook's reason
// and the words typed, so nothing the user wrote is lost. A hook that refuses
// and one that runs out of time both stop the prompt.
#include <string>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class PromptHookServe : public ServeFixture {
 protected:
  void SetUp() override { writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"); }
};

TEST_F(PromptHookServe, AStoppedPromptIsToldWithItsWords) {
  struct Case {
    const char* name;
    const char* hook;
    const char* reason;  // in the notice's text
  };
  const Case cases[] = {
      {"the hook refuses", R"({"command":"echo not today >&2; exit 2"})", "not today"},
      {"the hook runs out of time", R"({"command":"sleep 30","timeout":1})", "ran out of time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(home_ / "settings.json")
        << std::string(R"({"hooks":{"UserPromptSubmit":[)") + c.hook + "]}}";
    start();
    const Reply r = call(port_, "POST", "/submit", nlohmann::json({{"input", "my careful words"}}).dump());
    ASSERT_EQ(r.status, 202) << r.body;
    nlohmann::json told;
    ASSERT_TRUE(eventually([&] {
      for (const nlohmann::json& e : events()) {
        if (e.value("kind", "") == "notice" && e.value("code", "") == "prompt.not_sent") told = e;
      }
      return !told.is_null();
    })) << "the stream does not say the message was not sent:\n" << call(port_, "GET", "/events/replay").body;
    EXPECT_NE(told.value("text", "").find("not sent"), std::string::npos) << told;
    EXPECT_NE(told.value("text", "").find(c.reason), std::string::npos) << told;
    EXPECT_EQ(told.value("detail", ""), "my careful words") << told;
    for (const auto& q : provider_.Requests()) {
      EXPECT_EQ(q.body.find("my careful words"), std::string::npos) << "the stopped prompt reached the model";
    }
    stopServer();
    fs::remove(tmp_.Path() / "port");
  }
}

}  // namespace
}  // namespace qm::servetest
