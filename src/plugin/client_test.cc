#include "plugin/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/confine.h"
#include "platform/env.h"
#include "plugin/mcp_servers_test.h"
#include "plugin/transport.h"
#include "testing/heap_peak.h"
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
  void SetUp() override { QM_REQUIRE_NODE(); }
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

// What the client writes on the wire, as the server received it.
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

#ifndef __SANITIZE_ADDRESS__
long residentKiB() {
  std::string statm = ReadAll("/proc/self/statm");
  long pages = 0, resident = 0;
  std::istringstream(statm) >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
#endif

TEST_F(ClientTest, OverlongLineEndsTheTransportWithBoundedMemory) {
  auto c = Start(TestServer("srv", "tools"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
#ifdef __SANITIZE_ADDRESS__
  // Freed blocks stay resident under the address sanitizer: count live heap
  // bytes. They count a buffer's whole capacity, so the line's last doubling
  // (16 MiB beside its 8 MiB half) is 24 MiB here; a reader that kept the
  // 20 MiB message would hold twice that.
  const qm::testing::LiveHeapPeak heap;
  auto grownKiB = [&] { return static_cast<long>((heap.PeakBytes() - heap.StartBytes()) / 1024); };
  const long bound = 32 * 1024;
#else
  // An earlier test's large blocks raise glibc's mmap threshold, and then this
  // test's blocks come from the heap and stay resident once freed. At the
  // default threshold they are mappings of their own again, as in a fresh
  // process, and what the reader holds is what grows.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const long before = residentKiB();
  auto grownKiB = [&] { return residentKiB() - before; };
  const long bound = 24 * 1024;
#endif
  auto got = toolNamed(*tools, "big")->Execute(Background(), "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("inbound message longer than the 16 MiB line limit"));
  // Far below the 20 MiB the server sent (plus its copy in a reassembled line).
  EXPECT_LT(grownKiB(), bound);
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

// A confined server starts inside the sandbox, where it writes only its
// roots, or not at all: never as an ordinary child.
TEST_F(ClientTest, AConfinedServerRunsInTheSandboxOrDoesNotStart) {
  const std::filesystem::path state = dir() / "state";
  std::filesystem::create_directories(state);
  Spec s = TestServer("jailed");
  s.Command = "sh";
  s.Args = {"-c", "echo x > " + (dir() / "outside").string() + " 2>/dev/null; echo y > " + (state / "mine").string() +
                      "; exec node " + TestServerScript() + " tools"};
  s.ProcessMode = std::string(kProcessModeConfined);
  s.Sandbox.WriteRoots = {state.string()};
  s.Sandbox.Network = false;
  {
    platform::ScopedEnv env{{"PATH", (dir() / "no-bwrap").string()}};
    Spec absolute = s;
    absolute.Command = "/bin/sh";
    auto refused = Client::start(Background(), Background(), absolute);
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(), HasSubstr("confined launch unavailable"));
    EXPECT_THAT(refused.error().Message(), HasSubstr("bubblewrap is not installed"));
  }
  if (!platform::HostConfinement().Available) GTEST_SKIP() << platform::HostConfinement().Why;
  auto c = Start(s);
  ASSERT_TRUE(c);
  EXPECT_THAT(c->listTools(Background()), IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir() / "outside"));
  EXPECT_EQ(ReadAll(state / "mine"), "y\n");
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

// What the server sends on its own: its requests are answered, an answer
// with a string id is no answer, and a result, an error result and an image
// come back as the agent sees them.
TEST_F(ClientTest, ServerRequestsStrayAnswersAndResultShapes) {
  const auto log = dir() / "wire.log";
  Spec s = TestServer("srv", "tools", log.string());
  s.WorkspaceRoot = (dir() / "my ws").string();
  auto c = Start(s);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->instructions(), "Use echo to repeat things.");
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());

  auto asked = toolNamed(*tools, "ask")->Execute(Background(), "{}");
  ASSERT_THAT(asked, IsOk());
  const Json replies = Json::parse(*asked);
  EXPECT_EQ(replies["ping"], Json({{"result", Json::object()}}));
  const Json roots = replies["roots"]["result"]["roots"];
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["uri"], "file://" + dir().string() + "/my%20ws");
  EXPECT_EQ(roots[0]["name"], "my ws");
  const Json notFound = {{"error", {{"code", -32601}, {"message", "Method not found"}}}};
  EXPECT_EQ(replies["unknown"], notFound);
  // A progress notification sent with an id is a request.
  EXPECT_EQ(replies["progressWithID"], notFound);

  // The string id "N" is not the call's answer: it waits for its deadline.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(400));
  auto stray = toolNamed(*tools, "stringid")->Execute(ctx, "{}");
  cancel();
  ASSERT_FALSE(stray);
  EXPECT_TRUE(Is(stray.error(), kDeadlineExceeded)) << stray.error().Message();

  auto failed = toolNamed(*tools, "fail")->Execute(Background(), "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "plugin tool reported error: bad input");
  auto* images = tool::Capability<tool::ImageTool>(toolNamed(*tools, "image"));
  ASSERT_TRUE(images);
  auto image = images->ExecuteWithImages(Background(), "{}");
  ASSERT_THAT(image, IsOk());
  EXPECT_THAT(image->Output, ::testing::StartsWith("a dot: "));
  ASSERT_EQ(image->Images.size(), 1u);
  EXPECT_THAT(image->Images[0], ::testing::StartsWith("data:image/png;base64,iVBOR"));
  auto badArgs = toolNamed(*tools, "echo")->Execute(Background(), "[1]");
  ASSERT_FALSE(badArgs);
  EXPECT_THAT(badArgs.error().Message(), ::testing::StartsWith("invalid args: "));

  // Initialize offered the roots; requests without params carry none.
  const auto lines = wireLines(log);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["params"]["capabilities"], Json({{"roots", {{"listChanged", true}}}}));
  for (const auto& l : lines) {
    if (l.value("method", "") == "tools/call" && l["params"]["name"] == "ask") {
      EXPECT_FALSE(l["params"].contains("_meta"));  // no progress callback, no token
    }
  }
}

// A last answer without a line feed before the server exits still arrives;
// the following call starts a fresh server.
TEST_F(ClientTest, AFinalLineWithoutLineFeedIsDelivered) {
  auto c = Start(TestServer("srv"));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  EXPECT_THAT(toolNamed(*tools, "lastline")->Execute(Background(), "{}"), ::testing::Optional(std::string("last")));
  EXPECT_THAT(toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"again"})"),
              ::testing::Optional(std::string("Echo: again")));
}

// Two calls that meet a dead server at once start one fresh server; a
// server that ignores the end of its input is killed soon after close.
TEST_F(ClientTest, OneRedialForConcurrentCallsAndCloseKillsAStubbornServer) {
  const auto log = dir() / "wire.log";
  auto c = Start(TestServer("srv", "stubborn", log.string()));
  ASSERT_TRUE(c);
  auto tools = c->listTools(Background());
  ASSERT_THAT(tools, IsOk());
  ASSERT_FALSE(toolNamed(*tools, "exit")->Execute(Background(), "{}"));
  Result<std::string> a, b;
  {
    std::jthread t1([&] { a = toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"a"})"); });
    std::jthread t2([&] { b = toolNamed(*tools, "echo")->Execute(Background(), R"({"message":"b"})"); });
  }
  EXPECT_THAT(a, ::testing::Optional(std::string("Echo: a")));
  EXPECT_THAT(b, ::testing::Optional(std::string("Echo: b")));
  int initializes = 0;
  for (const auto& l : wireLines(log)) initializes += l.value("method", "") == "initialize";
  EXPECT_EQ(initializes, 2);

  auto pid = toolNamed(*tools, "spawn")->Execute(Background(), "{}");
  ASSERT_THAT(pid, IsOk());
  const auto begun = std::chrono::steady_clock::now();
  c->close();
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(std::stoi(*pid)); }, std::chrono::seconds(10)));
}

// A server that declares tools but lists none is asked four times in about
// half a second; one without the capability is asked once.
TEST_F(ClientTest, AnEmptyListingSettlesOnlyWithTheToolsCapability) {
  const auto emptyLog = dir() / "empty.log", bareLog = dir() / "bare.log";
  auto empty = Start(TestServer("empty", "empty", emptyLog.string()));
  auto bare = Start(TestServer("bare", "bare", bareLog.string()));
  ASSERT_TRUE(empty && bare);
  EXPECT_TRUE(empty->hasTools());
  EXPECT_FALSE(bare->hasTools());
  const auto begun = std::chrono::steady_clock::now();
  auto none = empty->listTools(Background());
  EXPECT_GE(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(500));
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  ASSERT_THAT(bare->listTools(Background()), IsOk());
  auto listings = [](const std::filesystem::path& log) {
    int n = 0;
    for (const auto& l : wireLines(log)) n += l.value("method", "") == "tools/list";
    return n;
  };
  EXPECT_EQ(listings(emptyLog), 4);
  EXPECT_EQ(listings(bareLog), 1);
}

// The server's standard error reaches the record's writer line by line with
// credentials masked.
TEST_F(ClientTest, StderrReachesTheWriterMasked) {
  std::ostringstream out;
  Spec s = TestServer("srv");
  s.Stderr = &out;
  auto c = Start(s);
  ASSERT_TRUE(c);
  c->close();
  EXPECT_THAT(out.str(), HasSubstr("mcp test server starting: "));
  EXPECT_THAT(out.str(), Not(HasSubstr("0123456789abcdefghijklmnop")));
}

}  // namespace
}  // namespace qm::plugin
