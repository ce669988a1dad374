#include <sstream>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/register.h"
#include "boot/skills.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "testing/provider_server.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// A real configuration folder: the user's config.toml and credentials, a git
// work tree with an instruction file and skills.
class SkillsBuildTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    RegisterAll();
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    WriteFile(ws_ / "AGENTS.md", "Prefer small commits.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "greet" / "SKILL.md",
              "---\ndescription: Says hello\n---\nSay hello to the user.\n");
    WriteFile(ws_ / ".quillmot" / "skills" / "explain.md",
              "---\ndescription: Explains code\nrunAs: subagent\n---\nExplain.\n");
    WriteFile(quillmotHome() / ".env", "QM_SKILLS_KEY=secret\n", 0600);
    userConfig("");
  }
  void userConfig(const std::string& skills) {
    WriteFile(quillmotHome() / "config.toml",
              "default_model = \"local/scripted-model\"\n\n[skills]\n" + skills +
                  "\n[[providers]]\nname = \"local\"\nkind = \"anthropic\"\nbase_url = \"" +
                  server_.AnthropicBaseURL() + "\"\nmodel = \"scripted-model\"\napi_key_env = \"QM_SKILLS_KEY\"\n");
  }
  Options options() {
    Options o;
    o.WorkspaceRoot = ws_.string();
    o.SessionDir = (dir() / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &stderr_;
    return o;
  }
  static std::vector<std::string> slashNames(const control::Controller& c) {
    std::vector<std::string> out;
    for (const auto& s : c.slashSkillList()) out.push_back(s.SlashName());
    return out;
  }

  fs::path ws_;
  qm::testing::ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  std::ostringstream stderr_;
};

TEST_F(SkillsBuildTest, TheRuntimeCarriesMemoryAndSkills) {
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  std::vector<std::string> phases;
  for (const auto& p : built->Phases) phases.push_back(p.Name);
  const auto memory = std::find(phases.begin(), phases.end(), "memory");
  ASSERT_NE(memory, phases.end());
  ASSERT_NE(memory + 1, phases.end());
  EXPECT_EQ(*(memory - 1), "provider");
  EXPECT_EQ(*(memory + 1), "skills");

  const std::string& prompt = built->SystemPrompt;
  const size_t memoryBlock = prompt.find("\n\n# Memory\n\n");
  const size_t instructions = prompt.find("## workspace/AGENTS.md (project, applies to workspace)\n\nPrefer small");
  const size_t index = prompt.find("```\n- explain [🧬 subagent] — Explains code\n- greet — Says hello\n```");
  ASSERT_NE(memoryBlock, std::string::npos) << prompt;
  ASSERT_NE(instructions, std::string::npos) << prompt;
  ASSERT_NE(index, std::string::npos) << prompt;
  EXPECT_LT(memoryBlock, instructions);
  EXPECT_LT(instructions, index);

  // The slash commands use the runtime's skill store, read afresh.
  const control::Controller& c = *built->Controller;
  EXPECT_EQ(slashNames(c), (std::vector<std::string>{"explain", "greet"}));
  EXPECT_NE(c.skillListText().find("/greet — Says hello"), std::string::npos) << c.skillListText();
  auto [rendered, ok] = c.RunSkill("/greet Ada");
  EXPECT_TRUE(ok);
  EXPECT_NE(rendered.find("Say hello to the user.\n\nArguments: Ada"), std::string::npos) << rendered;
  WriteFile(ws_ / ".quillmot" / "skills" / "later.md", "---\ndescription: Added later\n---\nx\n");
  EXPECT_EQ(slashNames(c), (std::vector<std::string>{"explain", "greet", "later"}));

  // A sub-agent skill runs through the runtime's runner on the runtime's provider.
  server_.Enqueue(qm::testing::ScriptedTurn().Text("It greets people.").StopReason("end_turn"));
  auto explain = skill::ResolveSlashSkill(c.slashSkillList(), "explain");
  ASSERT_TRUE(explain);
  auto answer = built->SkillRunner(Background(), "what does greet do?", *explain, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_EQ(*answer, "It greets people.");
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_NE(server_.Requests()[0].body.find(R"(Explain.\n\n## Workspace\n\n- Version control: git)"), std::string::npos)
      << server_.Requests()[0].body;

  ASSERT_TRUE(built->Assembly);
  EXPECT_EQ(built->Assembly->SystemPrompt, prompt);
  EXPECT_EQ(built->Assembly->Memory->Docs.size(), 1u);
  built->Close();
}

TEST_F(SkillsBuildTest, ARebuildKeepsDisabledSkillsAndTheMemoryBlock) {
  auto first = BuildRuntime(Background(), options());
  ASSERT_TRUE(first) << first.error().Message();
  auto previous = first->Assembly;
  first->Close();

  // Since then the user disabled greet and turned implicit invocation off;
  // the plan says only MCP servers changed.
  userConfig("disabled_skills = [\"greet\"]\ndisable_implicit_invocation = true\n");
  Options again = options();
  again.Reload.ReuseAssembly = previous;
  again.Reload.PreviousPlanKind = 4;
  again.Reload.PreviousSnapshot = true;
  auto rebuilt = BuildRuntime(Background(), again);
  ASSERT_TRUE(rebuilt) << rebuilt.error().Message();
  EXPECT_EQ(rebuilt->Assembly->Memory, previous->Memory);  // reused, not loaded again
  EXPECT_NE(rebuilt->SystemPrompt.find("\n\n# Memory\n\n"), std::string::npos) << rebuilt->SystemPrompt;
  EXPECT_NE(rebuilt->SystemPrompt.find("Prefer small commits."), std::string::npos);
  EXPECT_EQ(rebuilt->SystemPrompt.find("# Skills"), std::string::npos);
  EXPECT_EQ(slashNames(*rebuilt->Controller), (std::vector<std::string>{"explain"}));
  auto [text, ok] = rebuilt->Controller->RunSkill("/greet");
  EXPECT_FALSE(ok) << text;
  rebuilt->Close();
}

}  // namespace
}  // namespace qm::boot
