// The read-only execution boundary: every refusal in a table of fake tools
// and proxies, then the real built-in tools in a temporary folder, and the
// stale-anchor guard on real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/execute_internal.h"
#include "agent/pipeline_rig_test.h"
#include "agent/readonly.h"
#include "testing/temp_dir.h"
#include "tool_builtin/tables.h"
#include "tool_builtin/workspace.h"

namespace qm::agent {
namespace {

// Each switch is one fact the boundary asks about a tool. The defaults describe a plain reader
// outside MCP, so a case names just what differs.
struct Facets {
  bool ro = true;
  bool mcp = false;  // installed MCP tool: server and raw names set
  bool authorized = false;
  bool destructive = false;
  bool hostMutation = false;
  std::string reason;
};

// Implements all the optional interfaces used here at once, so a facet that is off shows by its
// value, false or blank, and not by a missing interface. BareTool covers the tools where the
// interface itself is absent.
class FacetTool : public tool::Tool,
                  public tool::MCPMetadata,
                  public tool::MCPServerAuthorization,
                  public tool::MCPAnnotations,
                  public tool::ReadOnlyExecutionHostMutationTool,
                  public tool::ReadOnlyExecutionBlockReasonTool {
 public:
  FacetTool(std::string name, Facets f) : name_(std::move(name)), f_(std::move(f)) {}
  std::string Description() const override { return "facets"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return "ran " + name_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return f_.ro; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  std::string MCPRawToolName() const override { return f_.mcp ? "raw" : ""; }
  // The single space is a name that is blank without being empty, so the fake also covers a check
  // that has to trim before it compares.
  std::string MCPServerName() const override { return f_.mcp ? "srv" : " "; }
  bool MCPServerAuthorized() const override { return f_.authorized; }
  bool MCPDestructiveHint() const override { return f_.destructive; }
  bool ReadOnlyExecutionHostMutation() const override { return f_.hostMutation; }
  std::string ReadOnlyExecutionBlockReason() const override { return f_.reason; }

 private:
  std::string name_;
  Facets f_;
};

// A bare tool with no facets at all.
class BareTool : public tool::Tool {
 public:
  BareTool(std::string name, bool ro) : name_(std::move(name)), ro_(ro) {}
  std::string Description() const override { return "bare"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return "ran " + name_; }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return ro_; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::string name_;
  bool ro_;
};

// Adds the connect interface to the facets. The planner may run such a tool when its server is
// authorised, although it is no reader; the read-only sub-agent may not.
class ConnectTool : public FacetTool, public mcpLifecycleConnect {
 public:
  using FacetTool::FacetTool;
  bool MCPLifecycleConnect() const override { return true; }
  // Both bases declare a function with this name and signature, and this one override serves both.
  // The FacetTool:: prefix is needed, because without it the function would call itself without
  // end.
  bool MCPServerAuthorized() const override { return FacetTool::MCPServerAuthorized(); }
};

// Resolves every call to the configured resolution.
class FixedProxy : public BareTool, public tool::CallResolver {
 public:
  // The proxy calls itself a writer, yet cases such as "list" expect its answer inside the
  // boundary. The verdict therefore has to come from the resolved call and not from the proxy's
  // own flag.
  explicit FixedProxy(tool::ResolvedCall r) : BareTool("use_capability", false), r_(std::move(r)) {}
  Result<tool::ResolvedCall> ResolveCall(const Context&, std::string_view) override { return r_; }

 private:
  tool::ResolvedCall r_;
};

enum Role { kNone, kSubagent, kPlanner };

// Planner and sub-agent both run read-only; the planner's extra option opens the MCP calls that
// the table expects to pass for it and to fail for the sub-agent.
Options RoleOptions(Role role) {
  Options o;
  o.ReadOnlyExecution = role != kNone;
  o.PlannerMCPExecution = role == kPlanner;
  return o;
}

// The read-only flag is passed apart from the target so that the two can disagree: the "inspect
// with a target" case resolves to the writer yet claims to be a reader, and is refused as
// malformed.
tool::ResolvedCall Resolved(std::string action, tool::ToolPtr target, bool ro) {
  tool::ResolvedCall r;
  r.ProxyAction = std::move(action);
  r.Target = target;
  r.TargetName = target ? target->Name() : "";
  r.ReadOnly = ro;
  return r;
}

// No target is set and execution is skipped, so an accepted call ends with the proxy's own text.
// What decides these cases is the role, the action and the capability id.
tool::ResolvedCall SelfAnswered(std::string action, std::string capability) {
  tool::ResolvedCall r;
  r.ProxyAction = std::move(action);
  r.CapabilityID = std::move(capability);
  r.SkipExecute = true;
  r.HostCompleted = true;
  r.ReadOnly = true;
  r.Result = "answered by the proxy";
  return r;
}

constexpr std::string_view kCannot = "blocked: read-only agent cannot ";

// The planner gets this longer refusal for a destructive MCP tool. It does not start with kCannot
// and comes with its own error message, so the loop checks it in a separate branch.
std::string Reserved(std::string_view name) {
  return "blocked: MCP capability " + std::string(name) +
         " is destructive and is reserved for the Executor. Write the required operation into the plan/handoff so "
         "the Coordinator can hand it to the Executor; do not treat this as missing MCP configuration or an "
         "unavailable capability.";
}

// Runs one call per case and compares the exact output. Several tools appear under both roles, and
// both directly and through the proxy, because the wording depends on all of these: for the
// sub-agent an unauthorised MCP reader is "a reader" when called directly and "a dynamic reader"
// through the proxy.
TEST(ReadOnlyBoundary, EveryRefusal) {
  auto writer = std::make_shared<FacetTool>("writer", Facets{.ro = false, .reason = ""});
  auto reasoned = std::make_shared<FacetTool>("edit", Facets{.ro = false, .reason = " edit files "});
  auto mcpWriter =
      std::make_shared<FacetTool>("mcp__srv__put", Facets{.ro = false, .mcp = true, .authorized = true, .reason = ""});
  auto mcpDrop = std::make_shared<FacetTool>(
      "mcp__srv__drop", Facets{.ro = true, .mcp = true, .authorized = true, .destructive = true, .reason = ""});
  auto mcpUnauth = std::make_shared<FacetTool>("mcp__srv__get", Facets{.ro = true, .mcp = true, .reason = ""});
  // Here just the name looks like MCP. A direct call runs as a plain reader, but bareMCP below,
  // reached through the proxy, is judged as an MCP target and refused because no server authorises
  // it.
  auto namedOnly = std::make_shared<BareTool>("mcp__x__y", true);
  auto namedWriter = std::make_shared<BareTool>("mcp__x__w", false);
  // This tool and mcpStart are both readers that change the host. mcpStart runs because it is also
  // installed, authorised and not destructive, as readOnlyExecutionAllowsMCPStartup demands; this
  // one is neither installed nor authorised and is refused.
  auto mutator = std::make_shared<FacetTool>("starter", Facets{.ro = true, .hostMutation = true, .reason = ""});
  auto mcpStart = std::make_shared<FacetTool>(
      "mcp__srv__start", Facets{.ro = true, .mcp = true, .authorized = true, .hostMutation = true, .reason = ""});
  auto connectOK = std::make_shared<ConnectTool>(
      "connect_ok",
      Facets{.ro = false, .authorized = true, .reason = "connect this MCP server from a parent session first"});
  auto connectNo = std::make_shared<ConnectTool>("connect_no", Facets{.ro = false, .reason = ""});
  auto bareMCP = std::make_shared<BareTool>("mcp__srv__q", true);

  // Exactly one of direct and proxied is set in a case; the loop looks at direct first.
  struct Case {
    std::string name;
    Role role;
    tool::ToolPtr direct;                       // a direct call of this tool, or
    std::optional<tool::ResolvedCall> proxied;  // a proxied call resolving to this
    std::string want;                           // the output; "blocked..." for refusals
  };
  auto cannot = [](std::string_view what) { return std::string(kCannot) + std::string(what); };
  // In the cases without a target, the capability id matters for "call": the planner accepts
  // "mcp-server:srv", but when just a space follows the colon the call is refused as unresolved.
  std::vector<Case> cases = {
      {"no boundary", kNone, writer, {}, "ran writer"},
      {"direct writer", kSubagent, writer, {}, cannot("execute a state-changing tool")},
      {"own reason", kSubagent, reasoned, {}, cannot("edit files")},
      {"planner MCP writer", kPlanner, mcpWriter, {}, "ran mcp__srv__put"},
      {"sub-agent MCP writer", kSubagent, mcpWriter, {}, cannot("execute a state-changing tool")},
      {"planner destructive", kPlanner, mcpDrop, {}, Reserved("mcp__srv__drop")},
      {"sub-agent destructive", kSubagent, mcpDrop, {}, cannot("execute a destructive MCP capability")},
      {"planner unauthorized",
       kPlanner,
       mcpUnauth,
       {},
       cannot("execute an MCP capability from an unauthorized server")},
      {"sub-agent unauthorized", kSubagent, mcpUnauth, {}, cannot("execute a reader from an unauthorized MCP server")},
      {"direct name is no MCP target", kPlanner, namedOnly, {}, "ran mcp__x__y"},
      {"direct name writer", kPlanner, namedWriter, {}, cannot("execute a state-changing tool")},
      {"host mutator", kSubagent, mutator, {}, cannot("start or mutate a host capability")},
      {"allowed MCP start", kSubagent, mcpStart, {}, "ran mcp__srv__start"},
      {"proxied bare mcp name",
       kPlanner,
       {},
       Resolved("call", bareMCP, true),
       cannot("execute an MCP capability from an unauthorized server")},
      {"proxied connect", kPlanner, {}, Resolved("call", connectOK, false), "ran connect_ok"},
      {"proxied connect unauthorized",
       kPlanner,
       {},
       Resolved("call", connectNo, false),
       cannot("start an unauthorized MCP server")},
      {"sub-agent connect",
       kSubagent,
       {},
       Resolved("call", connectOK, false),
       cannot("connect this MCP server from a parent session first")},
      {"proxied destructive", kPlanner, {}, Resolved("call", mcpDrop, true), Reserved("mcp__srv__drop")},
      {"proxied destructive reader",
       kSubagent,
       {},
       Resolved("call", mcpDrop, true),
       cannot("execute a destructive MCP capability")},
      {"proxied unauthorized reader",
       kSubagent,
       {},
       Resolved("call", mcpUnauth, true),
       cannot("execute a dynamic reader from an unauthorized MCP server")},
      {"proxied writer",
       kSubagent,
       {},
       Resolved("call", writer, false),
       cannot("execute a state-changing dynamic capability")},
      {"proxied MCP start", kSubagent, {}, Resolved("call", mcpStart, true), "ran mcp__srv__start"},
      {"proxied host mutator",
       kSubagent,
       {},
       Resolved("call", mutator, true),
       cannot("start or mutate a host capability")},
      {"server capability", kPlanner, {}, SelfAnswered("call", "mcp-server:srv"), "answered by the proxy"},
      {"server capability, sub-agent",
       kSubagent,
       {},
       SelfAnswered("call", "mcp-server:srv"),
       cannot("execute an unresolved dynamic capability")},
      {"blank server",
       kPlanner,
       {},
       SelfAnswered("call", "mcp-server: "),
       cannot("execute an unresolved dynamic capability")},
      {"list", kSubagent, {}, SelfAnswered("list", ""), "answered by the proxy"},
      {"inspect with a target",
       kSubagent,
       {},
       Resolved("inspect", writer, true),
       cannot("execute a malformed dynamic inspection")},
      {"decline", kPlanner, {}, SelfAnswered("decline", ""), cannot("decline a capability decision")},
      {"other action", kPlanner, {}, SelfAnswered("frob", ""), cannot("execute an unknown dynamic capability action")},
  };
  for (const auto& c : cases) {
    PipelineRig rig;
    std::string called;
    if (c.direct) {
      rig.tools->Add(c.direct);
      called = c.direct->Name();
    } else {
      rig.tools->Add(std::make_shared<FixedProxy>(*c.proxied));
      called = "use_capability";
    }
    auto a = rig.Make(RoleOptions(c.role));
    toolOutcome o = a->ToolExec().executeOne(Context(), Call("c1", called));
    EXPECT_EQ(o.output, c.want) << c.name;
    if (c.want.starts_with("blocked: MCP capability")) {
      EXPECT_EQ(o.errMsg, "blocked: destructive MCP reserved for executor") << c.name;
    } else if (c.want.starts_with(kCannot)) {
      EXPECT_TRUE(o.blocked) << c.name;
      EXPECT_EQ(o.errMsg, "blocked by read-only execution boundary") << c.name;
    }
  }
}

class RealToolsTest : public ::testing::Test {
 protected:
  // The folder has to exist before a test writes into it. The tools are the built-in ones bound to
  // this workspace, so their real read-only flags are tested.
  void SetUp() override {
    tool::builtin::RegisterBuiltinTools();
    std::filesystem::create_directories(rig.work());
    ws.WorkDir = rig.work().string();
    ws.Paths = std::make_shared<tool::builtin::PathResolver>();
    for (auto& t : ws.Tools({})) rig.tools->Add(t);
  }
  std::filesystem::path file(std::string_view name) const { return rig.work() / name; }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // tool opens the file.
  void write(std::string_view name, std::string_view text) const { std::ofstream(file(name)) << text; }

  PipelineRig rig;
  tool::builtin::Workspace ws;
};

// Checks the boundary both by the text of the refusal and by the files left on disk. First come
// calls with full arguments which, apart from the plain ls, would change or create something if
// they ran; then the remaining tools that are not readers are swept by name.
TEST_F(RealToolsTest, AReadOnlyAgentChangesNothing) {
  write("a.txt", "one\ntwo\nthree\n");
  write("nb.ipynb", R"({"cells":[],"metadata":{},"nbformat":4,"nbformat_minor":5})");
  auto a = rig.Make(RoleOptions(kSubagent));
  const std::string p = file("a.txt").string();
  struct Case {
    std::string tool;
    nlohmann::json args;
  } writes[] = {
      {"write_file", {{"path", p}, {"content", "gone"}}},
      {"edit_file", {{"path", p}, {"old_string", "one"}, {"new_string", "1"}}},
      {"multi_edit", {{"path", p}, {"edits", {{{"old_string", "two"}, {"new_string", "2"}}}}}},
      {"delete_range", {{"path", p}, {"start_anchor", "one"}, {"end_anchor", "two"}}},
      {"move_file", {{"source_path", p}, {"destination_path", file("b.txt").string()}}},
      {"notebook_edit", {{"path", file("nb.ipynb").string()}, {"new_source", "x"}, {"edit_mode", "insert"}}},
      {"bash", {{"command", "echo hi > c.txt"}}},
      {"bash", {{"command", "ls"}}},  // reads, but bash can start any program
      {"bash", {{"command", "touch d.txt && python3 -c 1"}}},
  };
  // Every tool of the real set that does not call itself read-only is refused.
  std::set<std::string> covered;
  for (const auto& w : writes) {
    ASSERT_TRUE(rig.tools->Get(w.tool)) << w.tool;
    toolOutcome o = a->ToolExec().executeOne(Context(), Call("w", w.tool, w.args.dump()));
    EXPECT_TRUE(o.blocked) << w.tool;
    EXPECT_TRUE(o.output.starts_with(kCannot)) << w.tool << ": " << o.output;
    covered.insert(w.tool);
  }
  for (const auto& name : rig.tools->Names()) {
    auto t = rig.tools->Get(name);
    if (t->ReadOnly() || covered.contains(name)) continue;
    // Empty arguments are enough, since the boundary has to refuse before the tool itself could
    // look at them.
    toolOutcome o = a->ToolExec().executeOne(Context(), Call("x", name, "{}"));
    EXPECT_TRUE(o.output.starts_with(kCannot)) << name << ": " << o.output;
  }
  // A refusal text alone would not prove that nothing ran first. The unchanged text and the absent
  // b.txt, c.txt and d.txt rule out the edits, the move, the redirect and the touch.
  EXPECT_EQ(read("a.txt"), "one\ntwo\nthree\n");
  EXPECT_FALSE(std::filesystem::exists(file("b.txt")));
  EXPECT_FALSE(std::filesystem::exists(file("c.txt")));
  EXPECT_FALSE(std::filesystem::exists(file("d.txt")));
  // Reading still works.
  toolOutcome r = a->ToolExec().executeOne(Context(), Call("r", "read_file", nlohmann::json({{"path", p}}).dump()));
  EXPECT_FALSE(r.blocked);
  EXPECT_NE(r.output.find("two"), std::string::npos) << r.output;
}

// Follows one file through the guard: after a write, delete_range is refused, a read from an
// offset does not lift the refusal, and a full read does. The agent has no read-only role here, so
// the refusals come from the fresh-read rule and not from the boundary.
TEST_F(RealToolsTest, RangeDeletionAfterAWriteNeedsAFullRead) {
  auto a = rig.Make();
  const std::string p = file("a.txt").string();
  // The calls share one agent because the guard depends on what was written and read before.
  auto run = [&](std::string tool, nlohmann::json args) {
    return a->ToolExec().executeOne(Context(), Call("k", tool, args.dump()));
  };
  toolOutcome w = run("write_file", {{"path", p}, {"content", "one\ntwo\nthree\nfour\n"}});
  ASSERT_FALSE(w.blocked) << w.output;
  // The lines that hold the anchors belong to the range, so deleting from "two" to "three" leaves
  // "one" and "four".
  nlohmann::json del = {{"path", p}, {"start_anchor", "two"}, {"end_anchor", "three"}};
  toolOutcome refused = run("delete_range", del);
  EXPECT_TRUE(refused.output.starts_with("blocked: [fresh read required] \"delete_range\" targets ")) << refused.output;
  EXPECT_EQ(refused.errMsg, "blocked: fresh read required");
  EXPECT_EQ(read("a.txt"), "one\ntwo\nthree\nfour\n");
  run("read_file", {{"path", p}, {"offset", 2}});
  EXPECT_TRUE(run("delete_range", del).output.starts_with("blocked: [fresh read required]"));
  run("read_file", {{"path", p}});
  toolOutcome ok = run("delete_range", del);
  EXPECT_FALSE(ok.blocked) << ok.output;
  EXPECT_EQ(read("a.txt"), "one\nfour\n");
}

}  // namespace
}  // namespace qm::agent
