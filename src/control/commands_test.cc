// Commands as input (custom command files, skills, MCP prompts), management
// notices and the controller's completion snapshot, over real command files
// and a real workspace configuration.
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "control/controller.h"
#include "control/controller_test.h"
#include "control/turns/fake_services_test.h"
#include "event/recording_sink_test.h"
#include "hook/runner.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;
using testfakes::FakeExecutor;
using testfakes::OfKind;

// Stands in for the agent: it records what each turn is given and finishes at once, unless hold
// points to a flag that is true. Then the turn stays running until the flag is cleared or the
// context ends.
class InputRunner : public agent::Runner {
 public:
  Error Run(const Context& ctx, std::string_view input) override {
    {
      // The lock covers the append alone, so the inputs can be read while a turn is being held.
      std::lock_guard l(mu);
      inputs.emplace_back(input);
    }
    if (hold) {
      while (hold->load() && !ctx.Done()) std::this_thread::sleep_for(1ms);
    }
    return Error();
  }
  std::mutex mu;
  std::vector<std::string> inputs;
  // Not owned. The flag has to outlive the turn that polls it, so a test clears it and waits for
  // the turn before leaving.
  std::atomic<bool>* hold = nullptr;
};

// The default "inline" makes a skill whose text becomes the input of a turn; "subagent" makes one
// that is delegated. Scope and path are fixed because they appear in the rendered text.
skill::Skill makeSkill(std::string name, std::string run_as = "inline") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = "does " + s.Name;
  s.Scope = "project";
  s.Path = "/skills/" + s.Name + "/SKILL.md";
  s.Body = "Follow the " + s.Name + " playbook.";
  s.RunAs = std::move(run_as);
  return s;
}

class CommandsTest : public config::testenv::ConfigEnvTest {
 protected:
  CommandsTest() {
    ws = dir() / "ws";
    std::filesystem::create_directories(ws);
    rebuild(WaitingServices());
  }
  // A controller over these services in place of the current one.
  void rebuild(ControllerServices services, std::shared_ptr<hook::Runner> hooks = nullptr) {
    // The constructor calls this before there is a controller. Later calls let running turns
    // finish first, since the old and the new controller share the sink and the runner. Their
    // records therefore carry over, while custom commands set on the old controller are lost.
    if (c) c->Turns().waitTurnsIdle();
    ControllerOptions o{std::move(services)};
    o.UserHooks = std::move(hooks);
    o.Sink = sink;
    o.Executor = std::make_shared<FakeExecutor>();
    o.Runner = runner;
    o.WorkspaceRoot = ws.string();
    // The part before the slash makes "local" the current provider in the tests of the lists, and
    // chat-b the current model.
    o.ModelRef = "local/chat-b";
    o.Label = "chat-b + planner p";
    c = New(std::move(o));
  }
  // No turn may still be running when the fixture's members go away.
  ~CommandsTest() override { c->Turns().waitTurnsIdle(); }
  // The type of the fake picks the service to replace. A type without a branch here, such as
  // FakeRescue, changes nothing, so tests set such a service, or a second one, by hand.
  template <typename T>
  ControllerServices with(std::shared_ptr<T> fake) {
    ControllerServices s = WaitingServices();
    if constexpr (std::is_same_v<T, FakeSkills>) s.Skills = fake;
    if constexpr (std::is_same_v<T, FakeSkillCommands>) s.SkillCommands = fake;
    if constexpr (std::is_same_v<T, FakeDocs>) s.Docs = fake;
    if constexpr (std::is_same_v<T, FakeMCP>) s.MCP = fake;
    return s;
  }

  // Gives the texts of all notices so far in the order they were emitted, including those sent
  // before a rebuild.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (const auto& e : OfKind(sink->Events(), event::Kind::kNotice)) out.push_back(e.Text);
    return out;
  }
  // Gives an empty string when there was no notice, so a failed comparison still prints something
  // useful.
  std::string lastNotice() {
    auto n = notices();
    return n.empty() ? "" : n.back();
  }
  // Waits for running turns first, so input submitted just before is counted. It must not be
  // called while hold keeps a turn running, as it would not return.
  std::vector<std::string> inputs() {
    c->Turns().waitTurnsIdle();
    std::lock_guard l(runner->mu);
    return runner->inputs;
  }

  std::filesystem::path ws;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<InputRunner> runner = std::make_shared<InputRunner>();
  ControllerPtr c;
};

TEST_F(CommandsTest, CustomCommandFilesAndReload) {
  testing::WriteFile(ws / ".quillmot" / "commands" / "cmd.md",
                     "---\ndescription: d\n---\nrun $1 with $ARGUMENTS costs $$5 $3\n");
  // The capital letter matters: names are compared exactly, so /deploy does not find this command.
  testing::WriteFile(ws / ".quillmot" / "commands" / "Deploy.md", "deploy it");
  // Before the first load there are no custom commands.
  EXPECT_FALSE(c->Catalog().CustomCommand("/cmd a b").second);
  c->Submission().Submit("/reload-cmd");
  // Both files count, whatever the case of their names.
  EXPECT_EQ(lastNotice(), "commands reloaded (2 available)");
  // $1 is "a" and $ARGUMENTS is "a b"; $$5 gives a literal "$5", and $3 has no value, which leaves
  // the blank at the end. The newline that ends the file is gone.
  EXPECT_EQ(c->Catalog().CustomCommand("/cmd a b"), std::make_pair(std::string("run a with a b costs $5 "), true));
  EXPECT_FALSE(c->Catalog().CustomCommand("/deploy").second);

  c->Submission().Submit("/cmd a b");
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  // Only the end is compared, which leaves room for text the controller puts in front of the
  // command's own.
  EXPECT_TRUE(in[0].ends_with("run a with a b costs $5 ")) << in[0];
  c->Submission().Submit("/deploy now");
  // An unknown name is reported and still sent as a message, so the count of inputs rises to 2.
  EXPECT_EQ(lastNotice(), "unknown command: /deploy now — sent as a regular message");
  EXPECT_EQ(inputs().size(), 2u);

  // Refused while a turn runs; nothing reloads.
  std::atomic<bool> hold{true};
  // Keeps the next turn running, and the loop below waits until it has started, so that
  // /reload-cmd is certain to meet an active turn.
  runner->hold = &hold;
  c->Submission().Submit("hello");
  while (!c->Turns().Running()) std::this_thread::sleep_for(1ms);
  // Written before the refused reload, so that finding no "new" command at the end proves that
  // nothing was loaded.
  testing::WriteFile(ws / ".quillmot" / "commands" / "new.md", "new");
  c->Submission().Submit("/reload-cmd");
  EXPECT_EQ(lastNotice(), "wait for the current turn to finish, then retry /reload-cmd");
  // Has to be cleared before the wait, which would otherwise not return.
  hold = false;
  c->Turns().waitTurnsIdle();
  EXPECT_FALSE(c->Catalog().CustomCommand("/new").second);
}

TEST_F(CommandsTest, SkillsAsCommands) {
  auto skills = std::make_shared<FakeSkills>();
  // One skill of each kind: lint feeds its text to a turn, explore hands its task to the runner
  // set below.
  skills->slash = [] { return std::vector<skill::Skill>{makeSkill("lint"), makeSkill("explore", "subagent")}; };
  auto commands = std::make_shared<FakeSkillCommands>();
  std::vector<std::string> delegated;
  commands->runner = [&](const Context&, std::string_view task, const skill::Skill& sk,
                         const skill::SubagentRunOptions& o) -> Result<std::string> {
    // The person typed the command, so the run has to be marked as started by the host.
    EXPECT_TRUE(o.HostInitiated);
    delegated.push_back(sk.Name + ":" + std::string(task));
    return std::string("found it");
  };
  ControllerServices services = with(skills);
  services.SkillCommands = commands;
  rebuild(services);

  // The double blank between the arguments is reduced to one. The text has the name, description,
  // scope and path first, then the body, then the arguments.
  EXPECT_EQ(c->Catalog().RunSkill("/lint src  now").first,
            "# Skill: lint\n> does lint\n(scope: project · /skills/lint/SKILL.md)\n\nFollow the lint playbook."
            "\n\nArguments: src now");
  EXPECT_FALSE(c->Catalog().RunSkill("/nope").second);
  c->Submission().Submit("/lint src");
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_NE(in[0].find("# Skill: lint"), std::string::npos);
  EXPECT_TRUE(in[0].ends_with("Arguments: src")) << in[0];

  c->Submission().Submit("/explore");
  // A delegated skill needs a task; without one the user gets a usage line and nothing is run.
  EXPECT_EQ(lastNotice(), "usage: /explore <task>");
  c->Submission().Submit("/explore find the loader");
  c->Turns().waitTurnsIdle();
  // Read only after the turns are idle, because the delegate runs as part of a turn.
  ASSERT_EQ(delegated.size(), 1u);
  // The name and the typed words are checked separately, so the task may hold other text around
  // them.
  EXPECT_TRUE(delegated[0].starts_with("explore:")) << delegated[0];
  EXPECT_NE(delegated[0].find("find the loader"), std::string::npos) << delegated[0];
  // Still the one input from /lint: a delegated skill does not go through the runner.
  EXPECT_EQ(inputs().size(), 1u);

  // A custom command of the same name wins over the skill.
  command::Command lint;
  lint.Name = "lint";
  lint.Body = "custom lint";
  c->Catalog().SetCustomCommands({lint});
  c->Submission().Submit("/lint");
  in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_TRUE(in[1].ends_with("custom lint"));
}

TEST_F(CommandsTest, DocsCommandAndItsQualifiedName) {
  auto docs_ = std::make_shared<FakeDocs>();
  // Echoes the language and the word as typed, so the notice shows that both were passed on.
  docs_->overview = [](std::string_view lang, std::string_view word) -> Result<std::string> {
    return "overview " + std::string(lang) + " " + std::string(word);
  };
  docs_->prompt = [](const Context&, std::string_view q) -> Result<std::string> {
    if (q == "fail") return Fail(Error::New("documentation query is empty"));
    return "answer from the docs: " + std::string(q);
  };
  rebuild(with(docs_));
  c->Submission().Submit("/docs");
  // Without a question the overview is shown as a notice. No turn starts, which is why the next
  // command's input is the first one recorded.
  EXPECT_EQ(lastNotice(), "overview en /docs");
  c->Submission().Submit("/docs how do hooks run");
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(in[0].ends_with("answer from the docs: how do hooks run")) << in[0];
  c->Submission().Submit("/docs fail");
  c->Turns().waitTurnsIdle();
  auto done = OfKind(sink->Events(), event::Kind::kTurnDone);
  ASSERT_FALSE(done.empty());
  // A failed lookup ends the turn with an error marked "docs: " and gives the runner no input.
  EXPECT_EQ(done.back().Err.Message(), "docs: documentation query is empty");

  // A custom command named docs takes the name; the qualified one still reaches the docs.
  command::Command docs;
  docs.Name = "docs";
  docs.Body = "my docs";
  c->Catalog().SetCustomCommands({docs});
  c->Submission().Submit("/docs");
  in = inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_TRUE(in[1].ends_with("my docs"));
  c->Submission().Submit("/quillmot:docs");
  // The word echoed is the qualified one, so the overview speaks of the name that works here.
  EXPECT_EQ(lastNotice(), "overview en /quillmot:docs");
}

TEST_F(CommandsTest, MCPPromptsAsCommands) {
  std::vector<std::map<std::string, std::string>> asked;
  plugin::HostView view;
  view.ServerNames = {"gh"};
  plugin::Prompt p;
  p.Name = "mcp__gh__review";
  p.Server = "gh";
  p.Raw = "review";
  // Three arguments are declared so that giving only one shows what happens to the rest.
  p.Args = {{"pr", "", true}, {"focus", "", false}, {"tone", "", false}};
  p.Get = [&](const Context&, std::string_view raw,
              const std::map<std::string, std::string>& args) -> Result<std::string> {
    asked.push_back(args);
    if (args.contains("pr") && args.at("pr") == "fail") return Fail(Error::New("prompts/get: boom"));
    // at throws if pr is missing; both calls in this test supply it.
    return "review " + std::string(raw) + " " + args.at("pr");
  };
  view.Prompts = {p};
  auto mcp = std::make_shared<FakeMCP>();
  // Reads the view by reference, so it reflects the view as it is at the time of each call.
  mcp->host = [&]() -> std::optional<plugin::HostView> { return view; };
  rebuild(with(mcp));

  c->Submission().Submit("/mcp__gh__review 42");
  auto in = inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_TRUE(in[0].ends_with("review review 42")) << in[0];
  ASSERT_EQ(asked.size(), 1u);
  // focus and tone are absent from the map, not present with empty values.
  EXPECT_EQ(asked[0], (std::map<std::string, std::string>{{"pr", "42"}}));

  c->Submission().Submit("/mcp__gh__other x");
  c->Turns().waitTurnsIdle();
  // Unlike /deploy above, an unknown name of this form is only reported and not sent as a message;
  // the count of inputs at the end confirms it.
  EXPECT_EQ(lastNotice(), "unknown command: /mcp__gh__other x");

  c->Submission().Submit("/mcp__gh__review fail");
  c->Turns().waitTurnsIdle();
  auto done = OfKind(sink->Events(), event::Kind::kTurnDone);
  ASSERT_FALSE(done.empty());
  ASSERT_TRUE(done.back().Err);
  // The prompt's own error ends the turn unchanged, and the runner is not called.
  EXPECT_EQ(done.back().Err.Message(), "prompts/get: boom");
  EXPECT_EQ(inputs().size(), 1u);
}

TEST_F(CommandsTest, ManagementNotices) {
  // One hook is enough to check how the listing shows event, scope and command.
  hook::ResolvedHook h;
  h.Event = "PreToolUse";
  h.Scope = "project";
  h.Command = "./check.sh";
  auto hooks = std::make_shared<hook::Runner>(std::vector<hook::ResolvedHook>{h}, ws.string(), hook::Spawner{},
                                              hook::NoticeFunc{});
  std::vector<std::string> switched, rescued;
  auto skills = std::make_shared<FakeSkills>();
  skills->enabled = [] { return std::vector<skill::Skill>{makeSkill("lint"), makeSkill("explore", "subagent")}; };
  auto commands = std::make_shared<FakeSkillCommands>();
  commands->setEnabled = [&](std::string_view name, std::string_view scope, bool on) -> Error {
    // Fails before anything is recorded, so ghost must not appear in switched.
    if (name == "ghost") return Error::New("unknown skill: ghost");
    switched.push_back(std::string(name) + "/" + std::string(scope) + "/" + (on ? "on" : "off"));
    return Error();
  };
  auto rescue = std::make_shared<FakeRescue>();
  // The rescue sends its notice to the sink itself, which is how the shared check of one notice
  // per command holds for it too.
  rescue->rescue = [&](std::string_view args, const event::SinkPtr& sink) {
    rescued.emplace_back(args);
    event::Event e;
    e.Kind = event::Kind::kNotice;
    e.Text = "migration rescue: nothing to import";
    sink->Emit(e);
  };
  ControllerServices services = with(skills);
  services.SkillCommands = commands;
  services.Rescue = rescue;
  rebuild(services, hooks);

  // Subcommands ignore case, as LIST and ENABLE show. "/skills enable" without a name falls back
  // to the list, where a symbol marks the skill that runs as a subagent. With no servers
  // connected, the /mcp forms tried here all get the same answer.
  struct Case {
    std::string input;
    std::string want;
  } cases[] = {
      {"/hooks LIST", "hooks (1 active)\n  PreToolUse [project] * — ./check.sh"},
      {"/hooks foo", "unknown /hooks subcommand foo — try: /hooks or /hooks list"},
      {"/hooks trust", "this workspace has no project hooks waiting for trust"},
      {"/skills", "skills (2)\n  /lint — does lint\n  /explore \U0001F9EC — does explore"},
      {"/skills enable", "skills (2)\n  /lint — does lint\n  /explore \U0001F9EC — does explore"},
      {"/skills ENABLE lint",
       "enabled skill lint in this project — restart or refresh the session for the prompt and tools to update"},
      {"/skill disable lint --global",
       "disabled skill lint everywhere — restart or refresh the session for the prompt and tools to update"},
      {"/skills enable ghost", "skill enable: unknown skill: ghost"},
      {"/mcp", "mcp: no servers connected — add one in quillmot.toml ([[plugins]]) or a project .mcp.json"},
      {"/mcp connect", "mcp: no servers connected — add one in quillmot.toml ([[plugins]]) or a project .mcp.json"},
      {"/mcp add x --http u",
       "mcp: no servers connected — add one in quillmot.toml ([[plugins]]) or a project .mcp.json"},
      {"/plugins show", "usage: /plugins show <name>"},
      {"/plugins zap", "unknown /plugins subcommand zap - try: /plugins or /plugins show <name>"},
      {"/migration --from x", "migration rescue: nothing to import"},
  };
  for (const auto& cs : cases) {
    // Counting before and after shows that each command gives exactly one notice; the last text
    // alone could be left over from the command before.
    size_t before = notices().size();
    EXPECT_TRUE(c->Catalog().managementNotice(cs.input)) << cs.input;
    EXPECT_EQ(notices().size(), before + 1) << cs.input;
    EXPECT_EQ(lastNotice(), cs.want) << cs.input;
  }
  // The scope is project unless --global is given.
  EXPECT_EQ(switched, (std::vector<std::string>{"lint/project/on", "lint/global/off"}));
  // The rescue gets the arguments without the command word.
  EXPECT_EQ(rescued, std::vector<std::string>{"--from x"});
  // False tells the caller that the input is not a management command and was left alone. That
  // goes for "/Model" too: the command word, unlike the subcommands, is case sensitive.
  EXPECT_FALSE(c->Catalog().managementNotice("/tree"));
  EXPECT_FALSE(c->Catalog().managementNotice("   "));
  EXPECT_FALSE(c->Catalog().managementNotice("/Model"));
  EXPECT_TRUE(inputs().empty());  // nothing here starts a turn
}

TEST_F(CommandsTest, MCPListAndConnect) {
  plugin::HostView view;
  view.ServerNames = {"gh"};
  plugin::Failure failed;
  failed.Name = "db";
  failed.Transport = "stdio";
  failed.Error = "exec: not found";
  view.Failures = {failed};
  auto mcp = std::make_shared<FakeMCP>();
  // Captured by reference, so clearing the server names further down shows in the next listing.
  mcp->host = [&]() -> std::optional<plugin::HostView> { return view; };
  // A success carries the number of tools, which the notice repeats.
  mcp->connect = [](std::string_view name) -> Result<int> {
    if (name == "fs") return 3;
    return Fail(Error::New("no configured MCP server named \"" + std::string(name) + "\""));
  };
  rebuild(with(mcp));
  // Connected servers and failed ones are separate sections with an empty line between them.
  EXPECT_EQ(c->Catalog().mcpListText(), "mcp servers\n  gh\n\nMCP startup failures:\n  db (stdio): exec: not found");
  c->Catalog().managementNotice("/mcp connect fs");
  EXPECT_EQ(lastNotice(), "connected fs — 3 tools");
  c->Catalog().managementNotice("/mcp connect zz");
  EXPECT_EQ(lastNotice(), "mcp connect: no configured MCP server named \"zz\"");
  view.ServerNames.clear();
  // With no server connected, the first section is dropped altogether, along with the empty line.
  EXPECT_EQ(c->Catalog().mcpListText(), "MCP startup failures:\n  db (stdio): exec: not found");
}

// The lists read the configuration of the controller's workspace, not of the
// process's current folder.
TEST_F(CommandsTest, ModelAndProviderListsOfTheWorkspace) {
  // local and emb name this variable as their key. off names one that is not set, which keeps it
  // out of the lists below.
  env().Set("QM_CMDTEST_KEY", "sk-test");
  testing::WriteFile(
      ws / "quillmot.toml",
      "[[providers]]\nname = \"local\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
      "api_key_env = \"QM_CMDTEST_KEY\"\nmodels = [\"chat-a\", \"chat-b\"]\nreasoning_protocol = \"anthropic\"\n\n"
      "[[providers]]\nname = \"emb\"\nkind = \"openai\"\nbase_url = \"http://127.0.0.1:9/v1\"\n"
      "api_key_env = \"QM_CMDTEST_KEY\"\nmodels = [\"text-embedding-3-small\", \"text-embedding-3-large\"]\n\n"
      "[[providers]]\nname = \"off\"\nkind = \"openai\"\nbase_url = \"https://example.invalid/v1\"\n"
      "api_key_env = \"QM_CMDTEST_UNSET\"\nmodels = [\"chat-x\"]\n\n"
      "[[plugins]]\nname = \"fs\"\ncommand = \"fs-server\"\n");
  // Project providers count only once the user trusts the workspace.
  config::testenv::TrustWorkspaceRouting(ws);
  auto models = c->Catalog().modelListText();
  // The heading shows the controller's label, not its model reference.
  EXPECT_TRUE(models.starts_with("models (active: chat-b + planner p)\n")) << models;
  EXPECT_NE(models.find("\n  local/chat-a\n  local/chat-b\n"), std::string::npos) << models;
  EXPECT_EQ(models.find("off/"), std::string::npos);
  EXPECT_TRUE(models.ends_with("\nswitch with the model switcher, or type /model <provider/model>"));

  auto providers = c->Catalog().providerListText();
  EXPECT_NE(providers.find("\n  local — 2 models\n"), std::string::npos) << providers;
  EXPECT_NE(providers.find("\n  emb — 2 models"), std::string::npos) << providers;
  EXPECT_EQ(providers.find("  off "), std::string::npos);

  // A provider whose key is missing is answered like one that does not exist.
  EXPECT_EQ(c->Catalog().providerSwitchText("off"), "unknown provider \"off\"");
  EXPECT_EQ(c->Catalog().providerSwitchText("emb"),
            "provider emb — 2 models:\n  emb/text-embedding-3-small\n  emb/text-embedding-3-large\n"
            "switch with /model emb/<model>");
  EXPECT_EQ(c->Catalog().ConfiguredMCPNames(), std::vector<std::string>{"fs"});
  // No server is connected, so everything configured counts as disconnected.
  EXPECT_EQ(c->Catalog().DisconnectedMCPNames(), std::vector<std::string>{"fs"});

  auto refs = c->Catalog().configuredModelRefs();
  // The embedding models are listed under their provider above but are not among the references to
  // switch to.
  EXPECT_NE(std::find(refs.begin(), refs.end(), "local/chat-b"), refs.end());
  EXPECT_EQ(std::find(refs.begin(), refs.end(), "emb/text-embedding-3-small"), refs.end());
  auto data = c->Catalog().CompletionData();
  // Taken from the fixture's model reference "local/chat-b".
  EXPECT_EQ(data.CurrentProvider, "local");
  auto args = Complete("/model local/", -1, data);
  EXPECT_EQ(args.Kind, "slash-arg");
  // The typed "local/" narrows the list to that provider's two models; the current one keeps its
  // place and gets the hint.
  ASSERT_EQ(args.Items.size(), 2u);
  EXPECT_EQ(args.Items[1], (SlashItem{"local/chat-b", "local/chat-b", "current", false, ""}));
  // The effort levels come from the current model's entry of the workspace configuration.
  auto effort = Complete("/effort ", -1, data);
  std::vector<std::string> levels;
  // Joins label and hint, so one comparison checks both along with the order.
  for (const auto& i : effort.Items) levels.push_back(i.Label + "=" + i.Hint);
  EXPECT_EQ(levels, (std::vector<std::string>{"auto=use the model default", "low=lighter reasoning",
                                              "medium=balanced reasoning", "high=deeper reasoning",
                                              "xhigh=extra deep reasoning", "max=maximum reasoning"}));
}

TEST_F(CommandsTest, CompletionNamesOfCommandsSkillsAndPrompts) {
  command::Command docs, qdocs, hidden, plug;
  docs.Name = "docs";
  qdocs.Name = "quillmot:docs";
  hidden.Name = "secret";
  hidden.Hidden = true;
  plug.Name = "acme:ship";
  plug.Plugin = "acme";
  plug.Description = "ships";
  c->Catalog().SetCustomCommands({docs, qdocs, hidden, plug});
  auto sub = makeSkill("explore", "subagent");
  // Shares its name with the docs command, to show which of the two is listed.
  auto docsSkill = makeSkill("docs");
  plugin::HostView view;
  plugin::Prompt p;
  p.Name = "mcp__gh__review";
  p.Description = "Review a PR";
  view.Prompts = {p};
  auto skills = std::make_shared<FakeSkills>();
  skills->slash = [&] { return std::vector<skill::Skill>{sub, docsSkill}; };
  auto mcp = std::make_shared<FakeMCP>();
  mcp->host = [&]() -> std::optional<plugin::HostView> { return view; };
  ControllerServices services = with(skills);
  services.MCP = mcp;
  rebuild(services);
  // The rebuild made a new controller that knows none of these commands, so they are set again.
  c->Catalog().SetCustomCommands({docs, qdocs, hidden, plug});

  auto names = c->Catalog().CompletionData().Names;
  std::vector<std::string> labels;
  for (const auto& n : names) labels.push_back(n.Label);
  // The 21 builtin rows are followed by docs, quillmot:docs, acme:ship, explore and the prompt.
  // The hidden command and the docs skill are missing.
  ASSERT_EQ(names.size(), 21u + 5u);
  // Two commands hold both /docs and /quillmot:docs, so the builtin is offered under its third
  // name, in its usual row.
  EXPECT_EQ(names[18], (SlashItem{"/quillmot:builtin:docs", "/quillmot:builtin:docs ",
                                  "search version-matched embedded documentation", false, "builtin"}));
  EXPECT_EQ(names[21], (SlashItem{"/docs", "/docs ", "", false, "command"}));
  EXPECT_EQ(names[22].Label, "/quillmot:docs");
  // For a plugin's command the hint names the plugin ahead of the description.
  EXPECT_EQ(names[23], (SlashItem{"/acme:ship", "/acme:ship ", "plugin acme · ships", false, "command"}));
  // The kind tells a delegated skill apart, while a prompt has a kind of its own in the row after
  // it.
  EXPECT_EQ(names[24], (SlashItem{"/explore", "/explore ", "does explore", false, "subagent"}));
  EXPECT_EQ(names[25], (SlashItem{"/mcp__gh__review", "/mcp__gh__review ", "Review a PR", false, "prompt"}));
  // The docs skill yields to the docs command.
  EXPECT_EQ(std::count(labels.begin(), labels.end(), "/docs"), 1);
}

}  // namespace
}  // namespace qm::control
