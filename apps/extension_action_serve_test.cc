// The extension action routes of the real `quillmot serve` with a package
// "tools" whose sidecar (the scripted qm_test_sidecar) declares the action
// "open": the action is listed, running it reaches the sidecar with the
// pane's session, and a name that is no slash name is refused.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using extension::sidecar::testfixture::PackageSpec;
using extension::sidecar::testfixture::SidecarHome;
using nlohmann::json;

class ServedExtensionActions : public ServeFixture {
 protected:
  void SetUp() override {
    auth_ = "token";
    writeHome();
    sidecars_.Add({.name = "tools",
                   .runtime = {{"capabilities", {"ui"}}},
                   .script = {{"declaration",
                               {{"protocolVersion", "2"},
                                {"name", "tools"},
                                {"version", "1.0.0"},
                                {"stateSchemaVersion", 0},
                                {"uiActions", {{{"actionId", "open"}}}}}},
                              {"answers", {{"extension/ui/action", {{"accepted", true}, {"message", "tools opened"}}}}}},
                   .extra = {{"skills", "skills"}, {"contributes", {{"agents", {"agents"}}}}}});
    qm::testing::WriteFile(sidecars_.Root("tools") / "skills" / "lint" / "SKILL.md",
                           "---\nname: lint\ndescription: Lints the tree\n---\nRun the linter.\n");
    qm::testing::WriteFile(sidecars_.Root("tools") / "agents" / "review.md",
                           "---\nname: review\ndescription: Reviews a change\n---\nReview it.\n");
    start();
    token_ = servedToken();
    ASSERT_FALSE(token_.empty());
  }

  SidecarHome sidecars_{home_};
};

TEST_F(ServedExtensionActions, TheDeclaredActionIsListedAndReachesTheSidecarWithThePanesSession) {
  // The sidecar starts with the runtime; its action is there once it has.
  json actions;
  ASSERT_TRUE(eventually([&] {
    actions = bodyOf(call(port_, "GET", "/extensions/actions", "", token_));
    return actions.is_array() && !actions.empty();
  })) << actions.dump();
  EXPECT_EQ(actions, json::parse(R"([{"pluginId":"tools","actionId":"open","slash":"/tools:open"}])"));

  auto opened = post("/extensions/action", R"({"name":" /tools:open ","args":{"path":"README.md"}})");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(bodyOf(opened), json({{"message", "tools opened"}}));
  // The request carried the session and generation the sidecar was started for.
  const auto started = sidecars_.Received("tools", "extension/initialize");
  const auto asked = sidecars_.Received("tools", "extension/ui/action");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(asked.size(), 1u);
  const json& params = asked[0]["params"];
  EXPECT_EQ(params["actionId"], "open");
  EXPECT_EQ(params["args"], json({{"path", "README.md"}}));
  const json& session = started[0]["params"]["session"];
  EXPECT_FALSE(params.value("sessionId", "").empty()) << params.dump();
  EXPECT_EQ(params["sessionId"], session["sessionId"]) << session.dump();
  EXPECT_EQ(params["generation"], session["generation"]) << session.dump();

  // A name without its slash is refused with the form it should have.
  auto bare = post("/extensions/action", R"({"name":"tools:open"})");
  EXPECT_EQ(bare.status, 422) << bare.body;
  EXPECT_EQ(bodyOf(bare)["code"], "extension.action_failed");
  EXPECT_NE(bodyOf(bare).value("error", "").find("/<plugin>:<action>"), std::string::npos) << bare.body;
  EXPECT_EQ(sidecars_.Received("tools", "extension/ui/action").size(), 1u);
  for (const auto& [body, code] : std::vector<std::pair<std::string, std::string>>{
           {R"({"name":"   "})", "request.missing_field"}, {R"({"name":"/tools:open","args":{"n":1}})", "request.bad_body"}}) {
    auto refused = post("/extensions/action", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(bodyOf(refused)["code"], code) << body;
  }
}

}  // namespace
}  // namespace qm::servetest
