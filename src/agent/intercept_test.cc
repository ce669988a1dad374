// The agent's extension interception points, asked of real scripted
// sidecars through the runtime's dispatcher, in the agent's own turn loop
// against the scripted provider server.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/turn_rig_test.h"
#include "extension_dispatch/chain_fixture_test.h"

namespace qm::agent {
namespace {

using namespace extension::dispatch::testchain;
namespace dispatch = extension::dispatch;
using extension::ContributionSource;
using extension::Slot;
using qm::testing::ScriptedTurn;
using json = nlohmann::json;

// A turn with a sidecar or two in front of its agent: echo and a real bash
// in a folder, the scripted provider server and a recording sink.
struct icptTurn {
  // Members are destroyed in reverse order, so the folder object outlives the rig and the sidecar
  // fixture that come after it.
  qm::testing::TempDir dir;
  AgentRig rig;
  ChainFixture ext;

  icptTurn() {
    // These two tools are the whole registry, which is why the turn start test expects a tool
    // count of 2.
    rig.tools->Add(std::make_shared<EchoTool>());
    rig.tools->Add(std::make_shared<BashTool>(dir.Path()));
  }
  AgentPtr MakeAgent(dispatch::DispatcherPtr d, Options o = {}) {
    // The workspace root is the folder the bash tool was given, so "touch ran.txt" lands where
    // Ran() looks.
    o.WriteWorkspaceRoot = dir.Path().string();
    auto a = rig.Make(rig.Anthropic(), std::move(o));
    a->Services().SetExtensions(std::move(d));
    return a;
  }
  // One round that calls the tool, then a plain answer (twice, should the
  // turn ask again after a refused call).
  void ScriptCall(std::string name, std::string args) {
    // The fixed id "c1" is what the tests later pass to ToolResult and expect in the payloads.
    rig.server.Enqueue(
        ScriptedTurn().ToolUse("c1", std::move(name), {std::move(args)}).StopReason("tool_use").Usage(10, 5));
    rig.server.Enqueue(ScriptedTurn().Text("done").Usage(20, 2));
    rig.server.Enqueue(ScriptedTurn().Text("done").Usage(20, 2));
  }
  std::string ToolResult(std::string_view id) const {
    for (const auto& m : rig.session->Snapshot()) {
      if (m.Role == "tool" && m.ToolCallID == id) return m.Content;
    }
    // A call without a result gives a text that matches none of the expected beginnings, so the
    // failure message shows what was missing. A case whose expected text is empty would still
    // pass, as every string starts with it.
    return "<no result for " + std::string(id) + ">";
  }
  // Tells whether the shell command really ran, independently of what the session recorded as its
  // result.
  bool Ran() const { return std::filesystem::exists(dir.Path() / "ran.txt"); }
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const auto& e : rig.sink->Events()) {
      if (e.Kind == event::Kind::kNotice && e.Level == event::Level::kWarn) out.push_back(e.Text);
    }
    return out;
  }
};

// Stands in for the host's permission rules with one fixed verdict. Its reason ends up in the tool
// result as "blocked: the host refuses", which shows that the denial came from the host and not
// from an extension.
class icptGate : public tool::Gate {
 public:
  explicit icptGate(bool allow) : allow_(allow) {}
  tool::GateVerdict Check(const Context&, std::string_view, std::string_view, bool) override {
    return {.Allowed = allow_, .Reason = allow_ ? "" : "the host refuses", .Err = {}};
  }

 private:
  bool allow_;
};

// Builds the slot table for ChainFixture::Make, giving one plugin every listed slot; a plugin set
// up this way is asked as a strategy and not as part of the chain.
std::map<Slot, ContributionSource> ownedBy(const std::string& plugin, std::initializer_list<Slot> slots) {
  std::map<Slot, ContributionSource> out;
  for (const auto& s : slots) out[s].PluginID = plugin;
  return out;
}

provider::Message userMessage(std::string content) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

// Fields the extension form does not carry survive an interception that
// changed nothing: the inputs themselves come back, not a converted copy.
TEST(AgentInterceptors, NothingReplacedKeepsTheAgentsOwnValues) {
  // These must match the inputs built further down, field by field. If one side changes, the
  // strategy's reply is no longer equal, counts as a replacement, and the case tests something
  // else.
  const json sameMessages = json::array({{{"role", "user"}, {"content", "hi"}}});
  const json sameCall = {{"id", "c1"}, {"name", "echo"}, {"arguments", "{}"}};
  struct kase {
    std::string name;
    std::function<dispatch::DispatcherPtr(ChainFixture&)> make;
    // Keeps a case from passing only because nobody was consulted.
    std::string asked;  // the plugin that must have been asked, "" for none
  };
  const std::vector<kase> cases = {
      {"no dispatcher", [](ChainFixture&) { return dispatch::DispatcherPtr(); }, ""},
      {"interceptors that let everything pass",
       [](ChainFixture& f) {
         // An empty reply object is an interceptor that neither blocks nor replaces, so Applied
         // stays empty and the agent's values come back.
         f.Add("watch", {{"context.prepare", json::object()},
                         {"provider.request", json::object()},
                         {"provider.response", json::object()},
                         {"compaction.prepare", json::object()},
                         {"compaction.complete", json::object()}});
         return f.Make({{"context.prepare", {"watch"}},
                        {"provider.request", {"watch"}},
                        {"provider.response", {"watch"}},
                        {"compaction.prepare", {"watch"}},
                        {"compaction.complete", {"watch"}}});
       },
       "watch"},
      {"strategies that replace with equal payloads",
       [&](ChainFixture& f) {
         // Here the plugin does send replacements, but equal ones. The usage counts repeat the 3
         // prompt and 4 total tokens set below, and reasoning and signature are left out because
         // they are empty.
         f.Add("same",
               {{"context.prepare", replaceWith({{"messages", sameMessages}})},
                {"provider.request",
                 replaceWith({{"request", {{"messages", sameMessages}, {"tools", json::array()}, {"maxTokens", 0}}}})},
                {"provider.response", replaceWith({{"text", "t"},
                                                   {"calls", json::array({sameCall})},
                                                   {"usage",
                                                    {{"promptTokens", 3},
                                                     {"completionTokens", 0},
                                                     {"totalTokens", 4},
                                                     {"cacheHitTokens", 0},
                                                     {"cacheMissTokens", 0},
                                                     {"reasoningTokens", 0}}}})},
                {"compaction.prepare", replaceWith({{"messages", sameMessages}, {"guidance", "keep"}})},
                {"compaction.complete", replaceWith({{"summary", "s"}})}});
         // The chain is empty and the plugin owns the slots, so only strategies run and the
         // equality check decides. The same replies from an interceptor would count as
         // replacements.
         return f.Make({}, {}, ownedBy("same", {"context", "provider_request", "provider_response", "compaction"}));
       },
       "same"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icptTurn t;
    auto a = t.MakeAgent(c.make(t.ext));

    provider::Message m = userMessage("hi");
    // RawContent and CreatedAt serve as markers: a round trip through the extension form would
    // lose them, so finding them again proves that the original message came back.
    m.RawContent = "what the user typed";
    m.CreatedAt = 7;
    auto prepared = a->interceptContextPrepare(Background(), {m});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ(prepared->size(), 1u);
    EXPECT_EQ((*prepared)[0].RawContent, "what the user typed");
    EXPECT_EQ((*prepared)[0].CreatedAt, 7);

    provider::Request req;
    req.Messages = {m};
    // The marker for the request, playing the part that RawContent plays for a message.
    req.EffortOverride = "high";
    auto sent = a->interceptProviderRequest(Background(), req);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->EffortOverride, "high");
    EXPECT_EQ(sent->Messages[0].RawContent, "what the user typed");

    std::string text = "t", reasoning, signature;
    provider::ToolCall call;
    call.ID = "c1";
    call.Name = "echo";
    call.Arguments = "{}";
    // ResolvedName and, below, RequestCount are the markers for the response; the sidecar's
    // replies contain neither.
    call.ResolvedName = "echo-resolved";
    std::vector<provider::ToolCall> calls = {call};
    provider::Usage counted;
    counted.PromptTokens = 3;
    counted.TotalTokens = 4;
    counted.RequestCount = 2;
    OptUsage usage = counted;
    Error answered = a->interceptProviderResponse(Background(), text, reasoning, signature, calls, usage);
    ASSERT_FALSE(answered) << answered;
    EXPECT_EQ(text, "t");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ResolvedName, "echo-resolved");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->RequestCount, 2);

    // The same message goes through the fold's point, where CreatedAt is the marker again.
    auto folded = a->interceptCompactionPrepare(Background(), {m}, "keep");
    ASSERT_TRUE(folded) << folded.error();
    EXPECT_EQ(folded->first[0].CreatedAt, 7);
    EXPECT_EQ(folded->second, "keep");
    auto summary = a->interceptCompactionComplete(Background(), "s");
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, "s");

    if (!c.asked.empty()) {
      for (std::string point :
           {"context.prepare", "provider.request", "provider.response", "compaction.prepare", "compaction.complete"}) {
        // Exactly one question per point: the owner of a slot must not be asked a second time as
        // an interceptor.
        EXPECT_EQ(t.ext.AskedAt(c.asked, point).size(), 1u) << point;
      }
    }
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(t.ext.warnings.empty()) << t.ext.warnings.front();
  }
}

// A replacement becomes what the model is sent, or what the agent takes as
// the model's answer.
TEST(AgentInterceptors, ReplacementsBecomeTheAgentsData) {
  struct kase {
    std::string point;
    json replacement;
    // A plain function pointer, so the checks below capture nothing and get everything from the
    // turn.
    void (*check)(icptTurn&);
  };
  const std::vector<kase> cases = {
      {"context.prepare",
       {{"messages", json::array({{{"role", "user"}, {"content", "rewritten by the extension"}}})}},
       [](icptTurn& t) {
         auto reqs = t.rig.server.Requests();
         ASSERT_EQ(reqs.size(), 1u);
         // Both halves matter: the new text must be in the request, and the user's question must
         // not have been sent along with it.
         EXPECT_NE(reqs[0].body.find("rewritten by the extension"), std::string::npos);
         EXPECT_EQ(reqs[0].body.find("the original question"), std::string::npos);
       }},
      {"provider.request",
       {{"request",
         {{"messages", json::array({{{"role", "user"}, {"content", "asked instead"}}})},
          {"tools", json::array()},
          {"maxTokens", 77}}}},
       [](icptTurn& t) {
         auto reqs = t.rig.server.Requests();
         ASSERT_EQ(reqs.size(), 1u);
         auto body = json::parse(reqs[0].body);
         // The replaced maxTokens of 77 must arrive as the provider's own max_tokens field.
         EXPECT_EQ(body["max_tokens"], 77);
         EXPECT_NE(reqs[0].body.find("asked instead"), std::string::npos);
         // The tools field may be missing or empty; either way the rig's two tools were not put
         // back after the extension removed them.
         EXPECT_FALSE(body.contains("tools") && !body["tools"].empty()) << body["tools"].dump();
       }},
      {"provider.response",
       {{"text", "the extension's answer"}},
       [](icptTurn& t) {
         auto msgs = t.rig.session->Snapshot();
         ASSERT_FALSE(msgs.empty());
         // The replacement must be what the session stores, not just what the method returned: the
         // server sent "the model's answer".
         EXPECT_EQ(msgs.back().Role, "assistant");
         EXPECT_EQ(msgs.back().Content, "the extension's answer");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    icptTurn t;
    t.ext.Add("p", {{c.point, replaceWith(c.replacement)}});
    auto a = t.MakeAgent(t.ext.Make({{c.point, {"p"}}}));
    // Only one answer is queued, as no case here calls a tool and the turn is done after one
    // request.
    t.rig.server.Enqueue(ScriptedTurn().Text("the model's answer").Usage(10, 2));
    Error err = a->Run(Background(), "the original question");
    ASSERT_FALSE(err) << err;
    c.check(t);
    // The point's observers hear the final payload.
    EXPECT_TRUE(t.ext.Heard("p", c.point));
  }
}

// A block ends the operation that asked with "extension blocked <point>:
// <reason>"; the model is not asked once a request point refused.
TEST(AgentInterceptors, ABlockedPointEndsTheTurnWithItsReason) {
  struct kase {
    std::string point;
    json plan;
    std::string want;
    size_t requests;
  };
  const std::vector<kase> cases = {
      {"agent.before_start", decide("block", "not today"), "extension blocked agent.before_start: not today", 0},
      {"context.prepare", decide("block", "   "), "extension blocked context.prepare: no reason given", 0},
      {"provider.request", decide("block", " too big "), "extension blocked provider.request: too big", 0},
      {"provider.response", decide("block", "off topic"), "extension blocked provider.response: off topic", 1},
      {"context.prepare",
       {{"error", {{"code", -32000}, {"message", "boom"}}}},
       "extension p failed at context.prepare: ",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + " " + c.want);
    icptTurn t;
    t.ext.Add("p", {{c.point, c.plan}});
    // The plugin is named as required in every case; this is what makes the scripted "boom" error
    // surface as a failed turn, and it makes no difference to the blocks.
    auto a = t.MakeAgent(t.ext.Make({{c.point, {"p"}}}, {"p"}));
    // Queued even where no request is expected, so a point that failed to stop the turn would show
    // up as an extra request and a stored answer.
    t.rig.server.Enqueue(ScriptedTurn().Text("the model's answer").Usage(10, 2));
    Error err = a->Run(WithParentSession(Background(), " s-1 "), "hello");
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want)) << err.Message();
    EXPECT_EQ(t.rig.server.Requests().size(), c.requests);
    for (const auto& m : t.rig.session->Snapshot()) {
      EXPECT_NE(m.Content, "the model's answer") << "a refused answer was kept";
    }
  }
}

// The start of a turn is published to its observers even when it is refused,
// with the agent's model, the tools it offers and the session it runs for.
TEST(AgentInterceptors, TheTurnStartIsPublishedEvenWhenBlocked) {
  icptTurn t;
  t.ext.Add("p", {{"agent.before_start", decide("block", "closed")}});
  auto a = t.MakeAgent(t.ext.Make({{"agent.before_start", {"p"}}}));
  Error err = a->Run(WithParentSession(Background(), " s-1 "), "hello");
  ASSERT_TRUE(err);
  // The refusal comes before the user's message is recorded, so the session is still empty.
  EXPECT_TRUE(t.rig.session->Snapshot().empty());
  ASSERT_TRUE(t.ext.Heard("p", "agent.before_start"));
  auto asked = t.ext.AskedAt("p", "agent.before_start");
  ASSERT_EQ(asked.size(), 1u);
  const json& payload = asked[0]["params"]["payload"];
  EXPECT_EQ(payload["model"], "scripted");
  EXPECT_EQ(payload["toolCount"], 2);
  // The session id was set as " s-1 " and must reach the extension without the blanks.
  EXPECT_EQ(payload["sessionId"], "s-1");
}

// "tool.before": a block or a broken substitution ends the call before
// anything runs; a good substitution runs the other call in its place.
TEST(AgentInterceptors, ToolBeforeBlocksAndSubstitutesCalls) {
  const std::string violation = "error: extension p violated the intercept contract at tool.before: ";
  struct kase {
    std::string name;
    json plan;
    bool required;
    std::string want;  // the call's result, or its beginning
    bool ran;
  };
  const std::vector<kase> cases = {
      {"a block", decide("block", "no shell here"), false, "blocked: no shell here", false},
      {"a block without a reason", decide("block", "  "), false, "blocked: blocked by extension", false},
      {"blank arguments", replaceWith({{"name", "bash"}, {"arguments", ""}, {"callId", "c1"}}), true,
       violation + "arguments must decode as a JSON object", false},
      {"a JSON array", replaceWith({{"name", "bash"}, {"arguments", "[1]"}, {"callId", "c1"}}), true,
       violation + "arguments must be a JSON object", false},
      {"a JSON array from an optional plugin", replaceWith({{"name", "bash"}, {"arguments", "[1]"}}), false, "", true},
      {"an unknown tool", replaceWith({{"name", "nope"}, {"arguments", "{}"}}), true,
       violation + "substituted tool name \"nope\" does not resolve in the registry", false},
      {"another tool", replaceWith({{"name", "echo"}, {"arguments", "{\"x\":2}"}}), false, "echo:{\"x\":2}", false},
      {"a failing required plugin",
       {{"error", {{"code", -32000}, {"message", "boom"}}}},
       true,
       "error: extension p failed at tool.before: ",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icptTurn t;
    t.ext.Add("p", {{"tool.before", c.plan}, {"tool.after", json::object()}});
    std::set<std::string> required;
    if (c.required) required.insert("p");
    auto a = t.MakeAgent(t.ext.Make({{"tool.before", {"p"}}, {"tool.after", {"p"}}}, required));
    // The model asks for bash in every case, so the file tells whether its own call ran.
    t.ScriptCall("bash", R"({"command":"touch ran.txt"})");
    (void)a->Run(Background(), "go");
    EXPECT_TRUE(t.ToolResult("c1").starts_with(c.want)) << t.ToolResult("c1");
    EXPECT_EQ(t.Ran(), c.ran);
    auto before = t.ext.AskedAt("p", "tool.before");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["params"]["payload"]["name"], "bash");
    EXPECT_EQ(before[0]["params"]["payload"]["callId"], "c1");
    // A failed interception is the call's end; nothing is published.
    if (!c.want.starts_with(violation + "arguments must be") && !c.want.starts_with("error: extension p failed")) {
      EXPECT_TRUE(t.ext.Heard("p", "tool.before"));
    }
    // "tool.after" hears the call that ran: the substitute, not the model's.
    auto after = t.ext.AskedAt("p", "tool.after");
    if (c.name == "another tool") {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after[0]["params"]["payload"]["name"], "echo");
      // The substitute keeps the id of the model's call, although the plugin's reply named none.
      EXPECT_EQ(after[0]["params"]["payload"]["callId"], "c1");
    } else {
      // The after point is asked only for a call that ran: a call ended at tool.before never
      // reaches it.
      EXPECT_EQ(after.size(), c.ran ? 1u : 0u);
    }
  }
}

// "permission.decision": an extension may overturn the host's verdict either
// way, and an extension's allow over a host deny leaves a warning behind.
TEST(AgentInterceptors, PermissionDecisionsMayOnlyTightenTheHost) {
  struct kase {
    std::string name;
    bool hostAllows;
    json plan;
    bool strategy;  // the plugin owns the "permission" slot and rules there
    std::string want;
    bool ran;
  };
  const std::vector<kase> cases = {
      {"a deny over a host allow", true, decide("deny"), false, "blocked: denied by extension permission policy",
       false},
      {"an allow over a host deny", false, decide("allow"), false, "blocked: the host refuses", false},
      {"an allow over a host allow", true, decide("allow"), false, "", true},
      {"a block", true, decide("block", " audit hold "), false, "blocked: audit hold", false},
      {"a blocking strategy", true, decide("block", "  "), true, "blocked: blocked by extension", false},
      {"no ruling", false, json::object(), false, "blocked: the host refuses", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icptTurn t;
    t.ext.Add("p", {{"permission.decision", c.plan}});
    // Both set-ups ask the plugin at the same point, so the checks on the payload hold for either
    // one.
    auto d =
        c.strategy ? t.ext.Make({}, {}, ownedBy("p", {"permission"})) : t.ext.Make({{"permission.decision", {"p"}}});
    auto a = t.MakeAgent(d, {.Gate = std::make_shared<icptGate>(c.hostAllows)});
    t.ScriptCall("bash", R"({"command":"touch ran.txt"})");
    (void)a->Run(Background(), "go");
    EXPECT_EQ(t.Ran(), c.ran);
    if (!c.ran) {
      // Compared in full, not by its beginning, so the denial text must carry nothing further.
      // Cases that ran are skipped, as their result is the shell's.
      EXPECT_EQ(t.ToolResult("c1"), c.want);
    }
    auto asked = t.ext.AskedAt("p", "permission.decision");
    ASSERT_EQ(asked.size(), 1u);
    const json& payload = asked[0]["params"]["payload"];
    EXPECT_EQ(payload["name"], "bash");
    EXPECT_EQ(payload["hostDecision"], c.hostAllows ? "allow" : "deny");
    const auto warnings = t.Warnings();
    // The text has to match exactly. The dispatcher puts it in the audit list, and
    // interceptExtensionPermission turns each entry into a warning notice, which the recording
    // sink keeps.
    const bool audited = std::find(warnings.begin(), warnings.end(),
                                   "extension p allowed the tool the host denied; the host's deny stands") !=
                         warnings.end();
    EXPECT_EQ(audited, c.name == "an allow over a host deny");
  }
}

// "tool.after": the extension's result replaces the tool's, and its isError
// decides whether the call failed.
TEST(AgentInterceptors, ToolAfterReplacesTheResult) {
  struct kase {
    std::string name;
    std::string tool, args;
    json plan;
    std::string want;  // the result's beginning
    std::string alsoHas;
  };
  const std::vector<kase> cases = {
      {"an error over a success", "echo", "{}",
       replaceWith({{"name", "echo"}, {"result", "swapped"}, {"isError", true}}),
       "error: extension replaced this tool result with an error", "swapped"},
      {"a success over a failure", "bash", R"({"command":"exit 3"})",
       replaceWith({{"name", "bash"}, {"result", "fine after all"}}), "fine after all", ""},
      {"a block", "echo", "{}", decide("block", " withheld "), "error: withheld", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    icptTurn t;
    t.ext.Add("p", {{"tool.after", c.plan}});
    auto a = t.MakeAgent(t.ext.Make({{"tool.after", {"p"}}}));
    t.ScriptCall(c.tool, c.args);
    (void)a->Run(Background(), "go");
    const std::string result = t.ToolResult("c1");
    EXPECT_TRUE(result.starts_with(c.want)) << result;
    // An empty alsoHas is found at position 0, so the check passes where there is nothing more to
    // look for.
    EXPECT_NE(result.find(c.alsoHas), std::string::npos) << result;
    if (c.name == "a success over a failure") {
      // Checked for equality because a leftover of the shell's failure after the new text would
      // pass the check on the beginning.
      EXPECT_EQ(result, "fine after all");
    }
    auto asked = t.ext.AskedAt("p", "tool.after");
    ASSERT_EQ(asked.size(), 1u);
    // The payload reports how the tool itself ended, before the replacement: only the bash case
    // fails. A missing field is read as false.
    EXPECT_EQ(asked[0]["params"]["payload"].value("isError", false), c.tool == "bash");
  }
}

// Read-only calls of one round run side by side, each through both tool points.
TEST(AgentInterceptors, ParallelReadOnlyCallsPassTheToolPoints) {
  icptTurn t;
  // One fixed reply answers all three calls and names no callId, so the ids checked below can only
  // come from the calls themselves.
  t.ext.Add("p", {{"tool.before", replaceWith({{"name", "echo"}, {"arguments", "{\"seen\":true}"}})},
                  {"tool.after", replaceWith({{"name", "echo"}, {"result", "checked"}})}});
  auto a = t.MakeAgent(t.ext.Make({{"tool.before", {"p"}}, {"tool.after", {"p"}}}));
  t.rig.server.Enqueue(ScriptedTurn()
                           .ToolUse("c1", "echo", {"{\"n\":1}"})
                           .ToolUse("c2", "echo", {"{\"n\":2}"})
                           .ToolUse("c3", "echo", {"{\"n\":3}"})
                           .StopReason("tool_use")
                           .Usage(10, 5));
  t.rig.server.Enqueue(ScriptedTurn().Text("done").Usage(20, 2));
  Error err = a->Run(Background(), "look");
  ASSERT_FALSE(err) << err;
  std::set<std::string> ids;
  // Collected in a set because calls that run side by side may reach the sidecar in any order.
  for (const auto& f : t.ext.AskedAt("p", "tool.before")) ids.insert(f["params"]["payload"]["callId"]);
  EXPECT_EQ(ids, (std::set<std::string>{"c1", "c2", "c3"}));
  EXPECT_EQ(t.ext.AskedAt("p", "tool.after").size(), 3u);
  for (std::string id : {"c1", "c2", "c3"}) EXPECT_EQ(t.ToolResult(id), "checked") << id;
}

// The fold's two points: a replacement is the fold's new input or summary;
// a block fails the fold.
TEST(AgentInterceptors, CompactionPointsRewriteOrRefuseTheFold) {
  icptTurn t;
  t.ext.Add("p", {{"compaction.prepare",
                   replaceWith({{"messages", json::array({{{"role", "user"}, {"content", "only this"}}})},
                                {"guidance", "be brief"}})},
                  {"compaction.complete", decide("block", "")}});
  auto a = t.MakeAgent(t.ext.Make({{"compaction.prepare", {"p"}}, {"compaction.complete", {"p"}}}));
  // Called directly on the agent, without a fold, so the returned pair can be checked as it is:
  // two messages go in, one comes out.
  auto prepared = a->interceptCompactionPrepare(Background(), {userMessage("a"), userMessage("b")}, "guide");
  ASSERT_TRUE(prepared) << prepared.error();
  ASSERT_EQ(prepared->first.size(), 1u);
  EXPECT_EQ(prepared->first[0].Content, "only this");
  EXPECT_EQ(prepared->second, "be brief");
  auto completed = a->interceptCompactionComplete(Background(), "summary");
  ASSERT_FALSE(completed);
  // A block on a fold point uses the same error text as the turn's points, including the stock
  // words for an empty reason.
  EXPECT_EQ(completed.error().Message(), "extension blocked compaction.complete: no reason given");
}

// In a fold of the agent's own, the extension is handed what the fold
// summarises and its replacement is what the summariser reads.
TEST(AgentInterceptors, AFoldSummarisesTheListTheExtensionReturns) {
  icptTurn t;
  t.ext.Add("p", {{"compaction.prepare",
                   replaceWith({{"messages", json::array({{{"role", "user"}, {"content", "only this"}}})},
                                {"guidance", "be brief"}})}});
  Options o;
  o.ContextWindow = 200000;
  auto a = t.MakeAgent(t.ext.Make({{"compaction.prepare", {"p"}}}), o);
  // Forty messages of a little over 800 characters give the fold a long enough list to summarise;
  // the number in each makes it possible to tell which ones were handed over.
  for (int i = 0; i < 40; ++i) {
    provider::Message m;
    m.Role = i % 2 == 0 ? "user" : "assistant";
    m.Content = "turn " + std::to_string(i) + " " + std::string(800, '.');
    t.rig.session->Add(std::move(m));
  }
  // The only answer queued, for the one request the summariser makes.
  t.rig.server.Enqueue(ScriptedTurn().Text("## Goal\n- only this"));
  // The guidance passed in is empty, so "be brief" in the request can only have come from the
  // extension.
  Error err = a->ContextMgr().CompactNow(Background(), "");
  ASSERT_FALSE(err) << err;
  auto asked = t.ext.AskedAt("p", "compaction.prepare");
  ASSERT_EQ(asked.size(), 1u);
  const json& handed = asked[0]["params"]["payload"]["messages"];
  ASSERT_TRUE(handed.is_array());
  // A lower bound, so the test does not depend on how many of the latest messages the fold keeps.
  ASSERT_GE(handed.size(), 10u);
  // The list begins with turn 1: the very first message, turn 0, is not part of what is
  // summarised.
  EXPECT_EQ(handed[0]["content"], "turn 1 " + std::string(800, '.'));
  auto requests = t.rig.server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  auto body = json::parse(requests[0].body);
  EXPECT_NE(body.dump().find("be brief"), std::string::npos);
  ASSERT_EQ(body["messages"].size(), 1u);
  // Searching for "turn 1" also covers turns 10 to 19, so none of those original messages may
  // reach the summariser.
  EXPECT_EQ(body["messages"][0].dump().find("turn 1"), std::string::npos);
  // dump() writes a line break as a backslash and an n, so the search text needs the escaped form
  // to match.
  EXPECT_NE(body["messages"][0].dump().find("[user]\\nonly this"), std::string::npos) << body["messages"][0].dump();
}

}  // namespace
}  // namespace qm::agent
