// The command catalog alone, over a scripted session view and scripted
// services: the management commands that go through the session (a reload
// refused during a turn, MCP connects, the hooks-trust question), which of a
// custom command, a skill and an MCP prompt owns a shared name, and the
// slash_command tool rendering skills through the session after the
// catalog is gone.
#include "control/commands/command_catalog.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "command/slash_tool.h"
#include "config/test_env.h"
#include "control/turns/fake_services_test.h"
#include "i18n/messages.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

// Drives the command catalog without a real session: this fake records what the catalog asks of
// the session and returns answers a test has set. The fixture builds a catalog over it with fake
// skills and MCP services, and keeps a raw pointer to the fake so tests can script and inspect it.
// The tests cover management commands, who owns a shared name, and the slash tool once the catalog
// is destroyed.
struct scriptedCatalogSession : commandCatalogSession {
  // Mutable because notice is const in the interface but has to record.
  mutable std::vector<std::string> notices;
  bool running = false;
  Result<int> connect = 0;
  Result<int> trust = 0;
  std::vector<std::string> connected;
  int trustAsked = 0;

  void notice(std::string text) const override { notices.push_back(std::move(text)); }
  event::SinkPtr sink() const override { return event::NopSink(); }
  bool turnRunning() const override { return running; }
  Result<int> connectConfiguredMCP(std::string_view name) override {
    connected.emplace_back(name);
    return connect;
  }
  Result<int> askHooksTrust() override {
    ++trustAsked;
    return trust;
  }
  // The text differs on purpose from what the fixture's FakeSkills renders, so a test can tell
  // which renderer was used. The lambda captures nothing and stays valid after this object is
  // gone.
  std::function<std::string(std::string_view, const skill::Skill&)> skillRenderer() const override {
    return [](std::string_view args, const skill::Skill& s) {
      return "session renders " + s.Name + ": " + std::string(args);
    };
  }
};

skill::Skill namedSkill(std::string name) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "does " + s.Name;
  s.Body = "Do " + s.Name + ".";
  return s;
}

command::Command namedCommand(std::string name, std::string body) {
  command::Command c;
  c.Name = std::move(name);
  c.Body = std::move(body);
  return c;
}

class CommandCatalogTest : public config::testenv::ConfigEnvTest {
 protected:
  // Creates the workspace and points HOME at the test's own home folder before the catalog is
  // built, so the user's real files stay out of the results.
  CommandCatalogTest() : ws_(dir() / "ws") {
    fs::create_directories(ws_);
    env().Set("HOME", home().string());
    skills_->slash = [] { return std::vector<skill::Skill>{namedSkill("review"), namedSkill("lint")}; };
    skills_->render = [](std::string_view args, const skill::Skill& s) {
      return "skill " + s.Name + ": " + std::string(args);
    };
    build();
  }

  // Replaces the catalog and its session view, giving a test fresh notices and counters. The tool
  // registry, skills and MCP fake are shared by successive builds.
  void build(std::vector<command::Command> commands = {}) {
    auto v = std::make_unique<scriptedCatalogSession>();
    // Taken before the move, since the catalog then owns the view. The pointer dangles once
    // catalog_ is reset without a new build.
    view_ = v.get();
    ControllerServices s = WaitingServices();
    s.Skills = skills_;
    s.MCP = mcp_;
    CommandCatalogParts parts{s};
    parts.Tools = tools_;
    parts.WorkspaceRoot = ws_.string();
    parts.Commands = std::move(commands);
    catalog_ = std::make_unique<CommandCatalog>(std::move(v), std::move(parts));
  }

  // Goes through the registry and not the catalog, so it also works after the catalog is
  // destroyed. A missing tool and a failed run come back as distinct strings.
  std::string runTool(std::string_view args) {
    auto t = tools_->Get(command::kSlashCommandToolName);
    if (!t) return "<no tool>";
    auto r = t->Execute(Background(), args);
    return r ? *r : "ERR: " + r.error().Message();
  }

  fs::path ws_;
  std::shared_ptr<FakeSkills> skills_ = std::make_shared<FakeSkills>();
  std::shared_ptr<FakeMCP> mcp_ = std::make_shared<FakeMCP>();
  std::shared_ptr<tool::Registry> tools_ = std::make_shared<tool::Registry>();
  scriptedCatalogSession* view_ = nullptr;
  std::unique_ptr<CommandCatalog> catalog_;
};

TEST_F(CommandCatalogTest, ManagementCommandsThatGoThroughTheSession) {
  const auto& m = i18n::Active();
  struct managementCase {
    std::string input;
    std::function<void(scriptedCatalogSession&)> arrange;
    std::string want;  // the one notice; "" for none
  };
  // Each row scripts the session, runs one command and names the single notice expected. For the
  // trust question, an answer of 0 yields a notice, while 1 and an error yield none from the
  // catalog.
  const std::vector<managementCase> cases = {
      {"/mcp connect fs", [](auto& v) { v.connect = 3; }, msgf(m.McpConnectedFmt, "fs", 3)},
      {"/mcp connect fs", [](auto& v) { v.connect = Fail(Error::New("not approved")); },
       msgf(m.McpConnectFailedFmt, "not approved")},
      {"/hooks trust", [](auto& v) { v.trust = 0; }, std::string(m.HooksTrust)},
      {"/hooks trust", [](auto& v) { v.trust = 1; }, ""},
      {"/hooks trust", [](auto& v) { v.trust = Fail(Error::New("closed")); }, ""},
      {"/hooks nope", [](auto&) {}, msgf(m.HooksUnknownFmt, "nope")},
      {"/reload-cmd", [](auto& v) { v.running = true; }, std::string(m.ReloadCmdWait)},
      {"/reload-cmd", [](auto&) {}, msgf(m.ReloadCmdDoneFmt, 0)},
  };
  for (const auto& c : cases) {
    // Built anew for each row, which is why the checks below can expect exactly one connect or one
    // question. The seed command exists only in memory.
    build({namedCommand("seed", "seed")});
    const auto loaded = catalog_->LoadedCommands();
    c.arrange(*view_);
    // True means the command was recognised, even in the rows where it produces no notice.
    EXPECT_TRUE(catalog_->managementNotice(c.input)) << c.input;
    if (c.want.empty()) {
      EXPECT_TRUE(view_->notices.empty()) << c.input;
    } else {
      EXPECT_EQ(view_->notices, std::vector<std::string>{c.want}) << c.input;
    }
    if (c.input.starts_with("/mcp")) {
      EXPECT_EQ(view_->connected, std::vector<std::string>{"fs"});
    }
    if (c.input == "/hooks trust") {
      EXPECT_EQ(view_->trustAsked, 1);
    }
    if (c.input == "/reload-cmd" && view_->running) {
      EXPECT_EQ(catalog_->LoadedCommands(), loaded) << "nothing reloads during a turn";
    } else if (c.input == "/reload-cmd") {
      // The reload reads the folder, finds nothing and so drops the seed command, which matches
      // the count of 0 in the expected notice.
      EXPECT_NE(catalog_->LoadedCommands(), loaded);
      EXPECT_TRUE(catalog_->Commands().empty()) << "the folder has no command files";
    }
  }
  build();
  // A command the catalog does not manage is declined silently, leaving it for other dispatch.
  EXPECT_FALSE(catalog_->managementNotice("/tree"));
  EXPECT_TRUE(view_->notices.empty());
}

TEST_F(CommandCatalogTest, ACustomCommandOwnsItsNameOverASkillAndAPrompt) {
  plugin::HostView host;
  plugin::Prompt p;
  p.Name = "review";
  p.Args.resize(2);
  p.Args[0].Name = "pr";
  p.Args[1].Name = "focus";
  p.Get = [](const Context&, std::string_view raw,
             const std::map<std::string, std::string>& values) -> Result<std::string> {
    // at() throws for a missing key, so this also checks that both named arguments were passed.
    return std::string(raw) + " pr=" + values.at("pr") + " focus=" + values.at("focus");
  };
  p.Raw = "gh_review";
  plugin::Prompt orphan;
  // Left without a Get function, to test the prompt that is listed but cannot be fetched.
  orphan.Name = "orphan";
  host.Prompts = {p, orphan};
  // Captures host by reference, so host must stay alive for the lookups in this test.
  mcp_->host = [&]() -> std::optional<plugin::HostView> { return host; };
  build({namedCommand("review", "review $1")});

  EXPECT_EQ(catalog_->CustomCommand("/review main"), std::make_pair(std::string("review main"), true));
  // The skill of the same name can still be run directly. Ownership shows in the completion list
  // below, and in submission, which tries custom commands before skills.
  EXPECT_EQ(catalog_->RunSkill("/review main"), std::make_pair(std::string("skill review: main"), true));
  auto prompt = catalog_->MCPPrompt(Background(), "/review 12 tests extra");
  EXPECT_TRUE(prompt.matched);
  // "12" and "tests" fill pr and focus in order, and the surplus word "extra" is dropped.
  EXPECT_EQ(prompt.text, "gh_review pr=12 focus=tests");
  auto unserved = catalog_->MCPPrompt(Background(), "/orphan");
  // Matched together with an error sets a known prompt that failed apart from an unknown name,
  // which is just unmatched.
  EXPECT_TRUE(unserved.matched);
  EXPECT_EQ(unserved.err.Message(), "mcp prompt orphan: no client serves it");
  EXPECT_FALSE(catalog_->MCPPrompt(Background(), "/none").matched);

  std::map<std::string, std::vector<std::string>> kinds;
  // Collects the kinds under each label, so a name offered twice would show up as a second entry.
  for (const auto& n : catalog_->CompletionData().Names) kinds[n.Label].push_back(n.Kind);
  EXPECT_EQ(kinds["/review"], std::vector<std::string>{"command"}) << "the skill and the prompt are not offered again";
  EXPECT_EQ(kinds["/lint"], std::vector<std::string>{"skill"});
  EXPECT_EQ(kinds["/orphan"], std::vector<std::string>{"prompt"});
  EXPECT_EQ(kinds["/new"], std::vector<std::string>{"builtin"});
}

TEST_F(CommandCatalogTest, TheSlashToolRendersSkillsThroughTheSessionAfterTheCatalogIsGone) {
  testing::WriteFile(ws_ / ".quillmot" / "commands" / "fix.md", "fix $1");
  // A returned Error that tests false means success. This loads fix.md, which the tool must still
  // know after the reset.
  ASSERT_FALSE(catalog_->ReloadCommands(Background()));
  catalog_.reset();
  // The two blanks between a and b come out as one, and the words "session renders" show that the
  // session's renderer was used and not that of FakeSkills.
  EXPECT_EQ(runTool(R"({"command":"lint","arguments":"a  b"})"),
            "Expanded /lint — follow these instructions now:\n\nsession renders lint: a b");
  EXPECT_EQ(runTool(R"({"command":"fix","arguments":"x"})"), "Expanded /fix — follow these instructions now:\n\nfix x");
}

}  // namespace
}  // namespace qm::control
