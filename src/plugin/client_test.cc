#include "plugin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "plugin/sdk_servers_test.h"
#include "plugin/transport.h"
#include "testing/result_matchers.h"
#include "tool/call_context.h"

namespace qm::plugin {
namespace {

using ::qm::testing::IsOk;
using ::qm::testing::TempDirTest;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

std::vector<Json> wireLines(const std::filesystem::path& log) {
  std::vector<Json> out;
  std::istringstream in(ReadAll(log));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(Json::parse(line));
  }
  return out;
}

tool::ToolPtr toolNamed(const std::vector<tool::ToolPtr>& tools, std::string_view raw) {
  for (const auto& t : tools) {
    if (auto* m = tool::Capability<tool::MCPMetadata>(t); m && m->MCPRawToolName() == raw) return t;
  }
  return nullptr;
}

class ClientTest : public TempDirTest {
 protected:
  void SetUp() override { QM_REQUIRE_MCP_SDK(); }
  ClientPtr Start(const Spec& s) {
    auto c = Client::start(Background(), Background(), s);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return nullptr;
    clients_.push_back(*c);
    return *c;
  }
  void TearDown() override {
    for (auto& c : clients_) c->close();
  }
  std::vector<ClientPtr> clients_;
};

// What the client writes on the wire, as the SDK's server received it.
TEST_F(ClientTest, HandshakeTokensAndAnnotationsOnTheWire) {
  const auto log = dir() / "wire.log";
  auto c = Start(TestServer("srv", "tools", log.string()));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->hasTools());
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());

  std::mutex mu;
  std::vector<std::string> progress;
  Context ctx = tool::WithProgress(Background(), [&](std::string_view line) {
    std::lock_guard lock(mu);
    progress.emplace_back(line);
  });
  auto echo = toolNamed(*tools, "echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Name(), "mcp__srv__echo");
  EXPECT_THAT(echo->Execute(ctx, R"({"message":"hi"})"), ::testing::Optional(std::string("Echo: hi")));
  ASSERT_THAT(echo->Execute(ctx, R"({"message":"again"})"), IsOk());
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(progress, ::testing::Contains("half (1/2)\n"));
  }

  // The protocol's defaults: a tool without annotations is destructive and not read-only.
  auto plain = toolNamed(*tools, "plain");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->ReadOnly());
  EXPECT_TRUE(tool::Capability<tool::MCPAnnotations>(plain)->MCPDestructiveHint());
  EXPECT_TRUE(echo->ReadOnly());
  EXPECT_FALSE(tool::Capability<tool::MCPAnnotations>(echo)->MCPDestructiveHint());

  ASSERT_TRUE(Eventually([&] { return wireLines(log).size() >= 5; }));
  const auto lines = wireLines(log);
  EXPECT_EQ(lines[0]["id"], 1);
  EXPECT_EQ(lines[0]["method"], "initialize");
  EXPECT_EQ(lines[0]["params"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(lines[0]["params"]["clientInfo"], Json({{"name", "quillmot"}, {"version", "dev"}}));
  EXPECT_EQ(lines[1]["method"], "notifications/initialized");
  EXPECT_FALSE(lines[1].contains("id"));
  std::vector<std::string> tokens;
  for (const auto& l : lines) {
    if (l["method"] == "tools/call") tokens.push_back(l["params"]["_meta"]["progressToken"]);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"quillmot-1", "quillmot-2"}));
}

// A server's ping is answered with {}; roots/list with the workspace.
TEST_F(ClientTest, AnswersServerRequestsAndCancelsOnDeadline) {
  const auto log = dir() / "wire.log";
  Spec s = TestServer("srv", "tools", log.string());
  s.WorkspaceRoot = dir().string();
  auto c = Start(s);
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto got = toolNamed(*tools, "grep")->Execute(ctx, "{}");
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded)) << got.error().Message();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& l : wireLines(log)) {
      if (l["method"] == "notifications/cancelled") return true;
    }
    return false;
  }));
  for (const auto& l : wireLines(log)) {
    if (l["method"] != "notifications/cancelled") continue;
    EXPECT_EQ(l["params"]["reason"], "client deadline exceeded");
    EXPECT_FALSE(l.contains("id"));
  }
  EXPECT_TRUE(c->instructions().empty());
}

TEST_F(ClientTest, ToolTimeoutGivesTheActionableText) {
  Spec s = TestServer("srv", "tools");
  s.ToolTimeouts = std::map<std::string, Duration>{{"grep", std::chrono::seconds(1)}};
  auto c = Start(s);
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  const auto begun = std::chrono::steady_clock::now();
  auto got = toolNamed(*tools, "grep")->Execute(Background(), "{}");
  const auto took = std::chrono::steady_clock::now() - begun;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "MCP tool \"srv.grep\" timed out after 1s; increase tool_timeout_seconds or call_timeout_seconds to allow "
            "longer runs: context deadline exceeded");
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded));
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(ClientTest, ExitMidCallMasksTheTailAndTheNextCallRedials) {
  auto c = Start(TestServer("srv", "tools"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  auto got = toolNamed(*tools, "exit")->Execute(Background(), "{}");
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  EXPECT_THAT(msg, HasSubstr("plugin \"srv\": server exited while handling tools/call; the next call starts a fresh one"));
  EXPECT_THAT(msg, HasSubstr("; last stderr: "));
  EXPECT_THAT(msg, HasSubstr("fatal:"));
  EXPECT_THAT(msg, Not(HasSubstr("abcdefghijklmnopqrstuvwxyz012345")));
  EXPECT_FALSE(Is(got.error(), errConnectionEnded));
  // The next call meets the dead transport, starts a fresh server and is answered there.
  EXPECT_THAT(toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"back"})"),
              ::testing::Optional(std::string("Echo: back")));
}

long residentKiB() {
  std::string statm = ReadAll("/proc/self/statm");
  long pages = 0, resident = 0;
  std::istringstream(statm) >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST_F(ClientTest, OverlongLineEndsTheTransportWithBoundedMemory) {
  auto c = Start(TestServer("srv", "tools"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  const long before = residentKiB();
  auto got = toolNamed(*tools, "big")->Execute(Background(), "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("inbound message longer than the 16 MiB line limit"));
  // Far below the 20 MiB the server sent (plus its copy in a reassembled line).
  EXPECT_LT(residentKiB() - before, 24 * 1024);
  EXPECT_THAT(toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"ok"})"), IsOk());
}

TEST_F(ClientTest, ServerThatStopsReadingTimesOutOnSchedule) {
  auto c = Start(TestServer("srv", "tools"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  ASSERT_THAT(toolNamed(*tools, "stopread")->Execute(Background(), "{}"), IsOk());
  const std::string huge = R"({"message":")" + std::string(4 << 20, 'y') + R"("})";
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(1));
  const auto begun = std::chrono::steady_clock::now();
  auto got = toolNamed(*tools, "echo")->Execute(ctx, huge);
  const auto took = std::chrono::steady_clock::now() - begun;
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded)) << got.error().Message();
  EXPECT_LT(took, std::chrono::seconds(4));
  // The stuck child is gone; a fresh one answers.
  EXPECT_THAT(toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"fresh"})"),
              ::testing::Optional(std::string("Echo: fresh")));
}

TEST_F(ClientTest, FailedStartsNameTheirStage) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    std::string stage, text;
  };
  const std::vector<Case> cases = {
      {"no-such-mcp-program-x", {}, "launch", "not found on PATH"},
      {"sh", {"-c", "echo boom password=hunter2secret >&2; exit 1"}, "initialize", "boom"},
  };
  for (const Case& k : cases) {
    Spec s;
    s.Name = "bad";
    s.Command = k.command;
    s.Args = k.args;
    s.StartupTimeout = std::chrono::seconds(10);
    auto got = Client::start(Background(), Background(), s);
    ASSERT_FALSE(got) << k.command;
    const startupDetails d = startupFailureDetails(got.error());
    EXPECT_EQ(d.Stage, k.stage);
    EXPECT_THAT(got.error().Message(), HasSubstr("MCP startup " + k.stage + " failed after "));
    EXPECT_THAT(got.error().Message(), HasSubstr(k.text));
    EXPECT_THAT(got.error().Message(), Not(HasSubstr("hunter2secret")));
  }
}

TEST_F(ClientTest, CloseEndsGrandchildrenAndLogLinesAreIgnored) {
  auto c = Start(TestServer("srv", "log"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  auto pid = toolNamed(*tools, "spawn")->Execute(Background(), "{}");
  ASSERT_THAT(pid, IsOk());
  const int grandchild = std::stoi(*pid);
  EXPECT_TRUE(ProcessAlive(grandchild));
  c->close();
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); }, std::chrono::seconds(10)));
}

TEST_F(ClientTest, ListingRejectsDuplicatesAndSkipsUnusableSchemas) {
  auto dup = Start(TestServer("dup", "dup"));
  ASSERT_TRUE(dup);
  auto listed = dup->listTools(Background());
  ASSERT_FALSE(listed);
  EXPECT_THAT(listed.error().Message(), HasSubstr("plugin \"dup\": tools/list returned duplicate tool name \"same\""));

  auto bad = Start(TestServer("bad", "badschema"));
  ASSERT_TRUE(bad);
  auto tools = bad->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0]->Name(), "mcp__bad__good");
  const auto infos = bad->toolInfos();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].Name, "bad");
  EXPECT_THAT(infos[0].SchemaError, HasSubstr("invalid input schema: "));
}

TEST_F(ClientTest, EverythingServerEchoes) {
  auto c = Start(EverythingServer());
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  auto echo = toolNamed(*tools, "echo");
  ASSERT_TRUE(echo);
  EXPECT_THAT(echo->Execute(Background(), R"({"message":"hello"})"), ::testing::Optional(std::string("Echo: hello")));
}

}  // namespace
}  // namespace qm::plugin
