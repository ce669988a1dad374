/*
 * Runs a Host against real child processes and checks what callers see: tools, errors, recorded
 * failures and status texts. Tests that use a host create their own and close it at the end, so
 * they share no state. Where threads race, the assertions accept each legitimate order or wait for
 * a condition instead of relying on timing. The failure text formatter is tested alone, without a
 * server.
 */
#include "plugin/host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "event/event.h"
#include "plugin/lazy.h"
#include "plugin/mcp_servers_test.h"
#include "testing/result_matchers.h"
#include "tool/registry.h"

namespace qm::plugin {
namespace {

using ::qm::testing::IsOk;
using ::testing::HasSubstr;

class recordingSink : public event::Sink {
 public:
  // The event arrives on whichever thread led the connect, hence the mutex. The test reads texts
  // without it after those threads have been joined.
  void Emit(event::Event e) override {
    std::lock_guard lock(mu);
    texts.push_back(e.Text);
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { QM_REQUIRE_NODE(); }
};

TEST_F(HostTest, ConcurrentConnectsShareOneStart) {
  auto host = std::make_shared<Host>();
  auto sink = std::make_shared<recordingSink>();
  host->SetStatusSink(sink);
  const Spec s = TestServer("srv", "tools");
  Result<std::vector<tool::ToolPtr>> a, b;
  {
    // Both threads join at the end of this block, so a and b are complete before they are checked.
    std::jthread t1([&] { a = host->EnsureConnected(Background(), s); });
    std::jthread t2([&] { b = host->EnsureConnected(Background(), s); });
  }
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  EXPECT_EQ(a->size(), b->size());
  EXPECT_EQ(host->ServerNames(), std::vector<std::string>{"srv"});
  // A single announcement shows that one client was registered, whether the second caller waited
  // on the attempt or arrived after it and found the client.
  EXPECT_EQ(sink->texts, std::vector<std::string>{"srv: connected"});
  // Unlike EnsureConnected, Add refuses a name that is already connected instead of returning its
  // tools.
  auto again = host->Add(Background(), s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrAlreadyConnected));

  auto [prefix, removed] = host->Remove("srv");
  EXPECT_EQ(prefix, "mcp__srv__");
  EXPECT_TRUE(removed);
  EXPECT_EQ(host->Remove("unknown"), std::make_pair(std::string(), false));
  host->Close();
  host->Close();
  // A closed host still delivers one result, so a reader of the queue is not left waiting.
  auto closed = host->EnsureConnectedInBackground(Background(), s)->Receive(Background());
  ASSERT_TRUE(closed);
  EXPECT_TRUE(Is(closed.value->Err, ErrHostClosed));
}

// Removing a server while its background start runs: nothing is recorded
// and no client joins.
TEST_F(HostTest, RemoveDuringBackgroundStartDiscardsIt) {
  auto host = std::make_shared<Host>();
  auto queue = host->EnsureConnectedInBackground(Background(), TestServer("srv", "tools"));
  (void)host->Remove("srv");
  auto got = queue->Receive(Background());
  ASSERT_TRUE(got);
  // The removal can come before, during or after the connect. If the connect finished first there
  // is no error, and Remove has already taken the client out; otherwise the start reports one of
  // the two errors. The checks below hold in either case.
  if (got.value->Err) {
    EXPECT_TRUE(Is(got.value->Err, ErrDeferredSpawnCancelled) || Is(got.value->Err, kCanceled))
        << got.value->Err.Message();
  }
  EXPECT_FALSE(host->has("srv"));
  EXPECT_TRUE(host->Failures().empty());
  host->Close();
}

TEST_F(HostTest, FailuresAreSummarisedWithTheirStage) {
  auto host = std::make_shared<Host>();
  Spec s;
  s.Name = "broken";
  s.Command = "sh";
  // The shell writes one line to stderr and exits before answering anything, so the failure falls
  // in the first stage and the line must turn up in the recorded stderr. Type is left empty, which
  // is why the transport reads "stdio".
  s.Args = {"-c", "echo dying >&2; exit 2"};
  auto got = host->EnsureConnectedInBackground(Background(), s)->Receive(Background());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got.value->Err);
  auto failures = host->Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Stage, "initialize");
  EXPECT_EQ(failures[0].Transport, "stdio");
  EXPECT_THAT(failures[0].Stderr, HasSubstr("dying"));
  host->Close();
}

TEST_F(HostTest, CancelInFlightCutsOffRunningCalls) {
  auto host = std::make_shared<Host>();
  auto tools = host->EnsureConnected(Background(), TestServer("srv", "tools"));
  ASSERT_THAT(tools, IsOk());
  tool::ToolPtr grep;
  for (const auto& t : *tools)
    if (t->Name() == "mcp__srv__grep") grep = t;
  ASSERT_TRUE(grep);
  Result<std::string> got;
  std::atomic<bool> done{false};
  std::jthread call([&] {
    got = grep->Execute(Background(), "{}");
    done = true;
  });
  const auto begun = std::chrono::steady_clock::now();
  // The cancel is repeated because the first ones may come before the call is in flight and would
  // then cut off nothing.
  ASSERT_TRUE(Eventually([&] {
    host->CancelInFlightMCP();
    return done.load();
  }));
  // The join ensures that the calling thread has ended before got is read here.
  call.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kCanceled)) << got.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  host->Close();
}

TEST(SummarizeFailureError, CollapsesAndCutsAtACharacterBoundary) {
  EXPECT_EQ(summarizeFailureError(Error::New("  a \n\t b  ")), "a b");
  const std::string long600(600, 'x');
  EXPECT_EQ(summarizeFailureError(Error::New(long600)), std::string(500, 'x') + "...");
  // "é" is two bytes: byte 500 would split it.
  const std::string text = std::string(499, 'x') + "\xc3\xa9" + std::string(50, 'y');
  EXPECT_EQ(summarizeFailureError(Error::New(text)), std::string(499, 'x') + "...");
}

TEST_F(HostTest, ConnectToolStartsOnceAndSwapsInTheLiveTools) {
  auto host = std::make_shared<Host>();
  auto registry = std::make_shared<tool::Registry>();
  auto tools = LazyToolset(std::nullopt, host, registry, Background(), false, TestServer("my srv", "tools"));
  ASSERT_EQ(tools.size(), 1u);
  // The space in "my srv" becomes an underscore and a hash of the original name is added, whereas
  // the plain name "srv" in the first test gets the prefix "mcp__srv__" with no hash.
  const std::string prefix = "mcp__my_srv_" + shortNameHash("my srv") + "__";
  EXPECT_EQ(tools[0]->Name(), prefix + "connect");
  registry->Add(tools[0]);
  auto first = tools[0]->Execute(Background(), "{}");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "MCP server \"my srv\" is initializing on first use — call again on the next turn for its real tools");
  // The swap happens in the background, so the test waits for a real tool to appear. Afterwards
  // the connect tool must be gone from the registry, though the test still holds the object and
  // can call it.
  ASSERT_TRUE(Eventually([&] { return registry->Get(prefix + "echo") != nullptr; }));
  EXPECT_EQ(registry->Get(prefix + "connect"), nullptr);
  EXPECT_THAT(tools[0]->Execute(Background(), "{}"),
              ::testing::Optional(std::string(
                  "MCP server \"my srv\" is connected; its real tools are now available on the next turn")));
  EXPECT_THAT(registry->Get(prefix + "echo")->Execute(Background(), R"({"message":"x"})"),
              ::testing::Optional(std::string("Echo: x")));
  host->Close();
}

TEST_F(HostTest, UnapprovedServerIsNeverStarted) {
  ::qm::testing::TempDir dir;
  auto host = std::make_shared<Host>();
  auto registry = std::make_shared<tool::Registry>();
  Spec s;
  s.Name = "repo";
  s.Command = "sh";
  // The shell creates the file "started" in s.Dir before it becomes the node server, so the file
  // reveals even a process that was stopped early.
  s.Args = {"-c", "touch started; exec node " + TestServerScript()};
  s.Dir = dir.Path().string();
  s.ConfigSource = "project_mcp_json";
  s.RequireLaunchApproval = true;
  auto tools = LazyToolset(std::nullopt, host, registry, Background(), true, s);
  ASSERT_EQ(tools.size(), 1u);
  auto got = tools[0]->Execute(Background(), "{}");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("MCP server \"repo\" failed to start: MCP server \"repo\" is declared by "
                                               "this workspace"));
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_TRUE(host->Failures()[0].RequiresLaunchApproval);
  host->Close();
  // Checked after Close has joined the background tasks, so a late start could not create the file
  // after the check.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "started"));
}

}  // namespace
}  // namespace qm::plugin
