// The real `quillmot serve` with remote MCP servers on the official SDK: a
// streamable HTTP server behind the SDK's bearer check, whose stored token is
// about to expire, and a legacy SSE server. A turn calls a tool of each.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "plugin/sdk_servers_test.h"
#include "pluginspec/pluginspec.h"
#include "serve_fixture_test.h"
#include "text/rfc3339.h"
#include "url/url.h"

namespace qm::servetest {
namespace {

using plugin::sdktest::SDKServer;

std::string remoteReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

class MCPRemoteServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    QM_REQUIRE_MCP_SDK();
    fs::create_directories(ws_);
    fs::create_directories(home_);
    http_ = std::make_unique<SDKServer>("streamable",
                                        std::vector<std::string>{"--oauth", "--log", log_.string()});
    sse_ = std::make_unique<SDKServer>("sse");
    stateDir_ = pluginspec::MCPStateDir(home_.string(), ws_.string(), "remote");
    fs::create_directories(stateDir_);
    const std::string expiry = text::RFC3339UTC(DefaultClock().Now() + std::chrono::seconds(20));
    std::ofstream(stateDir_ / "oauth.json")
        << plugin::sdktest::OAuthState(http_->origin(), http_->url("/mcp"), expiry).dump(2);
    std::ofstream(stateDir_ / "oauth.generation") << "generation-one\n";
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n\n"
        "[[plugins]]\nname = \"remote\"\ntype = \"http\"\nurl = \"{}\"\n\n"
        "[[plugins]]\nname = \"legacy\"\ntype = \"sse\"\nurl = \"{}\"\n",
        provider_.OpenAIBaseURL(), http_->url("/mcp"), sse_->url("/sse"));
    start();
  }

  fs::path log_ = tmp_.Path() / "remote.jsonl";
  fs::path stateDir_;
  std::unique_ptr<SDKServer> http_;
  std::unique_ptr<SDKServer> sse_;
};

TEST_F(MCPRemoteServe, ATurnReachesStreamableHTTPWithARenewedTokenAndLegacySSE) {
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c1", "mcp__remote__connect", {"{}"})
                        .ToolUse("c2", "mcp__legacy__connect", {"{}"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("connecting"));
  submit("connect both servers", "connecting");
  ASSERT_TRUE(eventually([&] {
    const std::string replay = call(port_, "GET", "/events/replay").body;
    return replay.find("remote: connected") != std::string::npos &&
           replay.find("legacy: connected") != std::string::npos;
  })) << call(port_, "GET", "/events/replay").body.substr(0, 4000);

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c3", "mcp__remote__echo", {R"({"message":"over http"})"})
                        .ToolUse("c4", "mcp__legacy__echo", {R"({"message":"over sse"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("done"));
  submit("echo on both", "done");
  EXPECT_EQ(toolResult("c3"), "Echo: over http");
  EXPECT_EQ(toolResult("c4"), "Echo: over sse");

  // One grant, sorted fields, JSON asked for; every request carried the new token.
  auto grants = plugin::sdktest::Grants(log_);
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0]["body"], "client_id=quillmot-test&grant_type=refresh_token&refresh_token=r0&resource=" +
                                   url::QueryEscape(http_->url("/mcp")));
  EXPECT_EQ(grants[0]["accept"], "application/json");
  auto saved = nlohmann::json::parse(remoteReadFile(stateDir_ / "oauth.json"));
  EXPECT_EQ(saved["refresh_token"], "r1");
  const std::string bearer = "Bearer " + saved["access_token"].get<std::string>();
  int calls = 0;
  for (const auto& j : plugin::sdktest::ReadLog(log_)) {
    if (j.value("path", "") != "/mcp") continue;
    EXPECT_EQ(j.value("authorization", ""), bearer);
    ++calls;
  }
  EXPECT_GE(calls, 3);
  struct stat st{};
  ASSERT_EQ(::stat((stateDir_ / "oauth.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(remoteReadFile(stateDir_ / "oauth.generation"), "generation-one\n");
}

// A resource named in the input ("@server:uri") is read from the connected
// server and reaches the model with the text.
TEST_F(MCPRemoteServe, AResourceReferenceReadsTheServersResourceIntoTheTurn) {
  auto r = call(port_, "POST", "/submit", nlohmann::json({{"input", "/mcp connect legacy"}}).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] {
    return call(port_, "GET", "/events/replay").body.find("connected legacy — ") != std::string::npos;
  })) << call(port_, "GET", "/events/replay").body.substr(0, 4000);

  provider_.Enqueue(ScriptedTurn().Text("read it"));
  submit("summarise @legacy:file:///readme.md", "read it");
  const auto requests = provider_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string& sent = requests[0].body;
  EXPECT_NE(sent.find("ref=\\\"@legacy:file:///readme.md\\\""), std::string::npos) << sent.substr(0, 4000);
  EXPECT_NE(sent.find("# Readme"), std::string::npos) << sent.substr(0, 4000);
}

}  // namespace
}  // namespace qm::servetest
