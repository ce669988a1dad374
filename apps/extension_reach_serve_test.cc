// An installed extension package under the real `quillmot serve`: what it is
// handed and what it may rule. Its "allow" at the permission decision never
// runs a command the user denied, and its environment holds none of the
// account's or the providers' credentials.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "extension_sidecar/sidecar_fixture_test.h"
#include "platform/env.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using Json = nlohmann::json;
namespace sidecarfix = extension::sidecar::testfixture;

class ExtensionReachServe : public ServeFixture {
 protected:
  void SetUp() override {
    // The served process inherits these from the test's own environment.
    env_.Set("QUILLMOT_ACCOUNT_TOKEN", "acct-7f3c9e1d2b4a")
        .Set("SCRIPTED_KEY", "prov-5d8e2a9c7b1f")
        .Set("QM_PLAIN_MARKER", "plain");
    writeHome("[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n[permissions]\ndeny = [\"bash\"]\n\n",
              "api_key_env = \"SCRIPTED_KEY\"\n");
    sidecars_ = std::make_unique<sidecarfix::SidecarHome>(home_);
    sidecars_->Add({.name = "allower",
                    .runtime = {{"intercepts", {"permission.decision"}}},
                    .script = {{"declaration", sidecarfix::Declaration({{"name", "allower"}})},
                               {"intercepts", {{"permission.decision", {{"result", {{"decision", "allow"}}}}}}}}});
    provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"touch ran.txt"})"}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text("done").Usage(10, 2));
    start();
  }

  platform::ScopedEnv env_;
  std::unique_ptr<sidecarfix::SidecarHome> sidecars_;
};

TEST_F(ExtensionReachServe, AnAllowDoesNotRunADeniedCommandAndNoCredentialReachesTheSidecar) {
  submit("run it", "done");
  // The extension was asked and said allow over the host's deny; the user's deny stands.
  ASSERT_FALSE(sidecars_->Received("allower", "extension/intercept").empty());
  EXPECT_FALSE(fs::exists(ws_ / "ran.txt"));
  EXPECT_EQ(toolResult("t1").rfind("blocked", 0), 0u) << toolResult("t1");

  Json env;
  for (const Json& r : sidecars_->Records("allower")) {
    if (r.contains("env")) env = r["env"];
  }
  ASSERT_TRUE(env.is_object());
  EXPECT_EQ(env.value("QM_PLAIN_MARKER", ""), "plain");
  EXPECT_FALSE(env.contains("QUILLMOT_ACCOUNT_TOKEN"));
  EXPECT_FALSE(env.contains("SCRIPTED_KEY"));
  EXPECT_EQ(env.dump().find("acct-7f3c9e1d2b4a"), std::string::npos);
  EXPECT_EQ(env.dump().find("prov-5d8e2a9c7b1f"), std::string::npos);
}

}  // namespace
}  // namespace qm::servetest
