#include "tool/registry.h"

#include <gtest/gtest.h>

#include "tool/fake_tool_test.h"

namespace qm::tool {
namespace {

ToolPtr Fake(std::string name, std::string schema = "{}") {
  return std::make_shared<FakeTool>(std::move(name), std::move(schema));
}
ToolPtr MCP(std::string name, std::string server, std::string raw, std::string visible = "", std::string package = "") {
  return std::make_shared<FakeMCPTool>(std::move(name), std::move(server), std::move(raw), std::move(visible),
                                       std::move(package));
}

std::vector<std::string> SchemaNames(const std::vector<provider::ToolSchema>& schemas) {
  std::vector<std::string> out;
  for (const auto& s : schemas) out.push_back(s.Name);
  return out;
}

TEST(RegistryTest, AddReplacesInPlaceAndBumpsRevision) {
  Registry r;
  EXPECT_EQ(r.SchemaRevision(), 0u);
  r.Add(Fake("read_file"));
  r.Add(Fake("bash"));
  r.Add(Fake("grep"));
  EXPECT_EQ(r.SchemaRevision(), 3u);
  r.Add(Fake("read_file", R"({"type":"object","properties":{"path":{"type":"string"}}})"));
  EXPECT_EQ(r.SchemaRevision(), 4u);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"read_file", "bash", "grep"}));
  EXPECT_EQ(r.AllNames(), r.Names());
  EXPECT_EQ(r.Len(), 3);
  r.Add(r.Get("bash"));  // the same tool again still counts
  EXPECT_EQ(r.SchemaRevision(), 5u);
  EXPECT_EQ(r.Get("nope"), nullptr);
  r.Add(nullptr);
  EXPECT_EQ(r.Len(), 3);
}

TEST(RegistryTest, SuspendResumeAndRemovePrefix) {
  Registry r;
  r.Add(Fake("bash"));
  r.Add(MCP("mcp__a__x", "a", "x"));
  r.Add(MCP("mcp__a__y", "a", "y"));
  r.Add(MCP("mcp__b__x", "b", "x"));
  uint64_t rev = r.SchemaRevision();

  EXPECT_EQ(r.SuspendPrefix("mcp__a__"), 2);
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  EXPECT_EQ(r.Names(), (std::vector<std::string>{"bash", "mcp__b__x"}));
  r.Add(MCP("mcp__a__x", "a", "x"));
  EXPECT_EQ(r.Len(), 2);
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  EXPECT_EQ(r.ResolveCall("a/x").Tool, nullptr);  // aliases of removed tools are gone

  r.ResumePrefix("mcp__a__");
  EXPECT_EQ(r.Len(), 2);  // removed tools do not come back
  r.Add(MCP("mcp__a__x", "a", "x"));
  EXPECT_EQ(r.SchemaRevision(), rev + 2);
  EXPECT_EQ(r.Names().back(), "mcp__a__x");

  EXPECT_EQ(r.RemovePrefix("mcp__zzz__"), 0);
  EXPECT_EQ(r.SchemaRevision(), rev + 2);
  EXPECT_EQ(r.RemovePrefix(""), 3);
  EXPECT_EQ(r.Len(), 0);
  EXPECT_EQ(r.SchemaRevision(), rev + 3);
}

TEST(RegistryTest, ProviderVisibleSet) {
  Registry r;
  r.Add(Fake("read_file"));
  r.Add(Fake("bash"));
  r.Add(Fake("grep"));
  EXPECT_TRUE(r.ProviderVisible("anything"));
  uint64_t rev = r.SchemaRevision();

  r.SetProviderVisibleTools(std::vector<std::string>{" grep ", "bash", ""});
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  EXPECT_EQ(SchemaNames(r.Schemas()), (std::vector<std::string>{"bash", "grep"}));
  EXPECT_TRUE(r.ProviderVisible("  grep"));
  EXPECT_FALSE(r.ProviderVisible("read_file"));

  r.SetProviderVisibleTools(std::vector<std::string>{"bash", "grep"});  // same set, other order
  EXPECT_EQ(r.SchemaRevision(), rev + 1);
  r.SetProviderVisibleTools(std::vector<std::string>{"bash"});
  EXPECT_EQ(r.SchemaRevision(), rev + 2);

  r.SetProviderVisibleTools(std::vector<std::string>{});
  EXPECT_EQ(r.SchemaRevision(), rev + 3);
  EXPECT_TRUE(r.Schemas().empty());
  EXPECT_EQ(r.Names().size(), 3u);
  EXPECT_NE(r.Get("bash"), nullptr);
  EXPECT_NE(r.ResolveCall("bash").Tool, nullptr);

  r.SetProviderVisibleTools(std::nullopt);
  EXPECT_EQ(r.SchemaRevision(), rev + 4);
  EXPECT_EQ(SchemaNames(r.Schemas()), (std::vector<std::string>{"bash", "grep", "read_file"}));
  r.SetProviderVisibleTools(std::nullopt);
  EXPECT_EQ(r.SchemaRevision(), rev + 4);

  // "p*" shows the names that begin with p, also those added later.
  r.SetProviderVisibleTools(std::vector<std::string>{"bash", "mcp__*"});
  r.Add(MCP("mcp__a__x", "a", "x"));
  EXPECT_EQ(SchemaNames(r.Schemas()), (std::vector<std::string>{"bash", "mcp__a__x"}));
  EXPECT_TRUE(r.ProviderVisible("mcp__b__y"));
  EXPECT_FALSE(r.ProviderVisible("mcp_"));
  EXPECT_FALSE(r.ProviderVisible("grep"));
}

TEST(RegistryTest, SchemasAreCanonicalAndByteStable) {
  auto build = [](bool reversed) {
    auto r = std::make_unique<Registry>();
    std::vector<ToolPtr> tools = {
        Fake(
            "write_file",
            R"({"required":["path","content"],"properties":{"path":{"type":"string"},"content":{"type":"string"}},"type":"object"})"),
        Fake("ls", ""),
        Fake("bad", "not json"),
    };
    if (reversed) std::reverse(tools.begin(), tools.end());
    for (auto& t : tools) r->Add(t);
    return r;
  };
  auto a = build(false)->Schemas();
  auto b = build(true)->Schemas();
  ASSERT_EQ(a, b);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].Name, "bad");
  EXPECT_EQ(a[0].Parameters, "not json");
  EXPECT_EQ(a[1].Parameters, R"({"properties":{},"type":"object"})");
  EXPECT_EQ(
      a[2].Parameters,
      R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["content","path"],"type":"object"})");
  EXPECT_EQ(a[2].Description, "does things");
}

TEST(RegistryTest, ResolveCallForms) {
  Registry r;
  r.Add(Fake("read_file"));
  r.Add(MCP("mcp__files__read_text", "files", "read_text"));
  r.Add(MCP("custom_name", "my.srv", "do.it"));
  r.Add(MCP("mcp__gh__issue", " gh ", " create_issue ", "New Issue", "git hub"));

  struct Case {
    std::string call, want;
  };
  const Case cases[] = {
      {"read_file", "read_file"},
      {"Read_File", ""},
      {"read_text", "mcp__files__read_text"},
      {"files/read_text", "mcp__files__read_text"},
      {"mcp-tool:files/read_text", "mcp__files__read_text"},
      {"do.it", "custom_name"},
      {"my.srv/do.it", "custom_name"},
      {"mcp__my_srv__do_it", "custom_name"},
      {"mcp-tool:my.srv/do.it", "custom_name"},
      {"MCP__my_srv__do_it", ""},
      // all ten forms for a tool with a visible name and a package
      {"create_issue", "mcp__gh__issue"},
      {"New Issue", "mcp__gh__issue"},
      {"gh/create_issue", "mcp__gh__issue"},
      {"gh/New Issue", "mcp__gh__issue"},
      {"mcp-tool:gh/create_issue", "mcp__gh__issue"},
      {"mcp-tool:gh/New Issue", "mcp__gh__issue"},
      {"mcp__gh__create_issue", "mcp__gh__issue"},
      {"mcp__gh__New_Issue", "mcp__gh__issue"},
      {"mcp__plugin_git_hub_gh__create_issue", "mcp__gh__issue"},
      {"mcp__plugin_git_hub_gh__New_Issue", "mcp__gh__issue"},
      {" gh/create_issue", ""},
      {"unknown", ""},
  };
  for (const Case& c : cases) {
    Resolution res = r.ResolveCall(c.call);
    EXPECT_EQ(res.Name, c.want) << c.call;
    EXPECT_EQ(res.Tool != nullptr, !c.want.empty()) << c.call;
    EXPECT_TRUE(res.Candidates.empty()) << c.call;
  }
}

TEST(RegistryTest, AmbiguousAliasListsCandidatesSorted) {
  Registry r;
  r.Add(MCP("mcp__zeta__search", "zeta", "search"));
  r.Add(MCP("mcp__alpha__search", "alpha", "search"));
  Resolution res = r.ResolveCall("search");
  EXPECT_EQ(res.Tool, nullptr);
  EXPECT_EQ(res.Name, "");
  EXPECT_EQ(res.Candidates, (std::vector<std::string>{"mcp__alpha__search", "mcp__zeta__search"}));
  EXPECT_EQ(r.ResolveCall("alpha/search").Name, "mcp__alpha__search");

  // Replacing a tool re-indexes its aliases.
  r.Add(MCP("mcp__zeta__search", "zeta", "find"));
  EXPECT_EQ(r.ResolveCall("search").Name, "mcp__alpha__search");
  EXPECT_EQ(r.ResolveCall("find").Name, "mcp__zeta__search");
}

TEST(RegistryTest, MCPBindings) {
  Registry r;
  r.Add(MCP("mcp__b__t", "b", "t", "Shown", "pkg"));
  r.Add(MCP("blank_server", "  ", "t"));
  r.Add(MCP("blank_raw", "srv", " "));
  r.Add(Fake("bash"));
  r.Add(MCP("mcp__a__t", "a", "t"));
  r.SetProviderVisibleTools(std::vector<std::string>{"bash"});
  std::vector<MCPBinding> got = r.MCPBindings();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (MCPBinding{"", "a", "t", "t", "mcp__a__t", "mcp-tool:a/t"}));
  EXPECT_EQ(got[1], (MCPBinding{"pkg", "b", "t", "Shown", "mcp__b__t", "mcp-tool:b/t"}));
  EXPECT_EQ(r.ResolveCall("t").Candidates, (std::vector<std::string>{"mcp__a__t", "mcp__b__t"}));

  EXPECT_EQ(MCPBindingAliases(got[0]), (std::vector<std::string>{"t", "t", "a/t", "a/t", "mcp-tool:a/t", "mcp-tool:a/t",
                                                                 "mcp__a__t", "mcp__a__t"}));
  MCPBinding wide{"p\xc3\xa4k", "s\xe2\x82\xac", "x y", "x y", "c", "mcp-tool:s\xe2\x82\xac/x y"};
  std::vector<std::string> aliases = MCPBindingAliases(wide);
  ASSERT_EQ(aliases.size(), 10u);
  EXPECT_EQ(aliases[6], "mcp__s___x_y");
  EXPECT_EQ(aliases[8], "mcp__plugin_p_k_s___x_y");
}

TEST(RegistryTest, SplitMCPName) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string server, tool;
  };
  const Case cases[] = {
      {"mcp__srv__tool", true, "srv", "tool"},
      {"mcp__a__b__c", true, "a", "b__c"},
      {"mcp__srv", false, "", ""},
      {"mcp____tool", false, "", ""},
      {"mcp__srv__", false, "", ""},
      {"mcp_", false, "", ""},
      {"bash", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = SplitMCPName(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    if (got) {
      EXPECT_EQ(got->Server, c.server);
      EXPECT_EQ(got->Tool, c.tool);
    }
  }
}

class GoalOnly : public FakeTool, public ContextualTool {
 public:
  GoalOnly() : FakeTool("update_goal") {}
  bool ProviderVisible(const Context& ctx) override { return ctx.Value(kGoalKey) != nullptr; }
  static inline const ContextKey<bool> kGoalKey{"test.goal"};
};

TEST(RegistryTest, SchemasForContextAsksContextualTools) {
  Registry r;
  r.Add(Fake("read_file"));
  r.Add(std::make_shared<GoalOnly>());
  r.Add(Fake("bash"));
  r.SetProviderVisibleTools(std::vector<std::string>{"bash"});  // not applied here
  EXPECT_EQ(SchemaNames(r.SchemasForContext(Context())), (std::vector<std::string>{"bash", "read_file"}));
  Context goal = WithValue(Context(), GoalOnly::kGoalKey, true);
  EXPECT_EQ(SchemaNames(r.SchemasForContext(goal)), (std::vector<std::string>{"bash", "read_file", "update_goal"}));
}

TEST(BuiltinTest, TableRefusesDuplicates) {
  RegisterBuiltin(Fake("zz_test_builtin_b"));
  RegisterBuiltin(Fake("zz_test_builtin_a"));
  EXPECT_NE(LookupBuiltin("zz_test_builtin_a"), nullptr);
  EXPECT_EQ(LookupBuiltin("zz_test_builtin_c"), nullptr);
  try {
    RegisterBuiltin(Fake("zz_test_builtin_a"));
    FAIL() << "duplicate accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "tool: duplicate built-in zz_test_builtin_a");
  }
  std::vector<std::string> names;
  for (const ToolPtr& t : Builtins()) names.push_back(t->Name());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(std::count(names.begin(), names.end(), "zz_test_builtin_a"), 1);
}

}  // namespace
}  // namespace qm::tool
