/*
 * Runs the skill tools against a real store over a temporary workspace, with a recording lambda as
 * the sub-agent runner. The fixture writes three project skills and builds the store before each
 * test; a test then wraps tools around that store and feeds them raw JSON through call. What
 * reached the runner is read back from calls_, so an inline or refused call is shown by that list
 * staying empty. Some tests add or delete skill files, or swap the store's policy, after the store
 * exists, and rely on the next call seeing the change.
 */
#include "skill/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::skill {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SkillToolsTest : public config::testenv::ConfigEnvTest {
 protected:
  void SetUp() override {
    ws_ = dir() / "ws";
    const fs::path skills = ws_ / ".quillmot" / "skills";
    // commit has no runAs line and so is inline, while deep asks for a sub-agent; the tests use
    // this pair to reach both branches of each tool.
    WriteFile(skills / "commit" / "SKILL.md", "---\ndescription: Write a commit\n---\nStage and commit.\n");
    WriteFile(skills / "deep" / "SKILL.md", "---\ndescription: Dig deep\nrunAs: subagent\n---\nInvestigate.\n");
    // A project skill named like a built-in, but inline.
    WriteFile(skills / "explore" / "SKILL.md", "---\ndescription: Local explore\n---\nLook around.\n");
    Options o;
    o.ProjectRoot = ws_.string();
    o.Stderr = &DiscardWriter();
    store_ = New(o);
    // Joins name, task and continuation with bars, so an absent continuation still leaves its bar:
    // "deep|find Y|". The lambda holds this, so copies of the runner inside the tools all write to
    // the fixture's one list.
    runner_ = [this](const Context&, std::string_view task, const Skill& s, const SubagentRunOptions& o) {
      calls_.push_back(s.Name + "|" + std::string(task) + "|" + o.ContinueFrom);
      return Result<std::string>("answer of " + s.Name);
    };
  }
  Result<std::string> call(tool::Tool& t, std::string_view args) { return t.Execute(qm::Background(), args); }

  fs::path ws_;
  StorePtr store_;
  SubagentRunner runner_;
  std::vector<std::string> calls_;
};

TEST_F(SkillToolsTest, InlineSkillsComeBackPinned) {
  RunSkillTool run(store_, runner_);
  ReadSkillTool read(store_);
  // Both inputs need cleaning: the tag after the name is dropped before the lookup, and the blanks
  // around the arguments are gone from the rendered "Arguments: fix typo" line.
  auto pinned = call(run, R"({"name":"commit [🧬 subagent]","arguments":"  fix typo "})");
  ASSERT_TRUE(pinned) << pinned.error().Message();
  EXPECT_THAT(*pinned, StartsWith("<skill-pin name=\"commit\">\n# Skill: commit\n> Write a commit\n(scope: project"));
  EXPECT_THAT(*pinned, HasSubstr("Stage and commit.\n\nArguments: fix typo\n</skill-pin>"));
  // read_skill must give exactly the text run_skill gives, here even though one call had padded
  // arguments and the other did not.
  EXPECT_EQ(*call(read, R"({"name":"commit","arguments":"fix typo"})"), *pinned);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SkillToolsTest, Refusals) {
  RunSkillTool run(store_, runner_);
  RunSkillTool noRunner(store_, nullptr);
  ReadOnlySkillTool ro(store_, runner_);
  ReadSkillTool read(store_);
  struct Case {
    tool::Tool* t;
    std::string args, err;
  };
  // Several cases also fix the order of the checks. commit with both ids is told they exclude each
  // other, not that it is inline; deep without a runner and without arguments is told of the
  // runner, not of the arguments.
  for (const Case& c : {
           Case{&run, R"({"name":"[🧬 subagent]"})",
                "run_skill requires a 'name' argument (got \"[🧬 subagent]\", which is just a marker/tag)"},
           Case{&run, R"({"name":"Commit"})", "unknown skill \"Commit\" — available: commit, deep, explore"},
           Case{&run, R"({"name":"commit","continue_from":"sa_1","fork_from":"sa_2"})",
                "run_skill: continue_from and fork_from are mutually exclusive; pass only continue_from"},
           Case{&run, R"({"name":"commit","continue_from":"sa_1"})",
                "run_skill: subagent continuation is only valid for runAs=subagent skills"},
           Case{&run, R"({"name":"deep","arguments":"  "})",
                "run_skill: skill \"deep\" is a subagent and requires 'arguments' — the subagent has no other "
                "context, so describe the concrete task"},
           Case{&noRunner, R"({"name":"deep"})",
                "run_skill: skill \"deep\" is runAs=subagent but no subagent runner is configured in this session"},
           Case{&read, R"({"name":"deep"})",
                "read_skill: skill \"deep\" is a subagent and must be executed, not read — use run_skill (or the "
                "dedicated deep tool)"},
           Case{&ro, R"({"name":"/deep"})",
                "read_only_skill requires a 'name' argument (got \"/deep\", which is just a marker/tag)"},
           Case{&run, R"({"name":3})", "invalid args: "},
       }) {
    auto r = call(*c.t, c.args);
    ASSERT_FALSE(r) << c.args;
    // Only the start is compared, because "invalid args: " is followed by detail that the table
    // leaves open.
    EXPECT_THAT(r.error().Message(), StartsWith(c.err)) << c.args;
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SkillToolsTest, SubagentSkillsGoToTheRunner) {
  RunSkillTool run(store_, runner_);
  ReadOnlySkillTool ro(store_, runner_);
  // Task and continuation id are trimmed before the runner gets them: " find X " and " sa_7 "
  // arrive as "find X" and "sa_7".
  EXPECT_EQ(*call(run, R"({"name":"deep","arguments":" find X ","continue_from":" sa_7 "})"), "answer of deep");
  // The read-only tool takes no continuation.
  EXPECT_EQ(*call(ro, R"({"name":"deep","arguments":"find Y","continue_from":"sa_7"})"), "answer of deep");
  EXPECT_EQ(calls_, (std::vector<std::string>{"deep|find X|sa_7", "deep|find Y|"}));

  // Every built-in sub-agent skill gets a dedicated tool; an inline project
  // skill of that name makes it refuse.
  auto tools = BuiltinSubagentTools(store_, runner_);
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t->Name());
  // The order matters as well as the names: the calls below take tools[0] to be explore, and the
  // assertion stops the test if it is not.
  ASSERT_EQ(names, (std::vector<std::string>{"explore", "research", "review", "security_review"}));
  EXPECT_EQ(call(*tools[0], R"({"task":"where is main"})").error().Message(),
            "explore: skill \"explore\" is overridden as inline; invoke it via run_skill instead");
  // The inline explore still overrides the built-in here, so this message shows that a blank task
  // is refused before the override is looked at.
  EXPECT_EQ(call(*tools[0], R"({"task":" "})").error().Message(),
            "explore requires a non-empty 'task' argument — describe the concrete question");
}

// A leading marker is dropped along with the blank after it, but a leading slash leaves nothing:
// "/explore" gives "" and not "explore".
TEST(CleanSkillName, Forms) {
  for (auto [in, want] :
       std::initializer_list<std::pair<std::string_view, std::string_view>>{{"explore", "explore"},
                                                                            {" explore [🧬 subagent] ", "explore"},
                                                                            {"🧬 explore", "explore"},
                                                                            {"[🧬 subagent]", ""},
                                                                            {"/explore", ""},
                                                                            {"", ""}}) {
    EXPECT_EQ(CleanSkillName(in), want) << in;
  }
}

}  // namespace
}  // namespace qm::skill

namespace qm::skill {
namespace {

// Reports just the ids that begin with "mcp-server:", so of two requirements such as
// mcp-server:git and skill:commit one is missing and the other is met.
class missingAll final : public InvocationPolicy {
 public:
  std::vector<std::string> Missing(const std::vector<std::string>& ids) const override {
    std::vector<std::string> out;
    for (const auto& id : ids)
      if (id.starts_with("mcp-server:")) out.push_back(id);
    return out;
  }
};

class fixedProfiles final : public ProfileSource {
 public:
  std::optional<tool::Profile> For(const Skill& s) const override {
    if (s.Name != "deep") return std::nullopt;
    // The name is left empty and the number 0; the test expects "deep" and 1 from ResolveProfile,
    // so the resolver must fill in both itself.
    return tool::Profile{"", 0, "fast/model", "low"};
  }
};

TEST_F(SkillToolsTest, RequirementsAndProfiles) {
  // Written after SetUp built the store, so finding these two skills depends on the lookup being
  // made afresh.
  WriteFile(ws_ / ".quillmot" / "skills" / "needs" / "SKILL.md",
            "---\ndescription: Needs git\nrequires: mcp-server:git, skill:commit\n---\nUse git.\n");
  WriteFile(ws_ / ".quillmot" / "skills" / "own" / "SKILL.md",
            "---\ndescription: Own model\nrunAs: subagent\nmodel: big/one\neffort: high\n---\nGo.\n");
  RunSkillTool run(store_, runner_, std::make_shared<fixedProfiles>());
  // Without a policy every requirement counts as met.
  EXPECT_TRUE(call(run, R"({"name":"needs"})"));
  // The policy is set on the shared store, so the run tool built earlier obeys it without being
  // made again.
  store_->ConfigureInvocationPolicy(std::make_shared<missingAll>());
  auto refused = call(run, R"({"name":"needs"})");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "run_skill: skill invocation unavailable: skill \"needs\" requires unavailable capabilities: "
            "mcp-server:git");
  EXPECT_TRUE(Is(refused.error(), ErrInvocationUnavailable));
  store_->ConfigureInvocationPolicy(nullptr);

  // The configured profile, else the skill's own; none for inline skills.
  EXPECT_EQ(run.ResolveProfile(R"({"name":"deep"})"), (tool::Profile{"deep", 1, "fast/model", "low"}));
  // The profile source answers nothing for own, so the model and effort from the skill's own
  // header are used.
  EXPECT_EQ(run.ResolveProfile(R"({"name":"own"})"), (tool::Profile{"own", 1, "big/one", "high"}));
  EXPECT_FALSE(run.ResolveProfile(R"({"name":"commit"})"));
  // A name that cleans to nothing, and below it JSON that does not parse, yield no profile instead
  // of an error.
  EXPECT_FALSE(run.ResolveProfile(R"({"name":"[x]"})"));
  EXPECT_FALSE(run.ResolveProfile("{"));
}

TEST_F(SkillToolsTest, DedicatedToolsRefuseBothContinuations) {
  // With the inline project skill gone, the built-in explore is no longer overridden and its
  // dedicated tool can run.
  fs::remove_all(ws_ / ".quillmot" / "skills" / "explore");
  auto tools = BuiltinSubagentTools(store_, runner_);
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(call(*tools[0], R"({"task":"x","continue_from":"sa_1","fork_from":"sa_2"})").error().Message(),
            "explore: continue_from and fork_from are mutually exclusive; pass only continue_from");
  // A null runner does not keep the tools from being made; the refusal comes when one is called.
  auto none = BuiltinSubagentTools(store_, nullptr);
  EXPECT_EQ(call(*none[0], R"({"task":"x"})").error().Message(),
            "explore: no subagent runner is configured in this session");
  EXPECT_EQ(*call(*tools[0], R"({"task":"x","continue_from":" sa_1 "})"), "answer of explore");
  // One entry proves that the two refused calls above never got as far as the runner.
  EXPECT_EQ(calls_, (std::vector<std::string>{"explore|x|sa_1"}));
}

}  // namespace
}  // namespace qm::skill
