/*
 * Exercises the use_capability tool against fakes: a registry of four fake tools plus the tool
 * itself, one skill and one static server spec. Some tests stop at ResolveCall, which gives a
 * target and arguments or a ready result, and run Commit by hand to see when the ledger changes.
 * Others go through Execute, where the ledger is up to date once the call returns. The fixture
 * shares its ledger and audit with the tool, so what a call recorded can be read back. SetUp fills
 * the registry and skills first, because the catalog callback reads both from the fixture.
 */
#include "agent/capability/use_capability.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool/fake_tool_test.h"

namespace qm::agent {
namespace {

// Registered as "task" but also reachable as "task:subagent", an id that has no "tool:" prefix.
// Calls and inspections by that alias must end at tool:task.
class aliasedTool final : public tool::FakeTool, public tool::CapabilityAliased {
 public:
  aliasedTool() : FakeTool("task", "{}", "delegates", false) {}
  std::vector<std::string> CapabilityAliases() const override { return {"task:subagent"}; }
};

// Its schema requires "path", yet the execution test calls it without arguments and still expects
// "broke", so the failure seen there is the tool's own and not an argument check.
class failingTool final : public tool::FakeTool {
 public:
  failingTool()
      : FakeTool("flaky", R"({"type":"object","properties":{"path":{"type":"string"}},"required":["path"]})") {}
  Result<std::string> Execute(const Context&, std::string_view) override { return Fail(Error::New("broke")); }
};

class UseCapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_->Add(std::make_shared<tool::FakeTool>("grep"));
    reg_->Add(std::make_shared<tool::FakeTool>("run_skill", "{}", "runs skills", false));
    reg_->Add(std::make_shared<aliasedTool>());
    reg_->Add(std::make_shared<failingTool>());
    // This decides what the listing test sees: of the five registered tools, grep and
    // use_capability drop out, which leaves flaky, run_skill and task.
    reg_->SetProviderVisibleTools(std::vector<std::string>{"grep", "use_capability"});
    skill::Skill review;
    review.Name = "review";
    review.Scope = "builtin";
    review.Description = "Reviews";
    skills_.push_back(review);
    plugin::Spec spec;
    // The padding matters. The listing shows this spec as mcp-server:docs, while a call to that id
    // does not match it and resolves as unavailable.
    spec.Name = " docs ";
    tool_ = NewUseCapabilityTool({.Registry = reg_,
                                  .Ledger = ledger_,
                                  .Audit = audit_,
                                  .Catalog =
                                      [this] {
                                        // Built from the fixture's current state whenever the
                                        // callback runs, so tools registered after this point,
                                        // use_capability itself included, are still picked up.
                                        capability::Inputs in;
                                        in.Tools = reg_->AllContractEntries();
                                        in.Skills = skills_;
                                        return capability::BuildCatalog(in);
                                      },
                                  .Specs = {spec}});
    reg_->Add(tool_);
  }
  // Stops before execution. For a decline this leaves the ledger entry pending until the test runs
  // Commit.
  Result<tool::ResolvedCall> resolve(const nlohmann::json& args) {
    return tool_->ResolveCall(Background(), args.dump());
  }
  // A call that resolves gives an empty string, so a table row that wrongly succeeds shows up as a
  // mismatch against its expected message.
  std::string error(const nlohmann::json& args) {
    auto r = resolve(args);
    return r ? "" : r.error().Message();
  }

  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
  // The same ledger and audit objects are handed to the tool in SetUp; replacing these pointers
  // afterwards would leave the tests reading objects the tool no longer writes to.
  capability::LedgerPtr ledger_ = std::make_shared<capability::Ledger>();
  capability::AuditPtr audit_ = std::make_shared<capability::Audit>();
  std::vector<skill::Skill> skills_;
  UseCapabilityToolPtr tool_;
};

TEST_F(UseCapabilityTest, MalformedCallsAreErrors) {
  // A braced list of pairs that start with a string becomes a JSON object, so the first half of a
  // row is the argument object and the second the full message. The rows also fix finer rules: a
  // blank reason counts as missing, "skill: " is reported trimmed as "skill:", and prefixes are
  // case-sensitive, so "Tool:grep" falls through to the mcp-tool error.
  const std::vector<std::pair<nlohmann::json, std::string>> rows = {
      {{{"action", "run"}}, "unknown action \"run\"; use list, inspect, call, or decline"},
      {{{"action", "call"}, {"arguments", {{"capability_id", "tool:grep"}}}},
       "capability_id is required for action=call \u2014 it is nested inside \"arguments\"; move \"capability_id\" up "
       "beside \"action\" and leave only the capability's own arguments inside"},
      {{{"action", "inspect"}}, "capability_id is required for action=inspect"},
      {{{"action", "decline"}, {"capability_id", "skill:review"}}, "reason is required for action=decline"},
      {{{"action", "decline"}, {"capability_id", "skill:review"}, {"reason", "  "}},
       "reason is required for action=decline"},
      {{{"action", "call"}, {"capability_id", "tool:"}}, "capability id \"tool:\" is missing a tool name"},
      {{{"action", "call"}, {"capability_id", "tool:use_capability"}}, "cannot proxy use_capability through itself"},
      {{{"action", "call"}, {"capability_id", "skill: "}}, "capability id \"skill:\" is missing a skill name"},
      {{{"action", "call"}, {"capability_id", "Tool:grep"}},
       "action=call requires an mcp-tool capability id, got \"Tool:grep\""},
      {{{"action", "call"}, {"capability_id", "mcp-tool:docs"}},
       "invalid mcp-tool id \"mcp-tool:docs\"; want mcp-tool:<server>/<tool>"},
      {{{"action", "inspect"}, {"capability_id", "skill:nope"}}, "unknown capability_id \"skill:nope\""},
      {{{"action", 3}},
       "invalid args: json: cannot unmarshal number into Go struct field useCapabilityArgs.action of type string"},
  };
  for (const auto& [args, want] : rows) EXPECT_EQ(error(args), want) << args.dump();
  // Compares just the 14 characters of the prefix, leaving the parser's own wording free to
  // change.
  EXPECT_EQ(tool_->ResolveCall(Background(), "not json").error().Message().substr(0, 14), "invalid args: ");
}

TEST_F(UseCapabilityTest, CallsResolveToTheirTargets) {
  // Case and padding of the action are ignored and the id is trimmed; with no "arguments" the
  // target still receives an object, "{}".
  auto grep = resolve({{"action", " CALL "}, {"capability_id", " tool:grep "}});
  ASSERT_TRUE(grep) << grep.error().Message();
  EXPECT_EQ(grep->TargetName, "grep");
  EXPECT_EQ(grep->Args, "{}");
  EXPECT_TRUE(grep->ReadOnly);
  EXPECT_EQ(grep->CapabilityID, "tool:grep");
  auto alias = resolve({{"action", "call"}, {"capability_id", "task:subagent"}, {"arguments", {{"prompt", "x"}}}});
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->TargetName, "task");
  EXPECT_EQ(alias->Args, R"({"prompt":"x"})");
  // A null "arguments" acts like a missing one: the skill name is taken from the id, so
  // skill:review turns into run_skill with {"name":"review"}.
  auto skillNull = resolve({{"action", "call"}, {"capability_id", "skill:review"}, {"arguments", nullptr}});
  ASSERT_TRUE(skillNull);
  EXPECT_EQ(skillNull->TargetName, "run_skill");
  EXPECT_EQ(skillNull->Args, R"({"name":"review"})");
  // A name given in the arguments wins over the one in the id, so skill:review with name "lint"
  // runs lint.
  auto skillOther = resolve({{"action", "call"}, {"capability_id", "skill:review"}, {"arguments", {{"name", "lint"}}}});
  EXPECT_EQ(skillOther->Args, R"({"name":"lint"})");
  // Other arguments are kept, and the name from the id is added beside them.
  auto skillMore =
      resolve({{"action", "call"}, {"capability_id", "skill:review"}, {"arguments", {{"arguments", "now"}}}});
  EXPECT_EQ(skillMore->Args, R"({"arguments":"now","name":"review"})");

  // Without a runtime, static specs are matched by their exact name: " docs " is not "docs".
  for (const std::string id : {"mcp-server:docs", "mcp-tool:docs/search"}) {
    auto mcp = resolve({{"action", "call"}, {"capability_id", id}});
    ASSERT_TRUE(mcp) << id;
    EXPECT_TRUE(mcp->Unavailable);
    EXPECT_TRUE(mcp->SkipExecute);
    EXPECT_EQ(mcp->Result, "capability unavailable: MCP server \"docs\" is not configured");
    // An unavailable target is a resolved call with a ready result, not an error. Its ledger
    // outcome is read after Commit, which must therefore be set.
    ASSERT_TRUE(mcp->Commit);
    EXPECT_TRUE(mcp->Commit());
    EXPECT_EQ(ledger_->Get(id)->Outcome, "unavailable");
  }
  EXPECT_EQ(resolve({{"action", "call"}, {"capability_id", "tool:nope"}})->Result,
            "capability unavailable: tool \"nope\" is not registered in this session");
  // The two MCP ids of the loop account for both failures; looking up tool:nope adds none.
  EXPECT_EQ(audit_->Snapshot().MCPCallFailures, 2);
}

TEST_F(UseCapabilityTest, DeclineIsCommittedOnlyWhenTheCallIs) {
  // One preferred and one required candidate, since the policy decides whether a decline is
  // accepted.
  capability::RouteDecision d;
  d.Candidates.push_back({capability::Entry{.ID = "skill:review"}, "prefer", "r"});
  d.Candidates.push_back({capability::Entry{.ID = "skill:lint"}, "require", "r"});
  ledger_->SeedCandidates(d);
  EXPECT_EQ(error({{"action", "decline"}, {"capability_id", "skill:lint"}, {"reason", "no"}}),
            "cannot decline a require capability \"skill:lint\"");
  auto r = resolve({{"action", "decline"}, {"capability_id", "skill:review"}, {"reason", " covered "}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, "declined capability skill:review: covered");
  // Resolving alone must leave the entry pending, so a decline that is resolved but never
  // committed does not count as one.
  EXPECT_EQ(ledger_->Get("skill:review")->Outcome, "pending");
  ASSERT_TRUE(r->Commit());
  EXPECT_EQ(ledger_->Get("skill:review")->Outcome, "declined");
  // The refused decline of skill:lint is not counted.
  EXPECT_EQ(audit_->Snapshot().Declines, 1);
}

TEST_F(UseCapabilityTest, ListingInspectionAndExecution) {
  auto list = tool_->Execute(Background(), R"({"action":" LIST "})");
  ASSERT_TRUE(list) << list.error().Message();
  auto j = nlohmann::json::parse(*list);
  std::vector<std::string> ids;
  for (const auto& c : j["capabilities"]) ids.push_back(c["id"]);
  // Provider-visible tools are left out; the others are reachable here.
  EXPECT_EQ(ids, (std::vector<std::string>{"skill:review", "tool:flaky", "tool:run_skill", "tool:task"}));
  // The spec's padded name appears trimmed here. It is configured but not connected, as the
  // fixture supplies no runtime.
  EXPECT_EQ(j["servers"][0]["capability_id"], "mcp-server:docs");
  EXPECT_EQ(j["servers"][0]["status"], "configured");
  EXPECT_EQ(j["servers"][0]["connected"], false);
  EXPECT_TRUE(j["note"].get<std::string>().starts_with("Call action=call with a capability_id"));
  // Looks at the raw text because parsing would hide the layout: two-space indentation is part of
  // the expected output.
  EXPECT_NE(list->find("\n  \"capabilities\": [\n"), std::string::npos);

  auto inspect = tool_->Execute(Background(), R"({"action":"inspect","capability_id":"task:subagent"})");
  ASSERT_TRUE(inspect);
  auto o = nlohmann::json::parse(*inspect);
  // Inspecting by alias reports the tool's own id, with the alias listed separately.
  EXPECT_EQ(o["id"], "tool:task");
  EXPECT_EQ(o["aliases"], nlohmann::json::array({"task:subagent"}));
  EXPECT_TRUE(o["requires"].is_null());
  EXPECT_TRUE(o.contains("input_schema"));
  // The list and the inspect above count one each.
  EXPECT_EQ(audit_->Snapshot().MCPInspect, 2);

  // The fake tool echoes its name and arguments, which shows that the inner object arrived without
  // the use_capability wrapper.
  EXPECT_EQ(*tool_->Execute(Background(), R"({"action":"call","capability_id":"tool:grep","arguments":{"p":1}})"),
            R"(grep:{"p":1})");
  EXPECT_EQ(ledger_->Get("tool:grep")->Outcome, "succeeded");
  auto failed = tool_->Execute(Background(), R"({"action":"call","capability_id":"tool:flaky"})");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("broke")) << failed.error().Message();
  EXPECT_EQ(ledger_->Get("tool:flaky")->Outcome, "failed");
  // Through Execute, too, an unavailable server is a successful result carrying text, unlike the
  // failing tool above.
  EXPECT_EQ(*tool_->Execute(Background(), R"({"action":"call","capability_id":"mcp-server:docs"})"),
            "capability unavailable: MCP server \"docs\" is not configured");
}

TEST_F(UseCapabilityTest, SequentialAndCopies) {
  // Listing may run in parallel, while inspect and decline may not. A call follows its target:
  // grep does not need to be sequential, run_skill does. An unknown MCP tool or unparsable
  // arguments fall back to sequential.
  EXPECT_FALSE(tool_->Sequential(Background(), R"({"action":"list"})"));
  EXPECT_TRUE(tool_->Sequential(Background(), R"({"action":"inspect","capability_id":"tool:grep"})"));
  EXPECT_TRUE(tool_->Sequential(Background(), R"({"action":"decline"})"));
  EXPECT_FALSE(tool_->Sequential(Background(), R"({"action":"call","capability_id":"tool:grep"})"));
  EXPECT_TRUE(tool_->Sequential(Background(), R"({"action":"call","capability_id":"tool:run_skill"})"));
  EXPECT_TRUE(tool_->Sequential(Background(), R"({"action":"call","capability_id":"mcp-tool:x/y"})"));
  EXPECT_TRUE(tool_->Sequential(Background(), "{"));

  // A sub-agent's copy records nothing in this agent's ledger.
  auto copy = std::dynamic_pointer_cast<UseCapabilityTool>(tool_->CopyForSubagent());
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->Ledger(), ledger_);
  EXPECT_NE(copy->Audit(), audit_);
  // The call has to succeed first; otherwise the missing entry in the parent's ledger would prove
  // nothing.
  ASSERT_TRUE(copy->Execute(Background(), R"({"action":"call","capability_id":"tool:grep"})"));
  EXPECT_FALSE(ledger_->Get("tool:grep"));
  EXPECT_EQ(copy->Ledger()->Get("tool:grep")->Outcome, "succeeded");
}

}  // namespace
}  // namespace qm::agent
