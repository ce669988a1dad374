// The controller's reads of what the runtime was assembled with: slash
// commands and the slash_command tool over real command files and a real
// plugin package, the wallet balance over a real HTTP server, the workspace
// write lease, image input and the user configuration's parse report.
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "command/slash_tool.h"
#include "config/test_env.h"
#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "event/recording_sink_test.h"
#include "netclient/http.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testfakes::FakeExecutor;

// The description shows up in the tool's listing as "does lint"; the body does not, since the
// fixture replaces the rendering.
skill::Skill cqSkill(std::string name) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "does " + s.Name;
  s.Body = "Follow the " + s.Name + " playbook.";
  return s;
}

class CommandQueryTest : public config::testenv::ConfigEnvTest {
 protected:
  CommandQueryTest() {
    // The workspace and HOME both lie in folders of the fixture, so lookups there do not reach the
    // real user's files.
    ws = dir() / "ws";
    fs::create_directories(ws);
    env().Set("HOME", home().string());
  }

  // The fixture keeps the fakes, so a test can change their answers after the controller is built,
  // as the host test does.
  std::shared_ptr<FakeSkills> skills = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeMCP> mcp = std::make_shared<FakeMCP>();
  // Overwrites the sink, executor, workspace, tools, skills and MCP service of the options passed
  // in. Others, such as Commands, Balance and WorkspaceLease, pass through, and those are what the
  // tests set.
  ControllerPtr make(ControllerOptions o = ControllerOptions{.Services = WaitingServices()}) {
    o.Sink = sink;
    o.Executor = std::make_shared<FakeExecutor>();
    o.WorkspaceRoot = ws.string();
    o.Tools = tools;
    // "review" is also the name of a command file in the reload test, which makes the two compete.
    skills->slash = [] { return std::vector<skill::Skill>{cqSkill("lint"), cqSkill("review")}; };
    skills->render = [](std::string_view args, const skill::Skill& s) {
      return "skill " + s.Name + ": " + std::string(args);
    };
    o.Services.Skills = skills;
    o.Services.MCP = mcp;
    return New(std::move(o));
  }

  // A plugin package "acme" contributing cmds/deploy.md.
  void installAcme() {
    // The manifest names the folder holding the commands; the package list registers the package
    // root and enables it.
    const fs::path root = quillmotHome() / "plugins" / "acme";
    testing::WriteFile(root / "quillmot-plugin.json",
                       R"({"apiVersion":"quillmot.dev/plugin/v2","name":"acme","version":"1.0","commands":"cmds"})");
    testing::WriteFile(root / "cmds" / "deploy.md", "---\ndescription: ship it\n---\ndeploy $1");
    testing::WriteFile(quillmotHome() / "plugin-packages.json",
                       R"({"plugins":[{"name":"acme","root":"plugins/acme","enabled":true}]})");
  }

  // Turns a missing tool and a failed call into text as well, so each outcome can be checked with
  // one string comparison.
  std::string run(std::string_view args) {
    auto t = tools->Get(command::kSlashCommandToolName);
    if (!t) return "<no tool>";
    auto r = t->Execute(Background(), args);
    return r ? *r : "ERR: " + r.error().Message();
  }

  static std::vector<std::string> names(const std::vector<command::Command>& cs) {
    std::vector<std::string> out;
    for (const auto& c : cs) out.push_back(c.Name + (c.Hidden ? " (hidden)" : ""));
    return out;
  }

  fs::path ws;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  // Shared by the controllers a test makes and by run, which is how the tool registered by a
  // reload can be called directly.
  std::shared_ptr<tool::Registry> tools = std::make_shared<tool::Registry>();
};

TEST_F(CommandQueryTest, ReloadBuildsTheToolFromSkillsThenVisibleCommands) {
  installAcme();
  const fs::path cmds = ws / ".quillmot" / "commands";
  // For the arguments "a b", $1 is "a", $3 has no value and becomes empty, $ARGUMENTS is "a b" and
  // $$5 is a literal "$5". The result is "a  a b $5", with two blanks where $3 stood.
  testing::WriteFile(cmds / "fix.md", "---\nargument-hint: <a> <b>\n---\n$1 $3 $ARGUMENTS $$5");
  testing::WriteFile(cmds / "review.md", "---\ndescription: the project's review\n---\nreview $ARGUMENTS carefully");
  command::Command seed;
  seed.Name = "seed";
  ControllerOptions o{.Services = WaitingServices()};
  // The seed comes from the options, not from a file, so the reload must replace it. Until then no
  // slash_command tool is registered.
  o.Commands = {seed};
  auto c = make(std::move(o));
  EXPECT_EQ(names(c->Catalog().Commands()), std::vector<std::string>{"seed"}) << "what assembly loaded";
  EXPECT_EQ(run("{}"), "<no tool>");

  // An Error that tests false means success.
  ASSERT_FALSE(c->Catalog().ReloadCommands(Background()));
  // The one plugin file gives two commands: the qualified acme:deploy and a hidden plain deploy.
  // The list holds both, the tool only the first.
  const std::vector<std::string> loaded{"acme:deploy", "deploy (hidden)", "fix", "review"};
  EXPECT_EQ(names(c->Catalog().Commands()), loaded);
  // Skills and commands share one list sorted by name. fix has no description, so only its
  // argument hint follows the name.
  EXPECT_EQ(run(R"({"command":"list"})"),
            "Available slash commands:\n- /acme:deploy — ship it\n- /fix <a> <b>\n- /lint — does lint\n- /review — the "
            "project's review");
  // The slash before the command is optional. Arguments are split at blanks and joined again, so
  // "x   y" reaches the skill as "x y".
  struct Case {
    std::string_view args;
    std::string_view name;
    std::string want;
  } cases[] = {
      {R"({"command":"/fix","arguments":"a b"})", "fix", "a  a b $5"},
      {R"({"command":"lint","arguments":"x   y"})", "lint", "skill lint: x y"},
      {R"({"command":"review","arguments":"main.go"})", "review", "review main.go carefully"},  // the command wins
      {R"({"command":"acme:deploy","arguments":"prod"})", "acme:deploy", "deploy prod"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(run(k.args), "Expanded /" + std::string(k.name) + " — follow these instructions now:\n\n" + k.want)
        << k.args;
  }
  // Loaded but hidden, deploy cannot be called through the tool, and the error offers only the
  // visible names.
  EXPECT_EQ(run(R"({"command":"deploy"})"),
            "ERR: no slash command \"deploy\"; available: acme:deploy, fix, lint, review");
  bool schema = false;
  for (const auto& s : c->Queries().ToolSchemas()) schema |= s.Name == "slash_command";
  EXPECT_TRUE(schema);

  // Implicit skill invocation off: the commands alone; hidden ones still loaded.
  testing::WriteFile(ws / "quillmot.toml", "[skills]\ndisable_implicit_invocation = true\n");
  ASSERT_FALSE(c->Catalog().ReloadCommands(Background()));
  // An empty argument string lists the commands just as "list" does, now without lint and with the
  // project's review.
  EXPECT_EQ(run(""),
            "Available slash commands:\n- /acme:deploy — ship it\n- /fix <a> <b>\n- /review — the project's "
            "review");
  EXPECT_EQ(names(c->Catalog().Commands()), loaded);

  // A cancelled reload changes neither the tool nor the list.
  const auto before = tools->Get(command::kSlashCommandToolName);
  fs::remove(cmds / "fix.md");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = c->Catalog().ReloadCommands(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(tools->Get(command::kSlashCommandToolName), before);
  EXPECT_EQ(names(c->Catalog().Commands()), loaded);
}

TEST_F(CommandQueryTest, AnUnreadableCommandFileIsReportedAndTheRestInstalled) {
  const fs::path cmds = ws / ".quillmot" / "commands";
  testing::WriteFile(cmds / "ok.md", "fine");
  testing::WriteFile(cmds / "locked.md", "secret");
  fs::permissions(cmds / "locked.md", fs::perms::none);
  // Mode bits do not stop root, for whom the load would succeed and the checks below fail.
  if (::access((cmds / "locked.md").c_str(), R_OK) == 0) GTEST_SKIP() << "running as a user who reads every file";
  auto c = make();
  Error err = c->Catalog().ReloadCommands(Background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("command load: ")) << err.Message();
  // The reload reports the error and still installs what it could read.
  EXPECT_EQ(names(c->Catalog().Commands()), std::vector<std::string>{"ok"});
  EXPECT_EQ(run(R"({"command":"ok"})"), "Expanded /ok — follow these instructions now:\n\nfine");
}

TEST_F(CommandQueryTest, EmptyAnswersWithoutTheirServices) {
  // Uses New directly, because make would supply a tool registry and the fakes.
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = sink;
  o.WorkspaceRoot = ws.string();
  auto c = New(std::move(o));
  EXPECT_TRUE(c->Queries().ToolSchemas().empty());
  EXPECT_FALSE(c->Queries().Host());
  EXPECT_EQ(c->Queries().WorkspaceLeaseState(), std::make_pair(false, false));
  auto b = c->Queries().Balance(Background());
  // The call itself succeeds; it is the optional inside that is empty.
  ASSERT_TRUE(b);
  EXPECT_FALSE(*b);
  EXPECT_FALSE(c->Queries().ImageInputEnabled()) << "no model reference and no default model";
  // Reloading without a registry still keeps the commands.
  testing::WriteFile(ws / ".quillmot" / "commands" / "x.md", "x");
  ASSERT_FALSE(c->Catalog().ReloadCommands(Background()));
  EXPECT_EQ(c->Catalog().Commands().size(), 1u);
}

TEST_F(CommandQueryTest, HostAndImageInputFollowTheirSources) {
  auto c = make();
  plugin::HostView view;
  view.ServerNames = {"docs"};
  // The view is captured by copy, so its names have to be set before this line.
  mcp->host = [view] { return std::optional(view); };
  ASSERT_TRUE(c->Queries().Host());
  EXPECT_EQ(c->Queries().Host()->ServerNames, std::vector<std::string>{"docs"});

  // The configuration is read on every call.
  auto configure = [&](bool vision) {
    // One provider with one model, which is also the default, so the vision flag is the only thing
    // that differs between the two calls.
    testing::WriteFile(quillmotHome() / "config.toml",
                       std::string("default_model = \"eyes/see\"\n[[providers]]\nname = \"eyes\"\nkind = "
                                   "\"openai\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"see\"\nvision = ") +
                           (vision ? "true" : "false") + "\n");
  };
  configure(true);
  EXPECT_TRUE(c->Queries().ImageInputEnabled());
  configure(false);
  EXPECT_FALSE(c->Queries().ImageInputEnabled());
}

TEST_F(CommandQueryTest, BalanceAsksTheCacheOverARealServer) {
  testing::HTTPTestServer server;
  // The answers are used in the order queued: the first controller gets the balance, the second
  // the 500.
  server.Enqueue(testing::Response::JSON(
      200, R"({"is_available":true,"balance_infos":[{"currency":"USD","total_balance":"5.00"}]})"));
  server.Enqueue(testing::Response::JSON(500, R"({"error":"down"})"));
  auto client = std::make_shared<netclient::Client>(netclient::NewTransportWithProxy({}, nullptr));
  ControllerOptions o{.Services = WaitingServices()};
  o.Balance = std::make_shared<billing::Cache>(client, server.URL() + "/user/balance", "sk-test");
  auto c = make(std::move(o));
  auto got = c->Queries().Balance(Background());
  ASSERT_TRUE(got) << got.error().Message();
  // Two layers are checked before Display: that the request succeeded, then that it holds a
  // balance.
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Display(), "$5.00");
  EXPECT_EQ(server.Requests().at(0).Header("Authorization"), "Bearer sk-test");

  // The cache's failure comes back unchanged.
  ControllerOptions failing{.Services = WaitingServices()};
  // A cache of its own, so the answer kept by the first cannot be handed back here.
  failing.Balance = std::make_shared<billing::Cache>(client, server.URL() + "/user/balance", "sk-other");
  auto d = make(std::move(failing));
  auto bad = d->Queries().Balance(Background());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("balance: status 500")) << bad.error().Message();
}

TEST_F(CommandQueryTest, WorkspaceLeaseStateIsTheOwnersState) {
  // Two owners over the same workspace and lease folder compete for one lease. The controller is
  // given the second, so its state changes only as that one waits, gets the lease and lets it go.
  auto first = workspacelease::New(ws.string(), (dir() / "leases").string(), nullptr);
  auto second = workspacelease::New(ws.string(), (dir() / "leases").string(), nullptr);
  ASSERT_TRUE(first && second);
  ControllerOptions o{.Services = WaitingServices()};
  o.WorkspaceLease = *second;
  auto c = make(std::move(o));
  EXPECT_EQ(c->Queries().WorkspaceLeaseState(), std::make_pair(false, false));
  (*first)->BeginRun();
  // No error means that the first owner now holds the lease, so the second has to wait.
  ASSERT_FALSE((*first)->AcquireWrite(Background()));
  (*second)->BeginRun();
  auto [ctx, cancel] = WithCancel(Background());
  // Acquiring blocks while the first owner holds the lease, so it runs on a thread of its own.
  std::thread waiter([&, ctx = ctx] { (void)(*second)->AcquireWrite(ctx); });
  bool waiting = false;
  // Polls until the thread has come as far as waiting. 1000 rounds of 5 ms bound this to about
  // five seconds, after which the check below fails and the test does not hang.
  for (int i = 0; i < 1000 && !waiting; ++i) {
    waiting = c->Queries().WorkspaceLeaseState() == std::make_pair(false, true);
    if (!waiting) std::this_thread::sleep_for(5ms);
  }
  // Must not be an ASSERT: leaving the test here would destroy a thread that has not been joined,
  // which ends the process.
  EXPECT_TRUE(waiting);
  (*first)->EndRun();
  // Returns only because the first owner has ended its run and so released the lease.
  waiter.join();
  EXPECT_EQ(c->Queries().WorkspaceLeaseState(), std::make_pair(true, false));
  cancel();
  (*second)->EndRun();
  // Ending the run gives the lease up, and the state is back to neither held nor waiting.
  EXPECT_EQ(c->Queries().WorkspaceLeaseState(), std::make_pair(false, false));
}

TEST_F(CommandQueryTest, ConfigProblemReportsAndRepairsTheUserFile) {
  auto c = make();
  EXPECT_FALSE(c->Settings().ConfigProblem()) << "no file";
  const fs::path user = quillmotHome() / "config.toml";
  testing::WriteFile(user, "default_model = \"a/b\"\n");
  EXPECT_FALSE(c->Settings().ConfigProblem()) << "a file that parses";

  // In a TOML basic string "\U" starts an escape that needs eight hex digits, so the "\Users" in
  // this path keeps the line from parsing.
  const std::string bad = "system_prompt_file = \"C:\\Users\\me\\p.md\"";
  // Five comment lines and the table header put the bad line at 7.
  testing::WriteFile(user, "# 1\n# 2\n# 3\n# 4\n# 5\n[agent]\n" + bad + "\n");
  auto p = c->Settings().ConfigProblem();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Path, user.string());
  EXPECT_EQ(p->Line, 7);
  EXPECT_EQ(p->Excerpt, bad);
  // The suggested repair doubles each backslash, so the value reads as the path that was meant.
  EXPECT_EQ(p->Repair, "system_prompt_file = \"C:\\\\Users\\\\me\\\\p.md\"");
  EXPECT_EQ(p->Recovered, "defaults");
  EXPECT_TRUE(p->Detail.starts_with("config " + user.string() + ": line 7 does not parse: ")) << p->Detail;
  const std::string json = ConfigProblemJSON(*p);
  EXPECT_TRUE(json.starts_with(R"({"path":")" + user.string() + R"(","line":7,)")) << json;
  EXPECT_NE(json.find(R"(,"recovered":"defaults","detail":"config )"), std::string::npos) << json;

  // The refusal the HTTP layer sees carries the same report.
  config::UnparsedFile u;
  u.Path = "x.toml";
  u.err = Error::New("bad");
  // The typed error sits one level down as the cause, so the lookup has to follow causes to find
  // it.
  Error wrapped = Error::WithCause("save refused", Error::Typed(u, "config x.toml does not parse: bad"));
  auto from = ConfigProblemFromError(wrapped);
  ASSERT_TRUE(from);
  // The line, key, excerpt and repair were never set, so the JSON leaves them out.
  EXPECT_EQ(ConfigProblemJSON(*from), R"({"path":"x.toml","detail":"config x.toml does not parse: bad"})");
  // An unrelated error and an empty one both give no report.
  EXPECT_FALSE(ConfigProblemFromError(Error::New("plain")));
  EXPECT_FALSE(ConfigProblemFromError(Error()));

  // Success returns the path of the backup that was made of the broken file. The second call below
  // fails, since the file parses by then.
  auto backup = c->Settings().RepairConfigFile();
  ASSERT_TRUE(backup) << backup.error().Message();
  EXPECT_NE(backup->find("config.toml.broken-"), std::string::npos) << *backup;
  EXPECT_TRUE(fs::exists(*backup));
  EXPECT_FALSE(c->Settings().ConfigProblem()) << "repaired";
  auto again = c->Settings().RepairConfigFile();
  EXPECT_FALSE(again) << "nothing left to repair";
}

}  // namespace
}  // namespace qm::control
