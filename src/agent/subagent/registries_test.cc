/*
 * Tests which tools a sub-agent ends up with, and how the wrappers, the completion tool and the
 * profile helpers answer. Most registry tests start from one parent registry that mixes plain,
 * delegation, job and MCP tools with a real bash tool, and then compare the narrowed result by
 * name or by wrapper type. Calls through use_capability go to a stub that resolves them without
 * any MCP server. Refusals are compared by their message text, so a change of wording in the tools
 * must be made here too.
 */
#include "agent/subagent/registries.h"
#include "agent/subagent/write_claims.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/subagent/profiles.h"
#include "agent/subagent/restricted_tools.h"
#include "evidence/context.h"
#include "testing/result_matchers.h"
#include "text/strings.h"
#include "tool/fake_tool_test.h"
#include "tool_builtin/bash.h"

namespace qm::agent::subagent {
namespace {

using qm::testing::HasMessage;

tool::ToolPtr fake(std::string name, bool read_only) {
  return std::make_shared<tool::FakeTool>(std::move(name), "{}", "does things", read_only);
}

class mcpTool : public tool::FakeTool, public tool::MCPMetadata, public tool::MCPAnnotations {
 public:
  // The base is initialised before the members, so the name is built from server and raw while
  // they still hold their text; the moves come after.
  mcpTool(std::string server, std::string raw, bool read_only, bool destructive)
      : tool::FakeTool("mcp__" + server + "__" + raw, "{}", "mcp", read_only),
        server_(std::move(server)),
        raw_(std::move(raw)),
        destructive_(destructive) {}
  // Together with the server name this leads to the same capability id as splitting the registered
  // "mcp__" name would.
  std::string MCPRawToolName() const override { return raw_; }
  std::string MCPServerName() const override { return server_; }
  bool MCPDestructiveHint() const override { return destructive_; }

 private:
  std::string server_, raw_;
  bool destructive_;
};

// A use_capability that resolves like the real one: "list" is answered by
// the host, "call" names a target.
class resolvingCapability : public tool::Tool, public tool::CallResolver {
 public:
  std::string Name() const override { return "use_capability"; }
  std::string Description() const override { return "capabilities"; }
  std::string Schema() const override { return "{}"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override {
    // Execute goes through ResolveCall, so a direct call and a wrapper that resolves first see the
    // same decision.
    QM_ASSIGN_OR_RETURN(tool::ResolvedCall r, ResolveCall(ctx, args));
    return r.SkipExecute ? r.Result : "ran " + r.TargetName;
  }
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view args) override {
    auto j = nlohmann::json::parse(args);
    tool::ResolvedCall r;
    // Lower-cased, so the "LIST" sent by one of the tests takes the list branch.
    r.ProxyAction = text::ToLowerASCII(j.value("action", ""));
    if (r.ProxyAction == "list") {
      r.SkipExecute = true;
      r.ReadOnly = true;
      // The github entry and the "extra" field are there to be filtered out; tracker is the server
      // the tests allow.
      r.Result =
          R"({"servers":[{"name":"tracker","capability_id":"mcp-server:tracker","status":"ready","authorized":true,"connected":true,"extra":1},)"
          R"({"name":"github","capability_id":"mcp-server:github","status":"ready","authorized":true,"connected":false}],"note":"two servers"})";
      return r;
    }
    r.TargetName = j.value("capability_id", "");
    // The target and the resolved call both say they are not read-only, which is what the
    // path-bound registry must refuse.
    r.Target = fake(r.TargetName, false);
    r.ReadOnly = false;
    return r;
  }
};

// The order of the Add calls matters, because tests compare Names() as a list. Several tools that
// sub-agents must not get are registered as read-only, so that their absence proves the exclusion
// by name and not the ReadOnly() check.
std::shared_ptr<tool::Registry> parentRegistry() {
  auto r = std::make_shared<tool::Registry>();
  for (const char* n : {"read_file", "grep", "read_subagent_result", "list_subagents", "wait", "bash_output",
                        "todo_write", "complete_step"})
    r->Add(fake(n, true));
  for (const char* n : {"write_file", "task", "run_skill", "parallel_tasks", "fleet", "kill_shell", "explore"})
    r->Add(fake(n, false));
  r->Add(fake("read_only_task", true));
  r->Add(fake("read_only_skill", true));
  r->Add(std::make_shared<tool::builtin::BashTool>());
  r->Add(std::make_shared<mcpTool>("tracker", "create_issue", false, true));
  r->Add(std::make_shared<mcpTool>("tracker", "list_issues", true, false));
  r->Add(std::make_shared<resolvingCapability>());
  return r;
}

bool has(const tool::Registry& r, std::string_view n) { return r.Get(n) != nullptr; }

TEST(RegistriesTest, DepthDecidesWhoMayDelegate) {
  auto parent = parentRegistry();
  // Depth 1 of 2 is below the limit and may delegate; depth 2 of 2 has reached it.
  auto w1 = SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, 2, nullptr);
  auto w2 = SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 2, 2, nullptr);
  for (const char* n : {"task", "run_skill", "read_only_task", "explore"}) {
    EXPECT_TRUE(has(*w1, n)) << n;
    EXPECT_FALSE(has(*w2, n)) << n;
  }
  for (const auto* r : {w1.get(), w2.get()}) {
    // Gone at both depths, although the allowed list is empty and so asks for everything.
    for (const char* n : {"parallel_tasks", "fleet", "wait", "bash_output", "kill_shell", "read_subagent_result",
                          "mcp__tracker__create_issue"})
      EXPECT_FALSE(has(*r, n)) << n;
    // The parent has no such tool; the builder adds it.
    EXPECT_TRUE(has(*r, "complete_subtask"));
    // The cast shows that the child got the wrapper and not the parent's bash itself.
    EXPECT_NE(dynamic_cast<foregroundOnlyBash*>(r->Get("bash").get()), nullptr);
  }
  auto r1 = ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, 2, nullptr);
  auto r2 = ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 2, 2, nullptr);
  EXPECT_TRUE(has(*r1, "read_only_task"));
  EXPECT_TRUE(has(*r1, "read_only_skill"));
  EXPECT_FALSE(has(*r1, "task"));
  EXPECT_FALSE(has(*r2, "read_only_task"));
  EXPECT_FALSE(has(*r2, "read_only_skill"));
  for (const char* n : {"write_file", "todo_write", "complete_step", "complete_subtask", "mcp__tracker__list_issues"})
    EXPECT_FALSE(has(*r1, n)) << n;
  EXPECT_NE(dynamic_cast<readOnlyBash*>(r1->Get("bash").get()), nullptr);
}

TEST(RegistriesTest, AllowedPatternsKeepTheParentsOrder) {
  auto parent = parentRegistry();
  // Results follow the entries first and the parent's order within one pattern: grep was
  // registered before read_only_task, yet comes after it because "read_*" is listed first.
  // "missing" is carried through expansion and dropped when the parent has no such tool.
  auto w = SubagentToolRegistryForDepthWithRuntime(parent.get(), {"read_*", "grep", "missing"}, 1, 2, nullptr);
  // read_subagent_result is a fan-out tool; no use_capability without an MCP entry.
  EXPECT_EQ(w->Names(), (std::vector<std::string>{"read_file", "read_only_task", "read_only_skill", "grep",
                                                  "complete_subtask"}));
  // Malformed patterns match nothing; a plain name stays as written.
  EXPECT_EQ(expandToolPatterns(parent.get(), {"[z-a]*", "re[ad_file", "nope"}), (std::vector<std::string>{"nope"}));
  // The range runs backwards, which makes the whole pattern malformed, so even a name beginning
  // with 'z' does not match.
  EXPECT_FALSE(toolPatternMatch("[z-a]*", "zebra"));
  EXPECT_TRUE(toolPatternMatch("read_?ile", "read_file"));
  // The negated class accepts any one character but 'x', here the 't'.
  EXPECT_TRUE(toolPatternMatch("[!x]ask", "task"));
}

TEST(RegistriesTest, ADirectMCPToolBecomesARestrictedCapability) {
  auto parent = parentRegistry();
  auto w = SubagentToolRegistryForDepthWithRuntime(parent.get(), {"mcp__tracker__create_issue"}, 1, 2, nullptr);
  // The direct tool is gone and the proxy stands in for it. It comes last because complete_subtask
  // is added before the capability step.
  EXPECT_EQ(w->Names(), (std::vector<std::string>{"complete_subtask", "use_capability"}));
  auto cap = w->Get("use_capability");
  auto list = cap->Execute(Context(), R"({"action":"LIST"})");
  ASSERT_TRUE(list) << list.error().Message();
  auto j = nlohmann::json::parse(*list);
  // Only tracker appears, since the allowed tool lives on that server; github is filtered out.
  ASSERT_EQ(j["servers"].size(), 1u);
  EXPECT_EQ(j["servers"][0]["name"], "tracker");
  EXPECT_FALSE(j["servers"][0].contains("extra"));
  // The filter adds its sentence to the payload's own note instead of replacing it.
  EXPECT_EQ(j["note"], "two servers Filtered to this subagent's allowed MCP servers.");
  // The stub would resolve this id without complaint, so the refusal comes from the proxy's list
  // of ids.
  EXPECT_THAT(cap->Execute(Context(), R"({"action":"call","capability_id":"mcp-tool:github/push"})"),
              HasMessage("capability \"mcp-tool:github/push\" is outside this subagent's allowed-tools"));
  // The id is derived from the allowed "mcp__tracker__create_issue", so this call goes through to
  // the stub.
  EXPECT_TRUE(cap->Execute(Context(), R"({"action":"call","capability_id":"mcp-tool:tracker/create_issue"})"));
  // An allowed list without an MCP entry yields no proxy at all, although the parent has
  // use_capability.
  EXPECT_FALSE(has(*SubagentToolRegistryForDepthWithRuntime(parent.get(), {"grep"}, 1, 2, nullptr), "use_capability"));
  // With no restriction, no runtime and a tool that cannot copy itself, the child shares the
  // parent's very object, so the pointers are equal.
  EXPECT_EQ(SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, 2, nullptr)->Get("use_capability"),
            parent->Get("use_capability"));
  // A payload that does not parse must not be passed on as it is: the answer keeps valid JSON and
  // says so in its note.
  EXPECT_EQ(nlohmann::json::parse(filterCapabilityListResult("not json", {"tracker"}))["note"],
            "list is filtered to this subagent's allowed MCP servers. List payload was unreadable; returning no "
            "servers (fail-closed).");
}

TEST(RegistriesTest, APathBoundCapabilityListsButRefusesUnprovenCalls) {
  auto parent = parentRegistry();
  // The path style is given explicitly, so the backslash path is read the same way on every host.
  auto claim = NormalizeWritePaths("C:\\work", {"docs"}, path::PathStyle::Windows);
  auto bound = BindWritePaths(parent.get(), *claim, "C:\\work", false);
  auto cap = bound.registry->Get("use_capability");
  ASSERT_TRUE(cap);
  // Listing resolves as read-only and so passes the bound registry; the call below resolves to a
  // target that is not.
  EXPECT_TRUE(cap->Execute(Context(), R"({"action":"list"})"));
  EXPECT_THAT(cap->Execute(Context(), R"({"action":"call","capability_id":"mcp-tool:tracker/create_issue"})"),
              HasMessage("use_capability target \"mcp-tool:tracker/create_issue\" is not proven read-only; explicit "
                         "write_paths sub-agents cannot execute unscoped MCP writers"));
}

TEST(RegistriesTest, BashWrappersRefuseWhatTheyMayNotRun) {
  auto inner = std::make_shared<tool::builtin::BashTool>();
  foregroundOnlyBash fg(inner);
  // The refusal is an error that carries a blocked message, which BlockedMessage takes out;
  // value_or keeps the comparison valid when there is none.
  auto bg = fg.Execute(Context(), R"({"command":"echo hi","run_in_background":true})");
  ASSERT_FALSE(bg);
  EXPECT_EQ(tool::BlockedMessage(bg.error()).value_or(""),
            "blocked: background bash is unavailable in subagents; run a foreground command or ask the parent agent "
            "to start a background job");
  // Runs a real shell command, which shows that the wrapper hands foreground calls to the inner
  // tool.
  auto ran = fg.Execute(Context(), R"({"command":"echo hi"})");
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_NE(ran->find("hi"), std::string::npos);
  EXPECT_NE(fg.Description().find("Background execution is unavailable inside subagents."), std::string::npos);

  readOnlyBash ro(inner);
  auto ls = ro.Execute(Context(), R"({"command":"echo readable"})");
  ASSERT_TRUE(ls) << ls.error().Message();
  EXPECT_NE(ls->find("readable"), std::string::npos);
  const std::string generic =
      "blocked: a read-only sub-agent runs only commands the host classifies as read-only. This one is outside the "
      "read-only command set, or carries an argument that can write. Prefer read_file, grep, ls, or glob for "
      "inspection; anything that writes belongs to the parent turn.";
  // The same echo has just run without these flags, so each flag on its own must be the cause of
  // the refusal.
  for (const char* args : {R"({"command":"echo readable","run_in_background":true})",
                           R"({"command":"echo readable","preserve_background_processes":true})"}) {
    auto r = ro.Execute(Context(), args);
    ASSERT_FALSE(r);
    EXPECT_EQ(tool::BlockedMessage(r.error()).value_or(""), generic) << args;
  }
  // The raw string needs the delimiter j because the command contains a closing parenthesis
  // followed by a quote, which would end a plain one. The outer echo is allowed by itself; the
  // nested command brings the refusal, with a message of its own.
  auto sub = ro.Execute(Context(), R"j({"command":"echo $(rm -rf x)"})j");
  ASSERT_FALSE(sub);
  EXPECT_NE(tool::BlockedMessage(sub.error()).value_or("").find("nests another command through substitution"),
            std::string::npos);
}

TEST(RegistriesTest, CompleteSubtaskLowersUnbackedClaims) {
  CompleteSubtaskTool t;
  const std::string args =
      R"({"status":"complete","summary":"done","acceptance_criteria":[{"id":"AC1","status":"satisfied"}]})";
  // The arguments are valid, as the next call shows; only the ledger is missing from this context.
  EXPECT_THAT(t.Execute(Context(), args),
              HasMessage("complete_subtask requires the host evidence ledger; submit it from inside a sub-agent run"));
  // The new ledger is empty, so nothing backs the "satisfied" claim. The submission is still
  // accepted, but the criterion is lowered and the overall status falls from complete to partial.
  auto ctx = evidence::WithLedger(Context(), std::make_shared<evidence::Ledger>());
  auto r = t.Execute(ctx, args);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r,
            "complete_subtask accepted: status=partial criteria=1 unresolved=0 — the host lowered 1 unbacked criterion "
            "claim(s); run the check or cite what you really did");
  EXPECT_THAT(t.Execute(ctx, R"({"status":"done","summary":"x"})"),
              HasMessage("complete_subtask.status must be complete, partial, blocked, or failed"));
}

TEST(ProfilesTest, ToolListsIntersectAndModelsFollowPrecedence) {
  auto parent = parentRegistry();
  EXPECT_EQ(*IntersectToolLists(nullptr, {"read_file", "grep"}, {"grep", "bash"}), std::vector<std::string>{"grep"});
  // Two lists without a common tool are an error and not an empty list, because the registry
  // builders read an empty allowed list as no restriction.
  EXPECT_THAT(IntersectToolLists(nullptr, {"read_file", "grep"}, {"bash"}),
              HasMessage("tools intersection is empty: call tools are not within the profile allowlist"));
  // An empty second list narrows nothing, so the first comes back whole.
  EXPECT_EQ(*IntersectToolLists(nullptr, {"read_file", "grep"}, {}), (std::vector<std::string>{"read_file", "grep"}));
  EXPECT_TRUE(IntersectToolLists(nullptr, {}, {})->empty());
  // Here the registry is needed: "read_*" has to be expanded to names before it can share one with
  // the other list.
  EXPECT_EQ(*IntersectToolLists(parent.get(), {"read_*"}, {"read_file"}), std::vector<std::string>{"read_file"});

  // When both "m2" and "m1" are given, "m2" wins.
  EXPECT_EQ(ResolveModelEffort("", "", "m2", "", "", "", "m1", ""), (std::pair<std::string, std::string>("m2", "")));
  // The first argument wins over the later models, and the blanks around it are trimmed.
  EXPECT_EQ(ResolveModelEffort(" m3 ", "", "m2", "high", "p", "", "m1", "low").first, "m3");

  skill::Skill s;
  s.Name = "security-review";
  EXPECT_TRUE(ProfileFromSkill(s).NamedBuiltin);
  // The flag needs the exact name; a mere prefix of a built-in one is not enough.
  s.Name = "security";
  EXPECT_FALSE(ProfileFromSkill(s).NamedBuiltin);
  // A lookup that knows no profile, as opposed to the null one below, which stands for no lookup
  // being configured. The two give different messages.
  ProfileLookup none = [](std::string_view) { return std::optional<ProfileDefinition>(); };
  EXPECT_THAT(ResolveProfileDefinition(none, " x "), HasMessage("unknown profile \"x\""));
  EXPECT_THAT(ResolveProfileDefinition(nullptr, "x"), HasMessage("profile resolution is not configured in this session"));
  // A blank name is refused as missing instead of being reported as an unknown profile.
  EXPECT_THAT(ResolveProfileDefinition(none, " "), HasMessage("profile name is required"));
  // One retry is written in the singular, and the last field is appended as given, with its own
  // leading semicolon.
  EXPECT_EQ((ReviewUnavailableError{"security", 1, "; transcript dumped to /t.jsonl"}).Error(),
            "security reviewer unavailable after 1 retry; local changes kept as Partial/Unverified; transcript dumped "
            "to /t.jsonl");
}

}  // namespace
}  // namespace qm::agent::subagent
