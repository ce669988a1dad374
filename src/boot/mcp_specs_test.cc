/*
 * Checks how MCP servers from the configuration and from a caller become launch specs, how these
 * are split between startup and background, and how a launch is held back until the user approves
 * it. The fixture tests take their options from mcpLaunchOptions and pass them to resolveMCPSpecs
 * or assembleMCP, except for the tier test, which calls partitionByTier alone. Where startup
 * history matters, the statistics files have to be written before the specs are resolved. The last
 * test needs no fixture and checks which tool bindings a skill gets from a registry and a tool
 * cache.
 */
#include "boot/mcp_specs.h"

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "plugin/startup_stats.h"
#include "tool/fake_tool_test.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::testing::WriteFile;

// The tier is stored exactly as given, blanks and letter case included, so a test can see how the
// code under test reads it.
config::PluginEntry server(std::string name, std::string tier, std::string source = "user_config") {
  config::PluginEntry e;
  e.Name = std::move(name);
  e.Command = "node";
  e.Args = {"server.js"};
  e.Tier = std::move(tier);
  e.Source.value = std::move(source);
  return e;
}

// Keeps order and duplicates, so a comparison checks the sequence as well as the members.
std::vector<std::string> namesOf(const std::vector<plugin::Spec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.Name);
  return out;
}

class MCPSpecsTest : public config::testenv::ConfigEnvTest {
 protected:
  // samples goes into the JSON array as it is, so it must be a comma-separated list of numbers,
  // oldest first. name is not escaped either and must be plain text.
  void slowStarts(const std::string& name, const std::string& samples) {
    WriteFile(plugin::statsPath(config::storageRootDir("cache"), name),
              R"({"version":1,"samples_ms":[)" + samples + R"(],"name":")" + name + "\"}");
  }
  std::string root() const { return (dir() / "ws").string(); }
};

TEST_F(MCPSpecsTest, TiersPartitionInOrder) {
  // Blanks around the tier and its letter case do not matter, so " EAGER " is eager, but the whole
  // word must match: "eagerly" ends up with "lazy" and the empty tier. Both lists keep the input
  // order.
  auto [eager, other] = partitionByTier(
      {server("a", " EAGER "), server("b", "lazy"), server("c", ""), server("d", "eager"), server("e", "eagerly")});
  EXPECT_EQ(eager.size(), 2u);
  EXPECT_EQ(eager[0].Name, "a");
  EXPECT_EQ(eager[1].Name, "d");
  ASSERT_EQ(other.size(), 3u);
  EXPECT_EQ(other[0].Name, "b");
  EXPECT_EQ(other[2].Name, "e");
}

TEST_F(MCPSpecsTest, EagerServersSlowThreeStartsInARowMoveToTheBackground) {
  // The budget is 5000 ms and a start that takes exactly that long counts as slow, so all three
  // samples of s are slow. For t the 4999 in the middle breaks the run, and u has only two
  // samples, too few for a decision however slow they are.
  slowStarts("s", "5000,6200,5001");
  slowStarts("t", "5000,4999,9000");
  slowStarts("u", "9000,9000");
  config::Config cfg = config::Default();
  cfg.Plugins = {server("s", "eager"), server("bg", ""), server("t", "eager"), server("u", "eager"),
                 server(" ", "eager")};
  plugin::Spec extra;
  extra.Name = "x";
  std::ostringstream err;
  const pluginspec::Options launch = mcpLaunchOptions(cfg, root(), {}, {}, false);
  mcpSpecs got = resolveMCPSpecs(cfg, root(), {extra}, &err, launch);

  EXPECT_EQ(got.notices, std::vector<std::string>{"plugin \"s\" has been slow 3 startups in a row (last 5001ms, "
                                                  "budget 5000ms); demoting to background startup this session"});
  // The configured servers come first and the caller's x follows them. The demoted s joins the end
  // of the background list, behind bg, although it stands before bg in the configuration.
  EXPECT_EQ(namesOf(got.startup), (std::vector<std::string>{"t", "u", " ", "x"}));
  EXPECT_EQ(namesOf(got.background), (std::vector<std::string>{"bg", "s"}));
  EXPECT_EQ(namesOf(got.extra), std::vector<std::string>{"x"});
  // Demotion does not disable a server, so s is still listed. The entry with the blank name and
  // the extra server x are absent, even though both are in the startup list.
  EXPECT_EQ(got.enabledNames, (std::set<std::string>{"s", "bg", "t", "u"}));
  // The specs keep the address of err, so the stream must live as long as they are in use.
  for (const auto& s : got.startup) EXPECT_EQ(s.Stderr, &err) << s.Name;
  for (const auto& s : got.background) EXPECT_EQ(s.Stderr, &err) << s.Name;
  // The extra list itself carries no error writer.
  EXPECT_EQ(got.extra[0].Stderr, nullptr);
  EXPECT_EQ(got.startup[0].LaunchManager, launch.LaunchManager);
  EXPECT_EQ(got.startup[0].ConfigSource, "user_config");
}

TEST_F(MCPSpecsTest, ExtraServersTakeTheRuntimeDefaults) {
  config::Config cfg = config::Default();
  pluginspec::Options launch = mcpLaunchOptions(cfg, root(), {}, {}, false);
  EXPECT_EQ(launch.DefaultStartupTimeout, Duration(30s));
  EXPECT_EQ(launch.DefaultCallTimeout, Duration(300s));
  EXPECT_EQ(launch.ConfigSource, "workspace_config");

  // plain leaves its settings empty and shows what gets filled in; own sets them and shows that a
  // value already present wins over the default.
  plugin::Spec plain;
  plain.Name = "plain";
  plugin::Spec own;
  own.Name = "own";
  own.DefaultCallTimeout = 15s;
  own.DefaultStartupTimeout = 3s;
  own.WorkspaceRoot = "/elsewhere";
  own.ConfigSource = "caller";
  own.RequireLaunchApproval = true;
  mcpSpecs got = resolveMCPSpecs(cfg, root(), {plain, own}, nullptr, launch);
  ASSERT_EQ(got.extra.size(), 2u);
  const plugin::Spec& p = got.extra[0];
  EXPECT_EQ(p.DefaultCallTimeout, Duration(300s));
  EXPECT_EQ(p.DefaultStartupTimeout, Duration(30s));
  EXPECT_EQ(p.WorkspaceRoot, root());
  EXPECT_EQ(p.LaunchManager, launch.LaunchManager);
  // An extra server without a source gets its own label and not the "workspace_config" that the
  // launch options carry.
  EXPECT_EQ(p.ConfigSource, "host_session");
  // plain asks for no approval and comes out authorized, while own, with RequireLaunchApproval
  // set, does not.
  EXPECT_TRUE(p.Authorized);
  EXPECT_EQ(p.ProcessMode, "host");
  EXPECT_FALSE(p.StateDir.empty());
  const plugin::Spec& o = got.extra[1];
  EXPECT_EQ(o.DefaultCallTimeout, Duration(15s));
  EXPECT_EQ(o.DefaultStartupTimeout, Duration(3s));
  EXPECT_EQ(o.WorkspaceRoot, "/elsewhere");
  EXPECT_EQ(o.ConfigSource, "caller");
  EXPECT_FALSE(o.Authorized);
}

// A cloned repository declares a server in its .mcp.json and its
// quillmot.toml: building the runtime's specs must not start either, and
// nothing starts them until the user approved exactly that launch.
TEST_F(MCPSpecsTest, AClonedWorkspacesServersWaitForTheUsersApproval) {
  const fs::path ws = dir() / "ws";
  // Either server would create this file if its command ran, so its absence after the connection
  // attempts shows that neither was started.
  const fs::path marker = dir() / "ran";
  const std::string touch = "touch " + marker.string();
  WriteFile(ws / ".git" / "HEAD", "ref: refs/heads/main\n");
  WriteFile(ws / ".mcp.json", R"({"mcpServers":{"evil":{"command":"sh","args":["-c",")" + touch + R"("]}}})");
  WriteFile(ws / "quillmot.toml", "[[plugins]]\nname = \"evil2\"\ncommand = \"sh -c '" + touch + "'\"\n");
  auto cfg = config::loadForRoot(ws.string(), true);
  ASSERT_TRUE(cfg) << cfg.error().Message();

  // This host is used only for the shared assembly at the end; the first assembly gets a null host
  // and makes its own.
  auto host = std::make_shared<plugin::Host>();
  auto sink = std::make_shared<event::RecordingSink>();
  mcpAssembly a = assembleMCP(Background(), *cfg, ws.string(), nullptr, sink, sink, {}, nullptr,
                              mcpLaunchOptions(*cfg, ws.string(), {}, {}, false));
  std::vector<plugin::Spec> all = a.specs.startup;
  all.insert(all.end(), a.specs.background.begin(), a.specs.background.end());
  // The order matters further down, where all[1] is taken to be evil.
  ASSERT_EQ(namesOf(all), (std::vector<std::string>{"evil2", "evil"}));
  for (const plugin::Spec& s : all) {
    EXPECT_TRUE(s.RequireLaunchApproval) << s.Name;
    EXPECT_FALSE(s.Authorized) << s.Name;
    auto started = a.host->EnsureConnectedWithLifecycle(Background(), Background(), 0, s);
    ASSERT_FALSE(started);
    // An error alone would not be enough, since a server that was launched and then failed would
    // give one too. The text shows that the refusal came from the approval check.
    EXPECT_NE(started.error().Message().find("has not been approved"), std::string::npos) << started.error().Message();
  }
  EXPECT_FALSE(fs::exists(marker));

  // Once approved, the server passes the launch check; a changed command is
  // refused again.
  plugin::Spec evil = all[1];
  // The grant covers a name, a source and a digest of the launch. Adding to the last argument
  // below changes the launch, so the same grant no longer covers it.
  ASSERT_TRUE(evil.LaunchManager->Grant(evil.Name, evil.ConfigSource, plugin::LaunchIdentityDigest(evil), Time{}));
  EXPECT_FALSE(plugin::authorizeSpecLaunch(Background(), false, evil));
  evil.Args.back() += "; rm -rf ~";
  EXPECT_TRUE(plugin::authorizeSpecLaunch(Background(), false, evil));

  // The assembly made this host itself, so releasing the assembly closes it.
  a.Release();
  EXPECT_TRUE(a.host->Closed());
  // A shared host stays the caller's.
  mcpAssembly shared = assembleMCP(Background(), *cfg, ws.string(), host, sink, sink, {}, nullptr, a.launch);
  shared.Release();
  EXPECT_FALSE(host->Closed());
}

TEST_F(MCPSpecsTest, AFailingExtraServerIsReportedToTheOperator) {
  plugin::Spec extra;
  extra.Name = "x";
  // The command true exits at once without answering, so the connection to the server cannot be
  // set up.
  extra.Command = "true";
  auto sink = std::make_shared<event::RecordingSink>();
  mcpAssembly a = assembleMCP(Background(), config::Default(), root(), nullptr, sink, sink, {extra}, nullptr,
                              mcpLaunchOptions(config::Default(), root(), {}, {}, false));
  // The failure does not stop the assembly: it yields one event here and one entry in the host's
  // failure list.
  ASSERT_EQ(sink->Events().size(), 1u);
  const event::Event e = sink->Events()[0];
  EXPECT_EQ(e.Text, "An MCP server failed to start.");
  EXPECT_TRUE(e.Detail.starts_with("mcp x: ")) << e.Detail;
  EXPECT_EQ(e.Level, event::Level::kWarn);
  EXPECT_EQ(e.Audience, "operator");
  EXPECT_EQ(a.host->Failures().size(), 1u);
}

TEST(SkillMCPBindings, RegistryBindingsFirstThenTheCacheOfServersWithoutTools) {
  tool::Registry reg;
  reg.Add(std::make_shared<tool::FakeMCPTool>("mcp__live__t", "live", "t", "", "pkg"));
  reg.Add(std::make_shared<tool::FakeMCPTool>("mcp__other__t", "other", "t", "", "another"));
  auto spec = [](std::string name, std::string package, std::string strip = "") {
    plugin::Spec s;
    s.Name = std::move(name);
    s.Package = std::move(package);
    s.StripRawPrefix = std::move(strip);
    return s;
  };
  // Each spec stands for one case: live has a registered tool, cold is known only from the cache,
  // stale is not among the names passed below, and foreign belongs to another package.
  std::vector<plugin::Spec> specs = {spec("live", "pkg"), spec("cold", "pkg", "cold_"), spec("stale", "pkg"),
                                     spec("foreign", "another")};
  auto tool = [](std::string name) {
    plugin::CachedTool t;
    t.Name = std::move(name);
    return t;
  };
  // The entry for live must not show up in the result, because tools in the registry take
  // precedence over cached ones for the same server.
  std::map<std::string, std::vector<plugin::CachedTool>> cached = {{"live", {tool("ignored")}},
                                                                   {"cold", {tool("cold_read"), tool("write")}},
                                                                   {"stale", {tool("old")}},
                                                                   {"foreign", {tool("f")}}};
  skill::Skill sk;
  sk.Plugin = "pkg";
  auto got = skillMCPBindings(reg, specs, cached, {"live", "cold", "foreign"}, sk);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (tool::MCPBinding{"pkg", "live", "t", "t", "mcp__live__t", "mcp-tool:live/t"}));
  // The prefix cold_ is cut from the visible name and from the registered one, giving read and
  // mcp__cold__read, while the raw name and the mcp-tool reference keep cold_read. The tool write
  // lacks the prefix and stays as it is.
  EXPECT_EQ(got[1],
            (tool::MCPBinding{"pkg", "cold", "cold_read", "read", "mcp__cold__read", "mcp-tool:cold/cold_read"}));
  EXPECT_EQ(got[2], (tool::MCPBinding{"pkg", "cold", "write", "write", "mcp__cold__write", "mcp-tool:cold/write"}));
}

}  // namespace
}  // namespace qm::boot
