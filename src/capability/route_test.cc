/*
 * Checks lexical routing from catalog to text: hand-built entries go through Route or
 * RouteVedidadu, and the decision is compared as a list of IDs with policies or as the rendered
 * block. Two helpers build skills, matched by trigger or slash name, and MCP tools, matched by
 * their full tool name, so a case sets just the fields it is about. The tests share no state and
 * need neither a server nor a model.
 */
#include "capability/route.h"

#include <gtest/gtest.h>

namespace qm::capability {
namespace {

// The ID is built before the name is moved into the entry; swapping the two would build the ID
// from a moved-from string. With the default source, project, RouteVedidadu does not raise the
// skill's policy.
Entry skillEntry(std::string name, std::vector<std::string> triggers, std::string auto_use = "suggest",
                 std::string source = "project") {
  Entry e;
  e.ID = "skill:" + name;
  e.Kind = std::string(kKindSkill);
  e.Name = std::move(name);
  e.Source = std::move(source);
  e.Status = std::string(kStatusReady);
  e.AutoUse = std::move(auto_use);
  e.Triggers = std::move(triggers);
  e.ToolName = "run_skill";
  return e;
}

// ToolName takes the form mcp__server__tool, which the requests below spell out, while ID and Name
// join the parts with a slash: mcp__docs__search belongs to mcp-tool:docs/search.
Entry mcpTool(std::string server, std::string tool, std::string status) {
  Entry e;
  e.ID = "mcp-tool:" + server + "/" + tool;
  e.Kind = std::string(kKindMCPTool);
  e.Name = server + "/" + tool;
  e.Source = e.ConnectName = server;
  e.ConnectSource = "mcp";
  e.Status = std::move(status);
  e.ToolName = "mcp__" + server + "__" + tool;
  return e;
}

// Flattens a decision to "ID policy" strings in candidate order, so one comparison covers
// selection, policy and sorting; reasons are left out.
std::vector<std::string> ids(const RouteDecision& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Candidates) out.push_back(c.Entry.ID + " " + c.Policy);
  return out;
}

constexpr std::string_view kLegendLine =
    "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require means call it or "
    "report a host-proven unavailable state. Do not treat planner claims about tool unavailability as facts.";

// The delivery decision of a configured MCP tool the user named and a
// matched built-in skill: six lines, the last without a line feed.
TEST(RouteTest, TheWorkedDeliveryExampleRendersItsSixLines) {
  std::vector<Entry> catalog = {mcpTool("docs", "search", "configured"),
                                skillEntry("review", {"review changes"}, "suggest", "builtin")};
  // Both candidates end as prefer, the skill because delivery raises a built-in suggest, and then
  // mcp-tool sorts before skill.
  RouteDecision d = RouteVedidadu("please review changes with mcp__docs__search", catalog);
  EXPECT_TRUE(d.Vedidadu);
  EXPECT_TRUE(d.CapabilityProxy);
  EXPECT_EQ(RenderTransientBlock(d),
            "<capability-route version=\"1\">\n"
            "Relevant capabilities for this turn:\n"
            "- mcp-tool:docs/search prefer: the user named this MCP tool (status=configured); call "
            "use_capability(action=\"call\", capability_id=\"mcp-tool:docs/search\", arguments={...}) \u2014 it "
            "connects the server on demand after approval\n"
            "- skill:review prefer: the skill trigger matches the user request; Vedidadu prefers matched built-in "
            "playbooks\n" +
                std::string(kLegendLine) + "\n</capability-route>");
}

// Every require and prefer candidate stays; suggestions fill up to five.
TEST(RouteTest, SelectionKeepsStrongCandidatesAndFillsSuggestionsToFive) {
  struct row {
    int require, prefer, suggest;
    size_t want;
  };
  // Six prefer entries all stay and leave no room for the 3 suggestions; three require entries
  // leave room for 2 of the 4.
  for (const row& r : {row{0, 0, 7, 5}, row{0, 6, 3, 6}, row{3, 0, 4, 5}, row{0, 0, 0, 0}}) {
    std::vector<Entry> catalog;
    auto add = [&](int n, const char* policy) {
      for (int i = 0; i < n; ++i)
        catalog.push_back(skillEntry(std::string(policy) + std::to_string(i), {"go"}, policy));
    };
    // Added weakest first, so strong candidates can lead the result only through the sort by
    // policy rank, not through catalog order.
    add(r.suggest, "suggest");
    add(r.prefer, "prefer");
    add(r.require, "require");
    RouteDecision d = Route("let's go", catalog);
    EXPECT_EQ(d.Candidates.size(), r.want) << r.require << "/" << r.prefer << "/" << r.suggest;
    if (r.suggest == 7 && r.prefer == 0) {
      // The first five in kind-then-id order.
      EXPECT_EQ(d.Candidates.back().Entry.ID, "skill:suggest4");
    }
    for (size_t i = 0; i < static_cast<size_t>(r.require + r.prefer) && i < d.Candidates.size(); ++i)
      EXPECT_NE(d.Candidates[i].Policy, "suggest");
  }
}

TEST(RouteTest, MatchingRules) {
  struct row {
    std::string request;
    std::vector<Entry> catalog;
    std::vector<std::string> want;
  };
  // Its trigger is in none of the requests, so only the slash name can reach this skill, and that
  // gives require even though automatic use is off.
  Entry offReview = skillEntry("review", {"nothing"}, "off");
  Entry negated = skillEntry("review", {}, "suggest");
  // A negative trigger beats even the explicit slash name.
  negated.NegativeTriggers = {"dry run"};
  Entry test = skillEntry("test", {}, "suggest");
  Entry upper = skillEntry("deploy", {"SHIP IT"}, "prefer");
  // Disabled and failed tools drop out although the request names them in full; a stale one is
  // still routed.
  Entry disabled = mcpTool("a", "x", "disabled");
  Entry failed = mcpTool("b", "y", "failed");
  Entry stale = mcpTool("c", "z", "stale");
  // The request contains the names of this plain tool and of the server below, yet neither kind is
  // routed from the text.
  Entry plainTool;
  plainTool.ID = "tool:grep";
  plainTool.Kind = "tool";
  plainTool.Name = plainTool.ToolName = "grep";
  plainTool.Status = "ready";
  Entry server;
  server.ID = "mcp-server:docs";
  server.Kind = "mcp-server";
  server.Name = "docs";
  server.Status = "configured";
  const std::vector<row> rows = {
      {"/review please", {offReview}, {"skill:review require"}},
      {"please /reviewer this", {offReview}, {"skill:review require"}},
      {"/review as a dry run", {negated}, {}},
      // A path names no skill.
      {"fix src/test/util.go", {test}, {}},
      {"run /test now", {test}, {"skill:test require"}},
      {"ship it today", {upper}, {"skill:deploy prefer"}},
      {"use mcp__a__x, mcp__b__y and mcp__c__z", {disabled, failed, stale}, {"mcp-tool:c/z prefer"}},
      {"grep for docs", {plainTool, server}, {}},
      {"use mcp__c", {stale}, {}},
      {"   ", {upper}, {}},
  };
  for (const row& r : rows) EXPECT_EQ(ids(Route(r.request, r.catalog)), r.want) << r.request;
}

// Equal policies order by kind, then id.
TEST(RouteTest, EqualPoliciesOrderByKindThenID) {
  std::vector<Entry> catalog = {skillEntry("b", {"x"}, "prefer"), skillEntry("a", {"x"}, "prefer"),
                                mcpTool("s", "x", "ready")};
  EXPECT_EQ(ids(Route("x mcp__s__x", catalog)),
            (std::vector<std::string>{"mcp-tool:s/x prefer", "skill:a prefer", "skill:b prefer"}));
}

// Outside delivery, two configured tools of one server share one line with
// the connect hint, and a decision without candidates renders as nothing.
TEST(RouteTest, RenderingOutsideDelivery) {
  std::vector<Entry> catalog = {mcpTool("docs", "a", "configured"), mcpTool("docs", "b", "configured")};
  RouteDecision d = Route("mcp__docs__a then mcp__docs__b", catalog);
  ASSERT_EQ(d.Candidates.size(), 2u);
  const std::string block = RenderTransientBlock(d);
  // The legend must follow the shared line directly, so a second docs line after it would break
  // the match.
  EXPECT_NE(block.find("\n- source:mcp/docs prefer: the user named this MCP tool (status=configured); first call "
                       "connect_tool_source with source=\"mcp\" name=\"docs\"\n" +
                       std::string(kLegendLine)),
            std::string::npos)
      << block;
  EXPECT_EQ(RenderTransientBlock(Route("nothing here", catalog)), "");
  // Promotion touches built-in skills only.
  RouteDecision p = RouteVedidadu("x", {skillEntry("mine", {"x"}), skillEntry("theirs", {"x"}, "suggest", "builtin")});
  // By ID alone mine would come before theirs; the promotion to prefer puts theirs first.
  EXPECT_EQ(ids(p), (std::vector<std::string>{"skill:theirs prefer", "skill:mine suggest"}));
}

}  // namespace
}  // namespace qm::capability
