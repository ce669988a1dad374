/*
 * Runs complete runtimes against a temporary workspace and a scripted model server, and checks how
 * skills reach the prompt, the slash commands, the tools and the sub-agents. Each test writes its
 * configuration, builds a runtime, drives its controller and then reads the prompt, the recorded
 * events, the files or the requests that the server received. Scripted replies are queued before
 * the action that uses them and are consumed in order. Several tests build twice or edit files
 * under a live runtime, to separate what is fixed at build time from what is read at each call.
 */
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "boot/skills.h"
#include "config/activation.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// A real configuration folder: the user's config.toml and credentials, a git
// work tree with an instruction file and skills.
class SkillsBuildTest : public testfixture::BuildFixture {
 protected:
  SkillsBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_SKILLS_KEY"}) {}
  // Sets up both file layouts for a skill: greet as a folder with SKILL.md, and explain as a
  // single Markdown file. Only explain runs as a sub-agent, so the tests have one skill of each
  // kind. The base fixture is set up first, before files are added to the workspace.
  void SetUp() override {
    BuildFixture::SetUp();
    WriteFile(ws_ / "AGENTS.md", "Prefer small commits.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\ndescription: Says hello\n---\nSay hello to the user.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "explain.md",
              "---\ndescription: Explains code\nrunAs: subagent\n---\nExplain.\n");
    userConfig("");
  }
  // Rewrites the user's configuration with the given lines under [skills], so a test can change
  // the settings between two builds.
  void userConfig(const std::string& skills) { writeScriptedConfig("\n[skills]\n" + skills); }
  // The workspace's own slash skills (the built-ins are always there too).
  static std::vector<std::string> slashNames(control::Controller& c) {
    std::vector<std::string> out;
    for (const auto& s : c.Catalog().slashSkillList())
      if (s.Scope != "builtin") out.push_back(s.SlashName());
    return out;
  }
};

TEST_F(SkillsBuildTest, TheRuntimeCarriesMemoryAndSkills) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  std::vector<std::string> phases;
  for (const auto& p : built->Phases) phases.push_back(p.Name);
  const auto memory = std::find(phases.begin(), phases.end(), "memory");
  ASSERT_NE(memory, phases.end());
  // Makes sure that a phase follows memory before the iterator is read one step further on.
  ASSERT_NE(memory + 1, phases.end());
  EXPECT_EQ(*(memory - 1), "provider");
  EXPECT_EQ(*(memory + 1), "skills");

  const std::string& prompt = built->SystemPrompt;
  // The searches include headings and line breaks, so they find the blocks themselves and not a
  // passing mention. The positions then show the order: memory heading, project instructions,
  // skill index.
  const size_t memoryBlock = prompt.find("\n\n# Memory\n\n");
  const size_t instructions = prompt.find("## workspace/AGENTS.md (project, applies to workspace)\n\nPrefer small");
  // Workspace and built-in skills share one sorted list: explain from the workspace stands
  // directly before the built-in explore.
  const size_t index = prompt.find("```\n- explain [🧬 subagent] — Explains code\n- explore [🧬 subagent] — ");
  EXPECT_NE(prompt.find("\n- greet — Says hello\n- init — Bootstrap"), std::string::npos) << prompt;
  ASSERT_NE(memoryBlock, std::string::npos) << prompt;
  ASSERT_NE(instructions, std::string::npos) << prompt;
  ASSERT_NE(index, std::string::npos) << prompt;
  EXPECT_LT(memoryBlock, instructions);
  EXPECT_LT(instructions, index);

  // The slash commands use the runtime's skill store, read afresh.
  control::Controller& c = *built->Controller;
  EXPECT_EQ(slashNames(c), (std::vector<std::string>{"explain", "greet"}));
  EXPECT_NE(c.Catalog().skillListText().find("/greet — Says hello"), std::string::npos) << c.Catalog().skillListText();
  auto [rendered, ok] = c.Catalog().RunSkill("/greet Ada");
  EXPECT_TRUE(ok);
  EXPECT_NE(rendered.find("Say hello to the user.\n\nArguments: Ada"), std::string::npos) << rendered;
  // Written after the build. Its appearance in the next listing shows that the store reads the
  // folder again, while the prompt stays as it was.
  WriteFile(ws_ / ".quillmot" / "skills" / "later.md", "---\ndescription: Added later\n---\nx\n");
  EXPECT_EQ(slashNames(c), (std::vector<std::string>{"explain", "greet", "later"}));

  // A sub-agent skill runs through the runtime's runner on the runtime's provider.
  server_.Enqueue(qm::testing::ScriptedTurn().Text("It greets people.").StopReason("end_turn"));
  auto explain = skill::ResolveSlashSkill(c.Catalog().slashSkillList(), "explain");
  ASSERT_TRUE(explain);
  // Calls the runner directly, without the controller, so the single request counted below is the
  // sub-agent's own.
  auto answer = built->SkillRunner(Background(), "what does greet do?", *explain, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "It greets people.");
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The raw string holds a backslash and an n, because line breaks are escaped in the JSON body.
  EXPECT_NE(server_.Requests()[0].body.find(R"(Explain.\n\n## Workspace\n\n- Version control: git)"), std::string::npos)
      << server_.Requests()[0].body;

  ASSERT_TRUE(built->Assembly);
  EXPECT_EQ(built->Assembly->SystemPrompt, prompt);
  // The one document is the workspace's AGENTS.md.
  EXPECT_EQ(built->Assembly->Memory->Docs.size(), 1u);
  built->Close();
}

TEST_F(SkillsBuildTest, ARebuildKeepsDisabledSkillsAndTheMemoryBlock) {
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  auto previous = first->Assembly;
  // The assembly is held by its own pointer, so it remains usable after the first runtime closes.
  first->Close();

  // Since then the user disabled greet and turned implicit invocation off;
  // the plan says only MCP servers changed.
  userConfig("disabled_skills = [\"greet\"]\ndisable_implicit_invocation = true\n");
  Options again = options();
  again.Reload.ReuseAssembly = previous;
  // A plan limited to MCP servers, together with the old assembly and snapshot, lets the rebuild
  // take over the memory step.
  auto mcpOnly = std::make_shared<extension::RuntimePlan>();
  mcpOnly->Kind = extension::SubgraphKind::SubgraphMCP;
  again.Reload.PreviousPlan = mcpOnly;
  again.Reload.PreviousSnapshot = first->Snapshot;
  auto rebuilt = BuildRuntime(Background(), again);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_EQ(rebuilt->Assembly->Memory, previous->Memory);  // reused, not loaded again
  EXPECT_NE(rebuilt->SystemPrompt.find("\n\n# Memory\n\n"), std::string::npos) << rebuilt->SystemPrompt;
  EXPECT_NE(rebuilt->SystemPrompt.find("Prefer small commits."), std::string::npos);
  // The first build allowed implicit invocation and this one doesn't, so the old prompt can't be
  // reused. The prompt is composed again from the reused memory, which explains why the memory
  // block is there and the skill index is not.
  EXPECT_EQ(rebuilt->SystemPrompt.find("# Skills"), std::string::npos);
  EXPECT_EQ(slashNames(*rebuilt->Controller), (std::vector<std::string>{"explain"}));
  // The skill is refused even when named outright, because the new main store was built with the
  // current disabled list.
  auto [text, ok] = rebuilt->Controller->Catalog().RunSkill("/greet");
  EXPECT_FALSE(ok) << text;
  rebuilt->Close();
}

// Binary mode keeps the bytes as they are, so contents can be compared exactly. A file that can't
// be opened reads as an empty string.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> namesOf(const std::vector<skill::Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  return out;
}

bool holds(const std::vector<skill::Skill>& skills, std::string_view name) {
  return std::any_of(skills.begin(), skills.end(), [&](const skill::Skill& s) { return s.Name == name; });
}

// The switches: "/skills disable" records a project override for the
// workspace at once; the session's own skills stay as built.
TEST_F(SkillsBuildTest, SwitchesGoToTheActivationStoreOfTheWorkspace) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  // Taken before any switch, to compare with the session's list afterwards.
  const auto before = c->SkillAdmin().Skills();
  for (std::string_view name : {"init", "explore", "research", "install-capability", "review", "security-review",
                                "test", "quillmot-guide", "greet", "explain"}) {
    EXPECT_TRUE(holds(before, name)) << name;
  }
  const config::ActivationStore activation = config::DefaultActivationStore();
  c->Submission().Submit("/skills disable nosuch");
  // The unknown name is refused before anything is stored, so the activation file doesn't exist
  // yet.
  EXPECT_FALSE(fs::exists(activation.Path()));
  c->Submission().Submit("/skills disable explore");
  std::vector<std::string> notices;
  for (const auto& e : sink_->Events())
    if (e.Kind == event::Kind::kNotice) notices.push_back(e.Text);
  // The comparison covers all notices in order: the refusal first, then the confirmation.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "skill disable: unknown skill: nosuch",
                         "disabled skill explore in this project — restart or refresh the session for the prompt and "
                         "tools to update"}));
  auto scope = activation.SkillOverrideScope("explore", ws_.string());
  ASSERT_TRUE(scope);
  EXPECT_TRUE(scope->found);
  EXPECT_EQ(scope->scope, "project");
  // DisabledSkills consults the activation store at each call and sees the switch at once.
  // Skills() below still returns the earlier list, since the main store took its disabled names
  // when it was built.
  EXPECT_EQ(namesOf(c->SkillAdmin().DisabledSkills()), (std::vector<std::string>{"explore"}));
  EXPECT_FALSE(c->SkillAdmin().SkillEnabled("explore"));
  EXPECT_EQ(namesOf(c->SkillAdmin().Skills()), namesOf(before));
  EXPECT_EQ(c->SkillAdmin().SkillOverrideScope("explore").scope, "project");
  EXPECT_FALSE(c->SkillAdmin().SkillOverrideScope("greet").found);
  // With no switch the scope still reads "global", so the found flag is what tells the two cases
  // apart.
  EXPECT_EQ(c->SkillAdmin().SkillOverrideScope("greet").scope, "global");

  // A project switch beats a global one of the other value; a global one
  // beats the configuration's disabled list. Names match in any letter case.
  ASSERT_FALSE(c->SkillAdmin().SetSkillEnabled("EXPLORE", "global", true));
  // The project switch says off and the global one says on; the project wins. Once it is cleared
  // below, the global switch decides and the skill is on.
  EXPECT_FALSE(c->SkillAdmin().SkillEnabled("explore"));
  ASSERT_FALSE(c->SkillAdmin().ClearSkillOverride("explore", "project"));
  EXPECT_TRUE(c->SkillAdmin().SkillEnabled("explore"));
  // Changed under the running controller: the next query loads the workspace's configuration again
  // and finds greet disabled.
  WriteFile(ws_ / "quillmot.toml", "[skills]\ndisabled_skills = [\"greet\", \"init\"]\n");
  EXPECT_FALSE(c->SkillAdmin().SkillEnabled("greet"));
  ASSERT_FALSE(c->SkillAdmin().SetSkillEnabled("Init", "global", true));
  EXPECT_TRUE(c->SkillAdmin().SkillEnabled("init"));
  // The configuration lists greet and init, but the global switch turns init back on, and explore
  // is on by its own global switch. Only greet is left.
  EXPECT_EQ(namesOf(c->SkillAdmin().DisabledSkills()), (std::vector<std::string>{"greet"}));
  const std::string file = readFile(activation.Path());
  EXPECT_EQ(c->SkillAdmin().SetSkillEnabled("nosuch", "project", false).Message(), "unknown skill: nosuch");
  // A failed change must leave the activation file identical byte for byte.
  EXPECT_EQ(readFile(activation.Path()), file);
  EXPECT_TRUE(c->SkillAdmin().ImplicitSkillInvocationEnabled());
  built->Close();
}

// A switch reaches the runtime built next: its store, index and tools. A
// global switch on beats the configuration's list; a project one beats both.
TEST_F(SkillsBuildTest, SwitchesReachTheNextRuntime) {
  WriteFile(ws_ / "quillmot.toml", "[skills]\ndisabled_skills = [\"greet\"]\n");
  {
    auto first = BuildRuntime(Background(), options());
    ASSERT_TRUE(first) << first.error().Message();
    // An Error tests as false when the call succeeded, so ASSERT_FALSE here demands that the
    // switch was stored.
    ASSERT_FALSE(first->Controller->SkillAdmin().SetSkillEnabled("explore", "project", false));
    ASSERT_FALSE(first->Controller->SkillAdmin().SetSkillEnabled("greet", "global", true));
    ASSERT_FALSE(first->Controller->SkillAdmin().SetSkillEnabled("research", "global", false));
    // After these four changes explore is off by project, greet is listed as off but on globally,
    // and research is off globally but on for the project. The next runtime should therefore miss
    // only explore.
    ASSERT_FALSE(first->Controller->SkillAdmin().SetSkillEnabled("research", "project", true));
    first->Close();
  }
  auto next = BuildRuntime(Background(), options());
  ASSERT_TRUE(next) << next.error().Message();
  auto c = next->Controller;
  EXPECT_FALSE(holds(c->SkillAdmin().Skills(), "explore"));
  EXPECT_TRUE(holds(c->SkillAdmin().Skills(), "greet"));
  EXPECT_TRUE(holds(c->SkillAdmin().Skills(), "research"));
  EXPECT_EQ(next->SystemPrompt.find("\n- explore "), std::string::npos);
  EXPECT_NE(next->SystemPrompt.find("\n- greet "), std::string::npos);
  // A built-in sub-agent skill also has a tool of its own name, which disappears with the skill.
  // The tool for research stays.
  EXPECT_FALSE(next->Registry->Get("explore"));
  EXPECT_TRUE(next->Registry->Get("research"));
  EXPECT_EQ(namesOf(c->SkillAdmin().DisabledSkills()), (std::vector<std::string>{"explore"}));
  next->Close();
}

// Every child carries its depth: with max_subagent_depth = 2 a task's child
// may run a sub-agent skill, whose child (at the limit) gets no delegation
// tool; with the default of 1 the task's child gets none either. The skill
// runs read-only: a writer under the task's whole-workspace claim is refused.
TEST_F(SkillsBuildTest, DelegationStopsAtTheDepthLimit) {
  using qm::testing::ScriptedTurn;
  // Hides the file's function of the same name within this test: it looks for text in the body of
  // the request with index n.
  auto holds = [&](size_t n, std::string_view text) {
    return server_.Requests()[n].body.find(text) != std::string::npos;
  };
  for (int depth : {2, 1}) {
    SCOPED_TRACE(depth);
    // The server keeps the requests of both rounds, so the indexes of each round start from this
    // count.
    const size_t before = server_.Requests().size();
    WriteFile(ws_ / "quillmot.toml", "[agent]\nmax_subagent_depth = " + std::to_string(depth) + "\n");
    Options o = options();
    o.HeadlessApprovalMode = "yolo";
    auto built = BuildRuntime(Background(), o);
    ASSERT_TRUE(built) << built.error().Message();
    // Every level asks for one more level; only the allowed ones start.
    server_.Enqueue(ScriptedTurn().ToolUse("t1", "task", {R"({"description":"d","prompt":"dig"})"}));
    server_.Enqueue(ScriptedTurn().ToolUse("t2", "read_only_skill", {R"({"name":"explain","arguments":"deeper"})"}));
    if (depth == 2) {
      // This extra pair belongs to the skill's child, which exists only at depth 2: first it asks
      // for another task, then it finishes with "bottom".
      server_.Enqueue(ScriptedTurn().ToolUse("t3", "read_only_task", {R"({"description":"e","prompt":"deepest"})"}));
      server_.Enqueue(ScriptedTurn().Text("bottom").StopReason("end_turn"));
    }
    server_.Enqueue(ScriptedTurn().Text("middle").StopReason("end_turn"));
    server_.Enqueue(ScriptedTurn().Text("top").StopReason("end_turn"));
    built->Controller->Submission().Submit("go");
    built->Controller->Turns().waitTurnsIdle();
    // At depth 2 the requests are main, task child, skill child, skill child after the refused
    // call, task child, main: six. At depth 1 there is no skill child, which leaves main, task
    // child, task child, main: four.
    ASSERT_EQ(server_.Requests().size(), before + (depth == 2 ? 6u : 4u));
    if (depth == 2) {
      // The skill's child asked for a task and was answered without one.
      EXPECT_TRUE(holds(before + 2, "Explain."));
      EXPECT_TRUE(holds(before + 3, "Explain."));
    } else {
      // At depth 1 the third request is the task's child continuing after its refused call, so the
      // skill's text must not be in it.
      EXPECT_FALSE(holds(before + 2, "Explain."));
    }
    // Scripted turns left over would mean that some level stopped earlier than planned.
    EXPECT_EQ(server_.PendingTurns(), 0u);
    built->Close();
  }
}

// The base answer comes from the configuration of the controller's
// workspace, wherever the process happens to run.
TEST_F(SkillsBuildTest, TheDisabledListIsTheWorkspacesNotTheCurrentFolders) {
  WriteFile(ws_ / "quillmot.toml", "[skills]\ndisabled_skills = [\"greet\"]\n");
  const fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // The current folder belongs to the whole process, so it is remembered here and restored before
  // the file edits below.
  const fs::path cwd = fs::current_path();
  fs::current_path(elsewhere);
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  EXPECT_FALSE(holds(c->SkillAdmin().Skills(), "greet"));
  // AllSkills comes from the store without the disabled list, so greet is still there although
  // Skills() leaves it out.
  EXPECT_TRUE(holds(c->SkillAdmin().AllSkills(), "greet"));
  EXPECT_FALSE(c->SkillAdmin().SkillEnabled("greet"));
  EXPECT_EQ(namesOf(c->SkillAdmin().DisabledSkills()), (std::vector<std::string>{"greet"}));
  fs::current_path(cwd);
  // The disabled skill can still be edited and deleted.
  EXPECT_FALSE(c->SkillAdmin().UpdateSkill("greet", "project", "---\ndescription: Says hi\n---\nHi.\n"));
  EXPECT_EQ(readFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md"), "---\ndescription: Says hi\n---\nHi.\n");
  EXPECT_FALSE(c->SkillAdmin().DeleteSkill("greet", "project"));
  // Deleting a skill laid out as a folder removes the folder as well as its SKILL.md.
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot" / "skills" / "greet"));
  built->Close();
}

// Skill files through the controller, and a new skill's slash command
// starting a turn that carries its body.
TEST_F(SkillsBuildTest, SkillFilesAreCreatedEditedAndDeletedThroughTheController) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  auto c = built->Controller;
  // The space makes the name invalid, and the check below confirms that no folder was left behind.
  auto bad = c->SkillAdmin().CreateSkill("no good", "project", "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid skill name \"no good\" — use letters, digits, '_', '-', '.'");
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot" / "skills" / "no good"));
  auto made = c->SkillAdmin().CreateSkill("demo", "project", "---\ndescription: A demo\n---\nFollow the demo steps.\n");
  ASSERT_TRUE(made) << made.error().Message();
  // Creation returns the path of the new file and uses the folder layout.
  EXPECT_EQ(*made, (ws_ / ".quillmot" / "skills" / "demo" / "SKILL.md").string());
  EXPECT_TRUE(holds(c->SkillAdmin().AllSkills(), "demo"));
  EXPECT_EQ(c->SkillAdmin().UpdateSkill("init", "builtin", "x").Message(), "skill \"init\" is built in and cannot be edited");
  // The scope given must be the one where the skill is found; a mismatch is an error and demo
  // stays in place for the next step.
  EXPECT_EQ(c->SkillAdmin().DeleteSkill("demo", "global").Message(),
            "skill \"demo\" resolves at scope \"project\", not \"global\" — refusing to delete a different scope's "
            "file");

  server_.Enqueue(qm::testing::ScriptedTurn().Text("Done.").StopReason("end_turn"));
  // The skill was created after the build, yet its command works without another one.
  c->Submission().Submit("/demo x");
  c->Turns().waitTurnsIdle();
  ASSERT_EQ(server_.Requests().size(), 1u);
  // The skill's body is sent with the typed arguments added at the end, again with escaped line
  // breaks.
  EXPECT_NE(server_.Requests()[0].body.find("Follow the demo steps.\\n\\nArguments: x"), std::string::npos)
      << server_.Requests()[0].body;

  EXPECT_FALSE(c->SkillAdmin().DeleteSkill("demo", "project"));
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot" / "skills" / "demo"));
  // Deleting demo must leave its neighbour untouched.
  EXPECT_TRUE(fs::exists(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md"));

  // A sub-agent skill typed as a command is answered by its sub-agent, as a
  // host-made run_skill call.
  server_.Enqueue(qm::testing::ScriptedTurn().Text("main is in main.go.").StopReason("end_turn"));
  c->Submission().Submit("/explore where is main");
  c->Turns().waitTurnsIdle();
  bool dispatched = false;
  // Looks through all recorded events for one dispatch with this id and tool. The id is the first
  // in the sequence even though /demo ran before.
  for (const auto& e : sink_->Events())
    dispatched |= e.Kind == event::Kind::kToolDispatch && e.Tool.ID == "slash-skill-1" && e.Tool.Name == "run_skill";
  EXPECT_TRUE(dispatched);
  // The total grows only from one to two: the sub-agent's request is the sole one, and its answer
  // doesn't lead to another model call.
  EXPECT_EQ(server_.Requests().size(), 2u);
  built->Close();
}

}  // namespace
}  // namespace qm::boot
