// The MCP capability runtime and the on-demand MCP paths of use_capability,
// against our scripted MCP server on Debian's node.
#include "agent/capability/mcp_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent/capability/use_capability.h"
#include "plugin/schema_cache.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::agent {
namespace {

using ::testing::HasSubstr;

// A launch record for the scripted server. It is authorized by default, so that only the test
// about refusals has to deal with that check.
plugin::Spec serverSpec(const std::string& name, std::map<std::string, std::string> env = {}) {
  plugin::Spec s;
  s.Name = name;
  s.Command = "node";
  s.Args = {QM_MCP_TEST_SERVER};
  s.Env = std::move(env);
  s.Authorized = true;
  return s;
}

// Command is filled in although the runtime drops it: what gets launched comes from the spec, not
// from this entry.
config::PluginEntry entry(std::string name, std::string concurrency = "") {
  config::PluginEntry e;
  e.Name = std::move(name);
  e.Concurrency = std::move(concurrency);
  e.Command = "ignored";
  return e;
}

// Walks one runtime through each configuration method in turn, so later expectations depend on the
// state left by earlier steps. There is no host and no registry, since nothing here starts a
// server.
TEST(MCPCapabilityRuntime, ConfigurationOperationsKeepTheServerSetAndClearStaleLiveTools) {
  auto rt = NewMCPCapabilityRuntime(Background(), nullptr, {serverSpec("b"), serverSpec(" a ")}, {}, nullptr);
  auto state = rt->CatalogState();
  ASSERT_EQ(state.Entries.size(), 2u);
  // Given as "b" and " a ", the servers come back trimmed and in name order, so "a" is first.
  EXPECT_EQ(state.Entries[0].Name, "a");
  EXPECT_TRUE(state.Entries[0].Command.empty()) << "entries carry only name, source, auto-start and concurrency";
  EXPECT_FALSE(state.Cached);
  EXPECT_FALSE(state.CacheOK);
  EXPECT_FALSE(state.Disabled) << "absent, not empty";
  EXPECT_TRUE(rt->serverEnabled("  a "));

  // Written straight into the shared state, standing in for a front end that has listed both
  // servers.
  rt->state()->setLiveTools("a", {{"t", "", "{}", "", true, false}});
  rt->state()->setLiveTools("b", {{"t", "", "{}", "", true, false}});
  ASSERT_TRUE(rt->ConnectedProxyTools());
  EXPECT_EQ(rt->ConnectedProxyTools()->size(), 2u);
  // An enabled map that lacks a server leaves it configured but disabled.
  rt->ConfigureServers({entry("a", "serial")}, {serverSpec("a"), serverSpec("b")},
                       std::map<std::string, bool>{{"a", true}});
  EXPECT_FALSE(rt->serverEnabled("b"));
  EXPECT_TRUE(rt->serverConfigured("b"));
  EXPECT_EQ(*rt->CatalogState().Disabled, (std::set<std::string>{"b"}));
  // The value is present because "a" stayed enabled and kept its live tools; only those of "b"
  // were cleared.
  EXPECT_EQ(rt->ConnectedProxyTools()->count("b"), 0u);
  // Comes from the entry's setting, as the name "a" has no browser fragment in it.
  EXPECT_TRUE(rt->serverIsSerial("a"));

  EXPECT_FALSE(rt->SetServerEnabled("nope", true));
  EXPECT_FALSE(rt->RemoveServer("nope"));
  // Set afresh so that there is something to hide; "a" is then the only server with live tools,
  // and disabling it makes the result absent rather than empty.
  rt->state()->setLiveTools("a", {{"t", "", "{}", "", true, false}});
  EXPECT_TRUE(rt->SetServerEnabled(" a ", false));
  EXPECT_FALSE(rt->ConnectedProxyTools()) << "a disabled server's live tools are hidden";
  rt->UpsertServer(entry(""), serverSpec("  "), true);
  EXPECT_EQ(rt->configuredServers().size(), 2u) << "a record with a blank name changes nothing";
  // The blank entry name is filled in from the spec. Servers are listed in name order, so "c"
  // comes last, after "a" and "b".
  rt->UpsertServer(entry(""), serverSpec("c"), true);
  EXPECT_EQ(rt->configuredServers().back().entry.Name, "c");
  EXPECT_TRUE(rt->RemoveServer("c"));
  EXPECT_FALSE(rt->serverConfigured("c"));
}

// The rows cover both steps of the decision: "chrome" with "parallel" shows the setting beating
// the name, " Parallel " shows that case and blanks are ignored, and a blank setting leaves the
// name to decide.
TEST(MCPCapabilityRuntime, SerialServersByConcurrencyThenByName) {
  struct Row {
    std::string name, concurrency;
    bool serial;
  };
  for (const Row& r : std::vector<Row>{{"Browser-tools", "", true},
                                       {"my-playwright", "", true},
                                       {"chrome", "parallel", false},
                                       {"files", "serial", true},
                                       {"files", " Parallel ", false},
                                       {"files", "", false},
                                       {"", "", false}}) {
    EXPECT_EQ(mcpServerIsSerial(entry(r.name, r.concurrency)), r.serial) << r.name << "/" << r.concurrency;
  }
}

// Uses the barrier alone, with this thread as the call in flight, a writer as the configuration
// change and a reader as a call that arrives later.
TEST(MCPCapabilityRuntime, AConfigurationChangeWaitsForCallsInFlightAndNewCallsWaitBehindIt) {
  dispatchBarrier b;
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    order.push_back(std::move(s));
  };
  b.lock_shared();  // a call in flight
  std::thread writer([&] {
    b.lock();
    note("change");
    b.unlock();
  });
  // Gives the writer time to start waiting before the reader arrives; a reader that came first
  // would share the barrier with the held call and note itself too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::thread reader([&] {
    b.lock_shared();
    note("new call");
    b.unlock_shared();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty()) << "the change waits for the call, the new call waits behind the change";
  }
  // Noted before the release, so it must come ahead of "change", which cannot be noted until the
  // barrier is free.
  note("call done");
  b.unlock_shared();
  writer.join();
  reader.join();
  // On release the reader still finds a writer waiting and sleeps on, so the change goes first
  // even if the reader wakes before it.
  EXPECT_EQ(order, (std::vector<std::string>{"call done", "change", "new call"}));
}

// Runs the front end against real server processes. Each test has its own cache directory and
// start log, so cached tools and start counts do not carry over from one test to the next.
class OnDemandMCPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!::qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is not installed";
    ::setenv("QUILLMOT_CACHE_HOME", dir_.Path().string().c_str(), 1);
    log_ = (dir_.Path() / "starts.log").string();
  }
  void TearDown() override {
    // Closes the host before the fixture's members go, so servers are shut down while the
    // temporary directory with their log still exists.
    if (host_) host_->Close();
    ::unsetenv("QUILLMOT_CACHE_HOME");
  }
  // Adds the start log to the server's environment, which is what starts() counts; specs made with
  // serverSpec alone are not counted.
  plugin::Spec record(const std::string& name, std::map<std::string, std::string> env = {}) {
    env["QM_MCP_START_LOG"] = log_;
    return serverSpec(name, std::move(env));
  }
  // Builds the runtime empty and then configures it, so that entries with a concurrency setting
  // can be passed too. The runtime holds the registry only weakly; the fixture's registry_ keeps
  // it alive.
  UseCapabilityToolPtr frontend(const std::vector<config::PluginEntry>& entries,
                                const std::vector<plugin::Spec>& specs) {
    rt_ = NewMCPCapabilityRuntime(Background(), host_, {}, registry_, nullptr);
    rt_->ConfigureServers(entries, specs, std::nullopt);
    auto t = rt_->NewFrontend(ledger_, nullptr);
    registry_->Add(t);
    return t;
  }
  // Only resolves the call; running it is left to the test through Target, so that it can change
  // the configuration in between. Without args the JSON value is null and "arguments" is left out.
  Result<tool::ResolvedCall> call(const UseCapabilityToolPtr& t, const std::string& id, nlohmann::json args = {}) {
    nlohmann::json a = {{"action", "call"}, {"capability_id", id}};
    if (!args.is_null()) a["arguments"] = args;
    return t->ResolveCall(Background(), a.dump());
  }
  // Counts the lines of the log, one for each start. If no server has started, the file does not
  // exist and the count is 0.
  int starts() const {
    std::ifstream in(log_);
    return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

  ::qm::testing::TempDir dir_;
  std::string log_;
  plugin::HostPtr host_ = std::make_shared<plugin::Host>();
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  capability::LedgerPtr ledger_ = std::make_shared<capability::Ledger>();
  MCPCapabilityRuntimePtr rt_;
};

// Follows one server from stopped to running: resolving leaves it stopped, the first execution
// starts it, and later calls use the same process.
TEST_F(OnDemandMCPTest, AToolOfAStoppedServerStartsItAndTheServerIdListsItsTools) {
  auto proxy = frontend({}, {record("files")});
  auto r = call(proxy, "mcp-tool:files/echo", {{"message", "hi"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->Unavailable) << r->UnavailableReason;
  EXPECT_EQ(r->TargetName, "mcp__files__echo");
  EXPECT_EQ(r->Target->Name(), "mcp__files__echo");
  EXPECT_EQ(starts(), 0) << "resolution starts nothing";
  auto echoed = r->Target->Execute(Background(), r->Args);
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "Echo: hi");
  EXPECT_EQ(starts(), 1);
  auto connected = rt_->ConnectedProxyTools();
  ASSERT_TRUE(connected) << "the started server's tools are live";
  EXPECT_EQ(connected->count("files"), 1u);

  // With the server already connected, the listing is finished during resolution, so there is
  // nothing left to execute. A stopped server gets a connect target instead, as the next test
  // shows.
  auto listed = call(proxy, "mcp-server:files");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->SkipExecute);
  EXPECT_TRUE(listed->HostCompleted);
  EXPECT_THAT(listed->Result, ::testing::StartsWith("connected MCP server \"files\"; 13 tools:\n["));
  // A second call of the now-running server is bound to the live tool.
  auto again = call(proxy, "mcp-tool:files/echo", {{"message", "again"}});
  EXPECT_THAT(again->Target->Execute(Background(), again->Args), ::testing::Optional(std::string("Echo: again")));
  // Still 1: neither the listing nor the second call launched another process.
  EXPECT_EQ(starts(), 1);
}

// For a stopped server, the server id resolves to a target that connects when executed. It is not
// reported as read-only, since running it starts a process.
TEST_F(OnDemandMCPTest, TheConnectPseudoToolConnectsAStoppedServer) {
  auto proxy = frontend({}, {record("docs")});
  auto r = call(proxy, "mcp-server:docs");
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->Target);
  EXPECT_EQ(r->TargetName, "mcp_connect__docs");
  EXPECT_FALSE(r->ReadOnly);
  auto out = r->Target->Execute(Background(), "{}");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, ::testing::StartsWith("connected MCP server \"docs\"; 13 tools:\n"));
}

// Checks refusals at both points: during resolution for servers that are disabled, unauthorized or
// unknown, and at execution when the configuration changed after the call was resolved.
TEST_F(OnDemandMCPTest, DisabledUnauthorisedAndChangedServersAreRefused) {
  plugin::Spec repo = record("repo");
  repo.Authorized = false;
  repo.RequireLaunchApproval = true;
  auto proxy = frontend({}, {record("files"), record("off"), repo});
  rt_->SetServerEnabled("off", false);
  // Tool ids and server ids must be refused with the same reason, so neither form gets round the
  // other's check.
  for (const std::string id : {"mcp-tool:off/echo", "mcp-server:off"}) {
    auto r = call(proxy, id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->UnavailableReason, "MCP server \"off\" is disabled in this session") << id;
  }
  for (const std::string id : {"mcp-tool:repo/echo", "mcp-server:repo"}) {
    auto r = call(proxy, id);
    EXPECT_EQ(r->UnavailableReason,
              "MCP server \"repo\" is not authorized; install it or complete project identity approval before "
              "connecting")
        << id;
  }
  // A runtime knows only its configured servers as enabled.
  EXPECT_EQ(call(proxy, "mcp-tool:ghost/echo")->UnavailableReason, "MCP server \"ghost\" is disabled in this session");
  // Disabled between resolution and execution.
  auto r = call(proxy, "mcp-tool:files/echo", {{"message", "x"}});
  ASSERT_TRUE(r->Target);
  // The call was resolved while the server was enabled, so the refusal has to come from a second
  // check at execution. The ledger records it as unavailable.
  rt_->SetServerEnabled("files", false);
  auto refused = r->Target->Execute(Background(), r->Args);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "MCP server \"files\" is disabled in this session");
  EXPECT_EQ(ledger_->Get("mcp-tool:files/echo")->Outcome, "unavailable");
  // Reconfigured with other arguments between resolution and execution.
  rt_->SetServerEnabled("files", true);
  auto before = call(proxy, "mcp-tool:files/echo", {{"message", "x"}});
  plugin::Spec changed = record("files");
  // One extra argument is enough to make this a different launch record, so a call resolved
  // against the old one must not run on the new one.
  changed.Args.push_back("tools");
  rt_->UpsertServer(entry("files"), changed, true);
  EXPECT_THAT(before->Target->Execute(Background(), before->Args).error().Message(),
              HasSubstr("runtime identity changed after resolution"));
  // No server was launched in the whole test, so each refusal came before any start.
  EXPECT_EQ(starts(), 0);
}

// A call resolved as read-only on the strength of the cache must not run once the live server
// stops confirming that hint.
TEST_F(OnDemandMCPTest, AToolCachedReadOnlyThatTheServerNoLongerMarksSoIsBlocked) {
  plugin::Spec s = record("files", {{"QM_MCP_HINTS", "swap"}});
  plugin::CachedSchema entry;
  // The key is computed from the same spec that is configured below, so the saved entry matches
  // that launch record.
  entry.CacheKey = plugin::SchemaCacheKey(s);
  entry.Tools = {{"echo", "Echoes", R"({"type":"object"})", "", true, false},
                 {"plain", "No annotations", R"({"type":"object"})", "", false, true}};
  // Saved before frontend() is called, because the runtime reads the cache while it is being
  // configured and would miss an entry written later.
  ASSERT_TRUE(plugin::SaveCachedSchema("files", entry));
  auto proxy = frontend({}, {s});
  auto echo = call(proxy, "mcp-tool:files/echo", {{"message", "x"}});
  EXPECT_TRUE(echo->ReadOnly) << "the cached hint";
  auto refused = echo->Target->Execute(Background(), echo->Args);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("no longer marks tool \"echo\" as read-only"));
  // The tool "plain" is cached with the opposite flags from "echo" and still runs, so a cached
  // entry by itself does not block a call.
  auto plain = call(proxy, "mcp-tool:files/plain");
  EXPECT_THAT(plain->Target->Execute(Background(), plain->Args), ::testing::Optional(std::string("plain")));
}

// The 7000 ms delay lies between the two limits: longer than the 5 s a call waits, shorter than
// the 30 s a start may take. The first call therefore fails while the start goes on.
TEST_F(OnDemandMCPTest, AServerSlowerThanFiveSecondsFailsTheCallAndALaterCallReusesTheStart) {
  auto proxy = frontend({}, {record("slow", {{"QM_MCP_INIT_DELAY_MS", "7000"}})});
  auto r = call(proxy, "mcp-tool:slow/echo", {{"message", "a"}});
  const auto begun = std::chrono::steady_clock::now();
  auto first = r->Target->Execute(Background(), r->Args);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(),
            "MCP server \"slow\" is still initializing after 5s; startup continues in background (limit 30s) — retry "
            "on a later turn");
  // Under 6 s shows that the call gave up at its own limit and did not sit out the 7 s start.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(6));
  // The start goes on in the background up to its 30 s limit: the later call
  // comes once it has finished, however long the machine took to get there.
  const auto limit = begun + std::chrono::seconds(30);
  while (!host_->has("slow") && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(host_->has("slow")) << "the background start did not finish within its limit";
  auto later = call(proxy, "mcp-tool:slow/echo", {{"message", "b"}});
  auto echoed = later->Target->Execute(Background(), later->Args);
  ASSERT_TRUE(echoed) << echoed.error().Message() << " (after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                             .count()
                      << " ms)";
  EXPECT_EQ(*echoed, "Echo: b");
  // One start for two calls: the later call used the process that the failed one had launched.
  EXPECT_EQ(starts(), 1);
}

// "Browser" is serial by its name, while "files" has neither a setting nor a telling name and
// serves as the parallel counterpart.
TEST_F(OnDemandMCPTest, CallsToABrowserServerNeverOverlapAndAWaitingCallGivesUpWhenCancelled) {
  auto proxy = frontend({entry("Browser"), entry("files")}, {record("Browser"), record("files")});
  // Both servers are started beforehand, so that start-up time does not count in the durations
  // measured below.
  for (const char* s : {"Browser", "files"}) ASSERT_TRUE(host_->Add(Background(), record(s)));
  auto overlapOf = [&](const std::string& server) {
    // Both calls are resolved before the clock starts, so only their execution is timed.
    auto a = call(proxy, "mcp-tool:" + server + "/slow", {{"ms", 400}});
    auto b = call(proxy, "mcp-tool:" + server + "/slow", {{"ms", 400}});
    const auto begun = std::chrono::steady_clock::now();
    auto fa = std::async(std::launch::async, [&] { return a->Target->Execute(Background(), a->Args); });
    auto fb = std::async(std::launch::async, [&] { return b->Target->Execute(Background(), b->Args); });
    EXPECT_TRUE(fa.get());
    EXPECT_TRUE(fb.get());
    return std::chrono::steady_clock::now() - begun;
  };
  // Two calls of 400 ms take at least 800 ms one after the other. For "files", less than 780 ms is
  // possible only if the two overlapped.
  EXPECT_GE(overlapOf("Browser"), std::chrono::milliseconds(800));
  EXPECT_LT(overlapOf("files"), std::chrono::milliseconds(780));

  auto holder = call(proxy, "mcp-tool:Browser/slow", {{"ms", 1500}});
  auto held = std::async(std::launch::async, [&] { return holder->Target->Execute(Background(), holder->Args); });
  // Lets the holder take the gate first. The waiter is cancelled some 200 ms after it starts
  // waiting, well within the holder's 1500 ms, so the gate is still busy when it gives up.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto [turn, cancel] = WithCancel(Background());
  auto waiter = call(proxy, "mcp-tool:Browser/echo", {{"message", "late"}});
  auto waiting =
      std::async(std::launch::async, [&, turn = turn] { return waiter->Target->Execute(turn, waiter->Args); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  cancel();
  auto gaveUp = waiting.get();
  ASSERT_FALSE(gaveUp);
  // The error comes from the gate, not from the tool: the waiting call never reached the server.
  EXPECT_EQ(gaveUp.error().Message(), "waiting for exclusive access to MCP server \"Browser\": context canceled");
  // Cancelling the waiter leaves the holder alone; it runs to its end and succeeds.
  EXPECT_TRUE(held.get());
}

}  // namespace
}  // namespace qm::agent
