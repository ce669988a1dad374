/*
 * Builds prompt assemblies over a temporary workspace and checks what the first build puts in the
 * prompt, when a rebuild takes over an earlier assembly, and how deep skill folders are searched.
 * A test loads the configuration from disk, hands it to assemble(), and may pass the result back
 * through reloadOf() to play the state a reload starts from. A test that rewrites the
 * configuration must call load() again, because an earlier Config does not see the change.
 */
#include "boot/skills.h"

#include <sstream>

#include <gtest/gtest.h>

#include "boot/memory.h"
#include "boot/phases.h"
#include "boot/prompt.h"
#include "config/load.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// A workspace with instructions and three project skills, a user
// configuration that disables one of them and adds a custom folder.
class AssemblyTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    fs::create_directories(ws_ / ".git");
    WriteFile(ws_ / "AGENTS.md", "## Quillmot host checks\n- verify: make check\n- sensitive: keys/\n");
    skill("greet", "Says hello");
    skill("lint", "Lints");
    skill("deploy", "Deploys");
    WriteFile(dir() / "custom" / "extra.md", "---\ndescription: From a custom folder\n---\nExtra.\n");
    userConfig("disabled_skills = [\"deploy\"]\n");
  }
  // The front matter holds a description only, so the skill's name comes from its folder.
  void skill(const std::string& name, const std::string& description) {
    WriteFile(ws_ / ".quillmot" / "skills" / name / "SKILL.md",
              "---\ndescription: " + description + "\n---\nDo " + name + ".\n");
  }
  // Replaces the whole file, so settings from an earlier call are gone unless repeated; only the
  // custom folder is kept. The text lands inside the [skills] table and must hold keys of that
  // table.
  void userConfig(const std::string& skills_table) {
    WriteFile(quillmotHome() / "config.toml",
              "[skills]\npaths = [\"" + (dir() / "custom").string() + "\"]\n" + skills_table);
  }
  // Falls back to the defaults after recording a failure, since a gtest ASSERT cannot be used in a
  // function that returns a value.
  config::Config load() {
    auto cfg = config::loadForRoot(ws_.string(), true);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return cfg ? *cfg : config::Default();
  }
  // An empty reload stands for a first build. The phase check runs for every build made here, so a
  // build that reuses its parts must still report both phases in this order.
  promptAssembly assemble(const config::Config& cfg, const RuntimeReload& reload = {}) {
    phaseTimer timer;
    auto got = buildPromptAssembly(cfg, ws_.string(), &timer, nullptr, sandbox::Shell{}, reload, &errw_);
    EXPECT_TRUE(got) << got.error().Message();
    std::vector<std::string> names;
    for (const auto& p : timer.phases()) names.push_back(p.Name);
    EXPECT_EQ(names, (std::vector<std::string>{"memory", "skills"}));
    return got ? *got : promptAssembly{};
  }
  // The workspace's own skills (the built-ins are always there too).
  static std::vector<std::string> names(const std::vector<skill::Skill>& skills) {
    // The order is kept, so comparing the result also pins how the list is sorted.
    std::vector<std::string> out;
    for (const auto& s : skills)
      if (s.Scope != "builtin") out.push_back(s.Name);
    return out;
  }
  // Packs an earlier assembly as reusable state. The full skill list is not carried over, only the
  // enabled one, and kind is cast unchecked to the plan's enum.
  RuntimeReload reloadOf(const promptAssembly& a, int kind) {
    RuntimeReload r;
    auto reused = std::make_shared<ReusedAssembly>();
    reused->SystemPrompt = a.prompt;
    reused->Skills = a.skills;
    reused->ImplicitSkillInvocation = a.implicitSkills;
    reused->Memory = a.memory;
    reused->ProjectChecks = a.projectChecks;
    reused->ProjectSensitivePaths = a.sensitivePaths;
    r.ReuseAssembly = reused;
    auto plan = std::make_shared<extension::RuntimePlan>();
    plan->Kind = static_cast<extension::SubgraphKind>(kind);
    r.PreviousPlan = plan;
    extension::Builder snapshot;
    snapshot.Generation = 1;
    r.PreviousSnapshot = snapshot.Build(Background())->Snapshot;
    return r;
  }

  fs::path ws_;
  std::ostringstream errw_;
};

TEST_F(AssemblyTest, FirstBuildComposesMemoryThenTheSkillIndex) {
  promptAssembly a = assemble(load());
  EXPECT_EQ(names(a.skills), (std::vector<std::string>{"extra", "greet", "lint"}));
  // The disabled skill is missing from the first list and present in the second; the two stores
  // must agree with their lists.
  EXPECT_EQ(names(a.allSkills), (std::vector<std::string>{"deploy", "extra", "greet", "lint"}));
  EXPECT_FALSE(a.skillStore->Read("deploy"));
  EXPECT_TRUE(a.allSkillStore->Read("deploy"));
  ASSERT_EQ(a.projectChecks.size(), 1u);
  EXPECT_EQ(a.projectChecks[0].Command, "make check");
  EXPECT_EQ(a.sensitivePaths, (std::vector<std::string>{"keys/"}));

  // Order: standing paragraphs, memory block (facts, then instructions), skill index.
  const size_t memory = a.prompt.find("\n\n# Memory\n\n");
  const size_t instructions = a.prompt.find("\n\n# Instructions\n\n");
  // Header, opening fence and first entry are searched as one string, so nothing may slip in
  // between them.
  const size_t index = a.prompt.find("\n\n" + std::string(kSkillIndexHeader) +
                                     "\n\n```\n- explore [🧬 subagent] — Explore the codebase");
  // Each string spans neighbouring lines, which proves that project, custom and built-in skills
  // share one sorted list: extra, greet, init, and further on lint, quillmot-guide.
  for (std::string_view line : {"\n- extra — From a custom folder\n- greet — Says hello\n- init — Bootstrap",
                                "\n- lint — Lints\n- quillmot-guide — Troubleshoot"}) {
    EXPECT_NE(a.prompt.find(line), std::string::npos) << line;
  }
  // A missing block gives npos, the largest size_t, and the "less than" check that follows would
  // then pass for the wrong reason. The index gets its own npos check for the same cause.
  ASSERT_NE(memory, std::string::npos) << a.prompt;
  EXPECT_LT(a.prompt.find("Reply in the same language"), memory);
  EXPECT_LT(memory, instructions);
  EXPECT_LT(instructions, index);
  EXPECT_NE(index, std::string::npos);
  EXPECT_TRUE(a.prompt.ends_with("```"));
  // Any change to the header's wording that alters its byte length must be matched here.
  EXPECT_EQ(kSkillIndexHeader.size(), 1099u);

  // Without implicit invocation: no index, but both stores and lists.
  userConfig("disabled_skills = [\"deploy\"]\ndisable_implicit_invocation = true\n");
  promptAssembly quiet = assemble(load());
  EXPECT_EQ(quiet.prompt.find("# Skills"), std::string::npos);
  EXPECT_EQ(names(quiet.skills), (std::vector<std::string>{"extra", "greet", "lint"}));
  EXPECT_FALSE(quiet.implicitSkills);
}

TEST_F(AssemblyTest, RebuildReusesOnlyWhenThePlanAllows) {
  const config::Config cfg = load();
  promptAssembly first = assemble(cfg);
  // A skill added on disk shows only when the skills are discovered again.
  skill("added", "Added later");
  for (int kind : {0, 4}) {
    promptAssembly again = assemble(cfg, reloadOf(first, kind));
    // Equal memory means it was carried over. A fresh build over the same instruction file must
    // compare unequal below.
    EXPECT_EQ(again.memory, first.memory) << kind;
    // A reused prompt comes back trimmed, so the first one is trimmed for the comparison.
    EXPECT_EQ(again.prompt, text::Trimmed(first.prompt)) << kind;
    EXPECT_EQ(names(again.skills), names(first.skills)) << kind;
  }
  for (int kind : {5, 6}) {
    promptAssembly fresh = assemble(cfg, reloadOf(first, kind));
    EXPECT_NE(fresh.memory, first.memory) << kind;
    EXPECT_EQ(names(fresh.skills), (std::vector<std::string>{"added", "extra", "greet", "lint"})) << kind;
  }
  // Kind 0 allowed reuse above, so only the absent plan can force this rebuild.
  RuntimeReload noPlan = reloadOf(first, 0);
  noPlan.PreviousPlan.reset();
  EXPECT_NE(assemble(cfg, noPlan).memory, first.memory);
}

TEST_F(AssemblyTest, ReusedStoresKeepThisBuildsSkillSettings) {
  const config::Config cfg = load();
  promptAssembly first = assemble(cfg);
  // The reused lists come back, but lookups go through stores made with the
  // configuration's options: the disabled skill stays disabled, the custom
  // folder stays a root.
  promptAssembly again = assemble(cfg, reloadOf(first, 4));
  EXPECT_FALSE(again.skillStore->Read("deploy"));
  EXPECT_TRUE(again.skillStore->Read("extra"));
  EXPECT_TRUE(again.allSkillStore->Read("deploy"));
  // A skill disabled since the last build leaves the reused list too.
  userConfig("disabled_skills = [\"deploy\", \"lint\"]\n");
  // The reused state still lists lint, while the newly loaded configuration disables it: extra,
  // greet, lint must shrink to extra, greet.
  promptAssembly later = assemble(load(), reloadOf(first, 4));
  EXPECT_EQ(names(later.skills), (std::vector<std::string>{"extra", "greet"}));
  EXPECT_FALSE(later.skillStore->Read("lint"));
}

TEST_F(AssemblyTest, MemoryReusedSkillsNotKeepsTheMemoryBlock) {
  promptAssembly first = assemble(load());
  // The implicit-invocation setting changed: memory is reused, skills are
  // discovered again; the reused memory's block must still reach the prompt.
  userConfig("disabled_skills = [\"deploy\"]\ndisable_implicit_invocation = true\n");
  // Kind 4 allows full reuse when the settings are unchanged, so the rediscovery here comes from
  // the changed setting alone.
  promptAssembly again = assemble(load(), reloadOf(first, 4));
  EXPECT_EQ(again.memory, first.memory);
  EXPECT_NE(again.prompt.find("\n\n# Memory\n\n"), std::string::npos) << again.prompt;
  EXPECT_NE(again.prompt.find("- verify: make check"), std::string::npos);
  EXPECT_EQ(again.prompt.find("# Skills"), std::string::npos);
  EXPECT_EQ(again.projectChecks, first.projectChecks);
}

TEST_F(AssemblyTest, MaxDepthSetting) {
  WriteFile(ws_ / ".quillmot" / "skills" / "a" / "b" / "c" / "deep.md", "---\ndescription: four down\n---\nx\n");
  struct Case {
    std::string setting;
    bool found;
  };
  // The file lies three folders below the skills root: a limit of 9 reaches it, while 0 and -2 do
  // not.
  for (const Case& c :
       {Case{"max_depth = 0\n", false}, Case{"max_depth = 9\n", true}, Case{"max_depth = -2\n", false}}) {
    userConfig(c.setting);
    promptAssembly a = assemble(load());
    EXPECT_EQ(a.skillStore->Read("deep").has_value(), c.found) << c.setting;
    // A negative setting does not fail the load; the store ends up with a depth of 1.
    if (c.setting == "max_depth = -2\n") {
      EXPECT_EQ(a.skillStore->maxDepth(), 1);
    }
  }
}

}  // namespace
}  // namespace qm::boot
