/*
 * Tests skill sub-agents against a scripted model server, with no real provider. The fixture
 * builds a skillSubagents by hand over four small tools, without a store or scheduler, so runs
 * stay in memory. The tests cover the prompt and registries, then the refusals that must not reach
 * the model, and last whole runs whose requests and step limits are checked.
 */
#include "boot/skill_agents.h"

#include <gtest/gtest.h>

#include "agent/call_context.h"
#include "boot/providers.h"
#include "boot/register.h"
#include "platform/env.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;

// A tool that does nothing but count its calls and return a fixed text; the read_only flag decides
// whether a read-only registry keeps it.
class namedTool : public tool::Tool {
 public:
  namedTool(std::string name, bool read_only) : name_(std::move(name)), readOnly_(read_only) {}
  std::string Name() const override { return name_; }
  std::string Description() const override { return "test tool " + name_; }
  std::string Schema() const override { return R"({"type":"object","properties":{}})"; }
  bool ReadOnly() const override { return readOnly_; }
  Result<std::string> Execute(const Context&, std::string_view) override {
    ++calls;
    return "result of " + name_;
  }
  int calls = 0;

 private:
  std::string name_;
  bool readOnly_;
};

std::vector<std::string> namesOf(const tool::Registry& r) { return r.Names(); }

// Each test gets its own temporary directory, server and registry.
class SkillAgentsTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    // Comes before NewProviderWithProxy so that the "anthropic" kind is registered when the entry
    // is built.
    RegisterAll();
    registry_ = std::make_shared<tool::Registry>();
    // Kept in a member as well as in the registry, so a test can read its call count after a run.
    look_ = std::make_shared<namedTool>("look", true);
    registry_->Add(look_);
    registry_->Add(std::make_shared<namedTool>("change", false));
    // This and the next tool carry the names of delegation tools, which the depth limit is
    // expected to remove.
    registry_->Add(std::make_shared<namedTool>("task", false));
    registry_->Add(std::make_shared<namedTool>("read_only_task", true));
    config::ProviderEntry entry;
    entry.Name = "local";
    entry.Kind = "anthropic";
    entry.BaseURL = server_.AnthropicBaseURL();
    entry.Model = "scripted-model";
    entry.APIKeyEnv = "QM_SKILL_AGENT_KEY";
    auto p = NewProviderWithProxy(entry, netclient::ProxySpec{});
    ASSERT_TRUE(p) << p.error().Message();
    agents_.root = dir().string();
    agents_.registry = registry_;
    agents_.provider = *p;
    agents_.maxDepth = 1;
    agents_.maxSteps = 8;
    agents_.parentModelRef = "local/scripted-model";
    // Stands in for the builder of newSkillSubagents and records each step limit it is given. A
    // refused call never gets this far and adds nothing to steps_.
    agents_.runOptions = [this](const Context&, int steps, std::shared_ptr<const provider::Pricing>, int64_t,
                                int depth) {
      steps_.push_back(steps);
      agent::Options o;
      o.MaxSteps = steps;
      o.SubagentDepth = depth;
      o.UsageSource = "subagent";
      return o;
    };
  }
  // ReadOnly and AllowedTools keep their defaults; tests that need a tool limit set it themselves.
  skill::Skill skillNamed(std::string name, std::string body = "") {
    skill::Skill s;
    s.Name = std::move(name);
    s.Body = std::move(body);
    s.RunAs = "subagent";
    return s;
  }

  // A member, so the variable is already set when SetUp builds the provider that names it.
  platform::ScopedEnv env_{{{"QM_SKILL_AGENT_KEY", "k"}}};
  ScriptedProviderServer server_;
  std::shared_ptr<tool::Registry> registry_;
  std::shared_ptr<namedTool> look_;
  skillSubagents agents_;
  std::vector<int> steps_;
};

TEST_F(SkillAgentsTest, SystemPromptAndRegistries) {
  EXPECT_EQ(agents_.systemPrompt(skillNamed("x", "  Do x.  ")),
            "Do x.\n\n## Workspace\n\n- Version control: none (not a repository)\n");
  // The same root now counts as a repository, which shows that the prompt looks at the directory
  // on each call.
  fs::create_directories(dir() / ".git");
  EXPECT_EQ(agents_.systemPrompt(skillNamed("x")),
            std::string(kDefaultSkillSubagentPrompt) + "\n\n## Workspace\n\n- Version control: git\n");

  skill::Skill s = skillNamed("x");
  EXPECT_EQ(namesOf(*skillSubagentRegistry(registry_.get(), s, false, 1, 2)),
            (std::vector<std::string>{"look", "change", "task", "read_only_task", "complete_subtask"}));
  // At the deepest level no delegation tool is left; read-only cuts the writers.
  EXPECT_EQ(namesOf(*skillSubagentRegistry(registry_.get(), s, false, 1, 1)),
            (std::vector<std::string>{"look", "change", "complete_subtask"}));
  // "change" and "task" go because they can write, and complete_subtask is not offered to a
  // read-only child. "read_only_task" stays because depth 1 is below the limit of 2.
  EXPECT_EQ(namesOf(*skillSubagentRegistry(registry_.get(), s, true, 1, 2)),
            (std::vector<std::string>{"look", "read_only_task"}));
  // Entries may be patterns: "lo*" keeps "look". complete_subtask is present although the list
  // does not name it.
  s.AllowedTools = {"lo*", "task"};
  EXPECT_EQ(namesOf(*skillSubagentRegistry(registry_.get(), s, false, 1, 2)),
            (std::vector<std::string>{"look", "task", "complete_subtask"}));

  EXPECT_EQ(reviewKindFor("review"), "review");
  EXPECT_EQ(reviewKindFor("security_review"), "security");
  EXPECT_EQ(reviewKindFor("security-review"), "security");
  EXPECT_EQ(reviewKindFor("reviews"), "");
}

TEST_F(SkillAgentsTest, RefusalsBeforeAnyModelCall) {
  skill::Skill s = skillNamed("x", "Do x.");
  struct Case {
    bool readOnly;
    skill::SubagentRunOptions opts;
    int depth;
    std::string want;
  };
  // The order of checks matters in the first case: there is no store either, yet the clash of the
  // two options is reported. The fourth shows that " f " is trimmed and still counts as given.
  const std::vector<Case> cases = {
      {false, {"a", "b", false}, 0, "continue_from and fork_from are mutually exclusive; pass only continue_from"},
      {false, {"a", "", false}, 0, "subagent continuation requires a persisted session; none is active in this run"},
      {true, {"a", "b", false}, 0, "read_only_skill does not support continue_from/fork_from"},
      {true, {"", " f ", false}, 0, "read_only_skill does not support continue_from/fork_from"},
      {false, {}, 1, "subagent delegation depth limit reached (max_subagent_depth=1)"},
      {true, {}, 1, "subagent delegation depth limit reached (max_subagent_depth=1)"},
  };
  for (const Case& c : cases) {
    // The depth is that of the caller, so 1 with maxDepth 1 is already at the limit.
    Context ctx = agent::WithSubagentDepth(Background(), c.depth);
    auto got = c.readOnly ? agents_.runReadOnly(ctx, "t", s, c.opts) : agents_.run(ctx, "t", s, c.opts);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The only allowed tool can write, so the read-only registry ends up empty.
  s.AllowedTools = {"change"};
  auto none = agents_.runReadOnly(Background(), "t", s, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "read_only_skill: skill \"x\" has no read-only tools available");
  // None of the calls above may have cost a model request.
  EXPECT_EQ(server_.Requests().size(), 0u);
}

TEST_F(SkillAgentsTest, ASkillRunsAsAChildAgentAndOnlyItsAnswerReturns) {
  // The turns are served in order: a tool call, the answer, and the reply to the reminder about
  // the report.
  server_.Enqueue(ScriptedTurn().ToolUse("c1", "look", {"{}"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("The answer is 42.").StopReason("end_turn"));
  // A reviewer that files no report is nudged once for it.
  server_.Enqueue(ScriptedTurn().Text("The answer is 42.").StopReason("end_turn"));
  skill::Skill s = skillNamed("security_review", "Review the change for security issues.");
  s.AllowedTools = {"look", "change"};
  // The runner copies agents_ when it is made, so the fixture must be complete by now.
  auto answer = agents_.runner()(Background(), "check the login code", s, {});
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_NE(answer->find("The answer is 42."), std::string::npos) << *answer;
  EXPECT_EQ(look_->calls, 1);
  EXPECT_EQ(steps_, (std::vector<int>{5}));  // half of 8, at least 5

  auto requests = server_.Requests();
  // The first request is enough to check the prompt, the task and the offered tools.
  ASSERT_GE(requests.size(), 1u);
  const std::string& body = requests[0].body;
  EXPECT_NE(body.find("Review the change for security issues."), std::string::npos);
  EXPECT_NE(body.find("## Workspace"), std::string::npos);
  EXPECT_NE(body.find("check the login code"), std::string::npos);
  EXPECT_NE(body.find("\"review_report\""), std::string::npos);  // the security kind files a report
  // Absent for two reasons: the skill does not allow "task", and the child sits at the deepest
  // level.
  EXPECT_EQ(body.find("\"task\""), std::string::npos);

  // The runtime's step limit halves into the skill's: 30 gives 15, 0 stays 0.
  for (int limit : {30, 0}) {
    // Set before readOnlyRunner is called, because a runner made earlier would keep the old limit.
    agents_.maxSteps = limit;
    // One turn is enough here, as "plain" is not a review skill and owes no report.
    server_.Enqueue(ScriptedTurn().Text("ok").StopReason("end_turn"));
    ASSERT_TRUE(agents_.readOnlyRunner()(Background(), "t", skillNamed("plain", "Look."), {}));
  }
  // The 5 comes from the first run; steps_ collects over the whole test.
  EXPECT_EQ(steps_, (std::vector<int>{5, 15, 0}));
}

}  // namespace
}  // namespace qm::boot
