// An extension sidecar installed in the home folder of the real `quillmot
// serve`: "guard" rewrites the system prompt, keeps the model's bash call
// from running, asks the user while the runtime is built and offers an
// action, all over HTTP.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;
namespace sidecarfix = extension::sidecar::testfixture;

class ExtensionGuardServe : public ServeFixture {
 protected:
  void SetUp() override {
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n");
    sidecars_ = std::make_unique<sidecarfix::SidecarHome>(home_);
    sidecars_->Add(sidecarfix::GuardPackage());
    provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text("no shell then").Usage(10, 2));
    start();
  }

  // The id of the pending question the sidecar's request became, "" while there is none.
  std::string pendingAsk() {
    for (const Json& e : events()) {
      if (e.value("kind", "") == "ask_request" && e.contains("ask")) return e["ask"].value("id", "");
    }
    return "";
  }

  std::unique_ptr<sidecarfix::SidecarHome> sidecars_;
};

TEST_F(ExtensionGuardServe, TheGuardRewritesThePromptBlocksBashAsksAndOffersItsAction) {
  // The confirm asked during the build waited for the controller and is now a question.
  std::string ask;
  ASSERT_TRUE(eventually([&] { return !(ask = pendingAsk()).empty(); }));
  EXPECT_TRUE(sidecarfix::AnswerTo(*sidecars_, "guard", 77).is_null());
  Reply answered = call(port_, "POST", "/answer",
                        Json{{"id", ask}, {"answers", {{{"QuestionID", "value"}, {"Selected", {"Yes"}}}}}}.dump());
  ASSERT_EQ(answered.status, 204) << answered.body;
  ASSERT_TRUE(eventually([&] { return !sidecarfix::AnswerTo(*sidecars_, "guard", 77).is_null(); }));
  EXPECT_EQ(sidecarfix::AnswerTo(*sidecars_, "guard", 77)["result"],
            Json({{"cancelled", false}, {"values", {{"value", true}}}}));

  // Its action is offered and answers with the sidecar's message.
  Reply listed = call(port_, "GET", "/extensions/actions");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(bodyOf(listed), Json::parse(R"([{"pluginId":"guard","actionId":"open","label":"Open","slash":"/guard:open"}])"));
  Reply opened = call(port_, "POST", "/extensions/action", Json{{"name", "/guard:open"}}.dump());
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(bodyOf(opened).value("message", ""), "guard opened");

  // The model's bash call is blocked before it runs, and the model is told why.
  submit("clean up", "no shell then");
  ASSERT_EQ(provider_.Requests().size(), 2u);
  const Json first = Json::parse(provider_.Requests()[0].body);
  ASSERT_EQ(first["messages"][0]["role"], "system");
  EXPECT_TRUE(first["messages"][0]["content"].get<std::string>().ends_with("\nGuarded: no shell."));
  EXPECT_EQ(toolResult("t1"), "blocked: no shell here");
  EXPECT_NE(provider_.Requests()[1].body.find("blocked: no shell here"), std::string::npos);
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));
}

}  // namespace
}  // namespace qm::servetest
