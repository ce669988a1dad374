/*
 * Checks the arithmetic around a request without sending one: how many tokens a prompt takes, how
 * much output still fits, what failed attempts cost, whether the cached prefix changed, and how
 * tool output is cut. The measured shape of a request feeds the token estimate, which in turn
 * feeds the output budget; usage reported by a provider calibrates later estimates. Further tests
 * cover the agent's defaults, how it assembles a request from the session, and the values carried
 * in a context.
 */
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context/prefix_shape.h"
#include "agent/context/usage.h"
#include "planmode/planmode.h"
#include "provider/normalize.h"
#include "provider/test_print.h"
#include "text/utf8.h"

namespace qm::agent {
namespace {

provider::Message UserMsg(std::string content) {
  provider::Message m;
  m.Role = "user";
  m.Content = std::move(content);
  return m;
}

// A provider that shares one window with a 32768-token output budget.
class SharedWindowProvider : public provider::Provider,
                             public provider::SharedWindowOutputProvider,
                             public provider::OutputBudgetProvider {
 public:
  std::string Name() const override { return "shared"; }
  // The tests ask for estimates and budgets alone, so a call that got here would be a mistake and
  // fails.
  Result<provider::ChunkStream> Stream(const Context&, const provider::Request&) override {
    return Fail(Error::New("not used"));
  }
  bool SharesContextWindow() const override { return true; }
  int64_t OutputBudget() const override { return 32768; }
};

// The calibration says 30000 tokens for 100000 characters, 0.3 each. A flat 0.3 over 120000 would
// give 36000; the expected 35100 differs because CJK text is weighted apart. Without a calibration
// the estimate is a quarter of the characters, rounded down: 120000 / 4 = 30000, and 10 / 4 = 2.
TEST(UsageTest, CalibratedEstimate) {
  promptTokenCalibration cal{30000, {100000, 90000, 0, 0}};
  requestCalibrationShape cjk{120000, 0, 6000, 18000};
  EXPECT_EQ(calibratedPromptTokens(cjk, &cal), 35100);
  EXPECT_EQ(estimatedShapeTokens(cjk, nullptr), 30000);
  EXPECT_EQ(estimatedShapeTokens({10, 0, 0, 0}, nullptr), 2);
  EXPECT_EQ(estimatedShapeTokens({}, nullptr), 0);
  for (int64_t prompt : {200000, 5000}) {  // ratios of exactly 2 and 0.05
    promptTokenCalibration edge{prompt, {100000, 0, 0, 0}};
    // Both edges are excluded: at exactly these ratios the calibration is refused and no estimate
    // comes back.
    EXPECT_FALSE(calibratedPromptTokens(cjk, &edge)) << prompt;
  }
  // The measure counts roles, contents, calls and schemas, skipping local-only messages.
  provider::Message local = UserMsg("ignored");
  local.LocalOnly = true;
  auto shape = requestCalibrationShapeWithPolicy({UserMsg("héllo 中"), local}, {{"t", "d", "{}"}}, false, false);
  // Characters are counted as UTF-8 bytes: "user" is 4 and the content 10, as é takes two bytes
  // and 中 three. The tool's name, description and schema add 1 + 1 + 2. The other 4 and 8 are not
  // bytes of these texts.
  EXPECT_EQ(shape.requestChars, 4 + 10 + 4 + 1 + 1 + 2 + 8);
  EXPECT_EQ(shape.cjkRunes, 1);
  EXPECT_EQ(shape.compactChars, 10);
}

// Measured in place as the model's view, a list gives the shape of its
// projected copy: provider content in place of the content, local-only
// messages, display text, receipts and shell facts left out.
TEST(UsageTest, TheModelViewMeasuresAsTheProjectedCopy) {
  provider::Message older = UserMsg("shown text");
  older.ProviderContent = "the older form sent to the model";
  provider::Message local = UserMsg("local note");
  local.LocalOnly = true;
  provider::Message shown = UserMsg("raw 中文");
  shown.RawContent = "display form";
  provider::Message shell;
  shell.Role = "tool";
  shell.ToolCallID = "c1";
  shell.Content = "exit 0";
  shell.ToolExecution.emplace().Kind = "shell";
  shell.DecisionReceipt = provider::DecisionReceipt{};
  provider::Message call;
  call.Role = "assistant";
  call.ReasoningContent = "thinking";
  provider::ToolCall c;
  c.ID = "c1";
  c.Name = "bash";
  c.Arguments = R"({"cmd":"ls"})";
  call.ToolCalls.push_back(c);
  const std::vector<std::vector<provider::Message>> lists = {
      {}, {UserMsg("plain")}, {older}, {local, older}, {shown, shell}, {older, call, shell, local, shown}};
  const std::vector<provider::ToolSchema> tools = {{"t", "d", "{}"}};
  for (size_t i = 0; i < lists.size(); ++i) {
    const auto projected = provider::ModelMessages(lists[i]);
    const auto& sent = provider::Normalized(projected, lists[i]);
    for (bool reasoning : {false, true}) {
      auto want = requestCalibrationShapeWithPolicy(sent, tools, reasoning, true);
      // The last argument asks for the model's view of the original list; the line above measures
      // a real projected copy, and both must agree.
      auto got = requestCalibrationShapeWithPolicy(lists[i], tools, reasoning, true, true);
      EXPECT_EQ(got.requestChars, want.requestChars) << i;
      EXPECT_EQ(got.compactChars, want.compactChars) << i;
      EXPECT_EQ(got.cjkRunes, want.cjkRunes) << i;
      EXPECT_EQ(got.cjkBytes, want.cjkBytes) << i;
    }
  }
}

TEST(UsageTest, SharedWindowBudget) {
  auto agent = New(std::make_shared<SharedWindowProvider>(), nullptr, nullptr, nullptr, {.ContextWindow = 128000});
  provider::Request big;
  // The role and a fixed addition take 8 characters, so this content makes 500000 in all, or
  // 125000 tokens at 4 characters each. That leaves 3000 of the 128000 window, which is too
  // little.
  big.Messages = {UserMsg(std::string(500000 - 8, 'x'))};
  EXPECT_EQ(agent->ContextMgr().Window().estimatedRequestTokens(big), 125000);
  auto err = agent->ContextMgr().Window().effectiveOutputBudget(big);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "context exceeds provider limit and compaction failed: estimated prompt 125000 leaves no shared-window "
            "output budget");
  EXPECT_TRUE(Is(err.error(), kContextOverflowCompactionFailed));

  provider::Request fits;
  // 400000 / 4 = 100000 tokens leaves 28000 of the window. The budget comes out 8192 below that,
  // at 19808, which is less than the provider's own 32768.
  fits.Messages = {UserMsg(std::string(400000 - 8, 'x'))};
  auto budget = agent->ContextMgr().Window().effectiveOutputBudget(fits);
  ASSERT_TRUE(budget);
  EXPECT_EQ(*budget, (std::pair<int64_t, bool>{19808, true}));

  // With no ContextWindow set there is no limit to measure against, so the request that failed
  // above passes, with {0, false}.
  auto unknown = New(std::make_shared<SharedWindowProvider>(), nullptr, nullptr, nullptr, {});
  EXPECT_EQ(*unknown->ContextMgr().Window().effectiveOutputBudget(big), (std::pair<int64_t, bool>{0, false}));
}

TEST(UsageTest, AttemptsMergeAndFinalize) {
  provider::Request req;
  req.Messages = {UserMsg(std::string(4000, 'q'))};
  attemptFacts cut;
  cut.failed = true;
  cut.interrupted = true;
  cut.stream_interrupted_error = true;
  cut.text_bytes = 400;
  // No usage came with the cut stream, so it is estimated from the request and the bytes received:
  // 400 text bytes at 4 per token give at least 100 completion tokens. With nothing known about
  // the cache, the whole prompt counts as a miss.
  OptUsage first = estimateFailedAttemptUsage(std::nullopt, 1, req, cut);
  ASSERT_TRUE(first);
  first->RequestCount = 1;
  EXPECT_TRUE(first->Estimated);
  EXPECT_GT(first->PromptTokens, 0);
  EXPECT_GE(first->CompletionTokens, 100);
  EXPECT_EQ(first->CacheMissTokens, first->PromptTokens);

  provider::Usage second{.PromptTokens = 1000,
                         .CompletionTokens = 50,
                         .TotalTokens = 1050,
                         .CacheHitTokens = 600,
                         .CacheMissTokens = 400,
                         .FinishReason = "",
                         .RequestCount = 1};
  // Totals add up over the attempts, but the context fields come from the last one: PromptTokens
  // is first's estimate + 1000, ContextPromptTokens just 1000. One estimated part is enough to
  // mark the result as estimated.
  OptUsage merged = mergeSamplingUsage(mergeSamplingUsage(std::nullopt, first), second);
  OptUsage final_usage = finalizeSamplingUsage(merged, second);
  ASSERT_TRUE(final_usage);
  EXPECT_EQ(final_usage->RequestCount, 2);
  EXPECT_TRUE(final_usage->Estimated);
  EXPECT_EQ(final_usage->ContextPromptTokens, 1000);
  EXPECT_EQ(final_usage->ContextCacheHitTokens, 600);
  EXPECT_EQ(final_usage->PromptTokens, first->PromptTokens + 1000);

  // A request that never reached the provider and produced nothing adds no usage.
  attemptFacts nothing;
  nothing.failed = true;
  EXPECT_FALSE(estimateFailedAttemptUsage(std::nullopt, 0, req, nothing));

  // The expected values fit two counts rounded up separately at 4 bytes per token: 9 gives 3 and 5
  // gives 2, together 5. Rounding the sum of 14 once would give 4.
  OptUsage best = bestEffortStreamUsage(std::nullopt, 9, 5, "interrupted");
  ASSERT_TRUE(best);
  EXPECT_EQ(best->ReasoningTokens, 2);
  EXPECT_EQ(best->CompletionTokens, 5);
  EXPECT_TRUE(best->Estimated);
  EXPECT_FALSE(bestEffortStreamUsage(std::nullopt, 0, 0, "x"));
}

TEST(UsageTest, LatestUsageCalibrates) {
  outputBudgetState s;
  // The shape has to be set before the usage is stored, because a calibration pairs the prompt
  // tokens with the shape of the active request. Here that is 300 / 1000 = 0.3.
  s.setActiveShape({1000, 800, 0, 0});
  s.storeLatestRequestUsage(
      provider::Usage{.PromptTokens = 300, .TotalTokens = 300, .FinishReason = "", .ServerToolRequests = 1});
  EXPECT_FALSE(s.calibration()) << "server tool requests never calibrate";
  s.storeLatestRequestUsage(provider::Usage{.PromptTokens = 300, .TotalTokens = 300, .FinishReason = ""});
  ASSERT_TRUE(s.calibration());
  EXPECT_EQ(s.calibration()->promptTokens, 300);
  EXPECT_EQ(s.lastUsage()->PromptTokens, 300);
  s.reset();
  EXPECT_FALSE(s.lastUsage());
  EXPECT_TRUE(s.calibration()) << "the calibration outlives a session change";
}

TEST(PrefixShapeTest, CaptureAndCompare) {
  std::vector<provider::ToolSchema> a = {{"b", "second", "{}"}, {"a", "first", "{}"}};
  std::vector<provider::ToolSchema> b = {{"a", "first", "{}"}, {"b", "second", "{}"}};
  PrefixShape s1 = CaptureShape("sys", a, 0);
  PrefixShape s2 = CaptureShape("sys", b, 0);
  EXPECT_EQ(s1, s2) << "registry order does not matter";
  EXPECT_FALSE(CompareShape(s1, s2, nullptr, {}).PrefixChanged);

  // The names stay the same; a changed description alone is enough to make the tools count as
  // changed.
  b[0].Description = "changed";
  PrefixShape tools = CaptureShape("sys", b, 0);
  PrefixShape both = CaptureShape("other", b, 3);
  EXPECT_EQ(CompareShape(s1, tools, nullptr, {}).PrefixChangeReasons, (std::vector<std::string>{"tools"}));
  EXPECT_EQ(CompareShape(s1, CaptureShape("other", a, 0), nullptr, {}).PrefixChangeReasons,
            (std::vector<std::string>{"system"}));
  provider::Usage u{.CacheHitTokens = 7, .CacheMissTokens = 9, .FinishReason = ""};
  // The detected reasons come first, system before tools, and the caller's own follow. The usage
  // may be null, as above; when given, it supplies the token counts.
  auto d = CompareShape(s1, both, &u, {"rewind"});
  EXPECT_EQ(d.PrefixChangeReasons, (std::vector<std::string>{"system", "tools", "rewind"}));
  EXPECT_EQ(d.LogRewriteVersion, 3);
  EXPECT_EQ(d.CacheHitTokens, 7);
  // The system hash depends on the prompt and not on the tools, so a capture without tools gives
  // the same one.
  EXPECT_EQ(s1.SystemHash, CaptureShape("sys", {}, 0).SystemHash);
  EXPECT_EQ(s1.SystemHash.size(), 16u);
}

TEST(OutputCutTest, KeepsHeadAndTail) {
  std::string out(40000, 'a');
  for (size_t i = 30000; i < out.size(); ++i) out[i] = 'z';
  // The limit of 32768 decides whether to cut, the head and tail sizes what stays: 10000 + 2000 =
  // 12000 bytes, so 28000 of 40000 are elided. The marker itself is not counted in kept_bytes.
  auto [kept, notice] = truncateToolOutputFor(out, "bash", "call_9", 32768, {.HeadChars = 10000, .TailChars = 2000});
  const std::string marker =
      "\n\n…[truncated tool=bash call_id=call_9 original_bytes=40000 kept_bytes=12000 — full original retained in "
      "canonical transcript; re-read or retry with narrower args]…\n\n";
  EXPECT_EQ(kept, std::string(10000, 'a') + marker + std::string(2000, 'z'));
  EXPECT_EQ(notice, "tool output truncated: 28000 of 40000 bytes elided");

  // Negative budgets count as none: the halves are kept, then trimmed to the limit.
  auto [halves, n2] = truncateToolOutputFor(out, "", "", 0, {.HeadChars = -5000, .TailChars = -1});
  EXPECT_LE(halves.size(), 32768u);
  EXPECT_NE(halves.find("tool=tool call_id=-"), std::string::npos);

  // Output of exactly the limit passes with an empty notice; one byte more is cut.
  EXPECT_EQ(truncateToolOutputFor(std::string(32768, 'x'), "t", "c", 0, {}).second, "");
  EXPECT_NE(truncateToolOutputFor(std::string(32769, 'x'), "t", "c", 0, {}).second, "");

  // A cut never splits a character.
  std::string wide;
  while (wide.size() < 40000) wide += "é";
  // é takes two bytes, so 10001 from the front and 2001 from the back both fall inside a
  // character, and each cut has to move to a boundary.
  auto [cut, n3] = truncateToolOutputFor(wide, "t", "c", 32768, {.HeadChars = 10001, .TailChars = 2001});
  EXPECT_TRUE(text::ValidUTF8(cut));
  EXPECT_EQ(firstLine("\nx"), "");
  EXPECT_EQ(firstLine("ab\ncd"), "ab");
}

TEST(AgentTest, NewDefaultsAndPreset) {
  // No turn runs here, so provider, tools, session and sink may be null. A ratio of -1 becomes
  // 0.85, and the profile flag sets the starting preset, which SetAgentPreset can replace.
  auto a =
      New(nullptr, nullptr, nullptr, nullptr,
          {.MaxStepsKey = "  ", .ReasoningByteLimit = 0, .CompactRatio = -1, .RecentKeep = 0, .VedidaduProfile = true});
  EXPECT_EQ(a->ContextMgr().Window().CompactRatio(), 0.85);
  EXPECT_EQ(a->AgentPreset(), "vedidadu");
  a->SetAgentPreset("balanced");
  EXPECT_EQ(a->AgentPreset(), "balanced");
  EXPECT_EQ(a->ContextMgr().Window().ContextWindow(), 0);
  EXPECT_FALSE(a->Steer("no turn runs"));
}

TEST(AgentTest, RequestAssembly) {
  auto session = std::make_shared<Session>();
  provider::Message sys;
  sys.Role = "system";
  sys.Content = "be brief";
  session->Add(sys);
  session->Add(UserMsg("one"));
  provider::Message local = UserMsg("local");
  local.LocalOnly = true;
  session->Add(local);
  provider::Message two = UserMsg("two");
  two.CreatedAt = 99;
  two.RawContent = "typed";
  session->Add(two);
  // With the local-only message left out, "one" and "two" are user messages in a row, which
  // StrictAlternatingRoles joins with a blank line. A Temperature of 0 is left out of the request.
  auto a = New(nullptr, nullptr, session, nullptr, {.Temperature = 0, .StrictAlternatingRoles = true});
  auto req = a->prepareSamplingRequest(WithResponseFormat(Background(), "  json_object "));
  ASSERT_TRUE(req) << req.error();
  ASSERT_EQ(req->Messages.size(), 2u);
  EXPECT_EQ(req->Messages[1].Content, "one\n\ntwo");
  EXPECT_EQ(req->Messages[1].RawContent, "");
  EXPECT_EQ(req->Messages[1].CreatedAt, 0);
  EXPECT_FALSE(req->Temperature);
  ASSERT_TRUE(req->ResponseFormat);
  EXPECT_EQ(req->ResponseFormat->Type, "json_object");
  // A format name is trimmed first, so a blank one means no format at all.
  EXPECT_FALSE(responseFormatFromRequest(WithResponseFormat(Background(), "  ")));
  EXPECT_EQ(a->systemPrompt(), "be brief");
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

TEST(AgentTest, ContextValues) {
  EXPECT_FALSE(CallContext(Background()));
  EXPECT_FALSE(PlanModeFromContext(Background()));
  // The last argument turns plan mode on, and both the agent's getter and planmode::Active find it
  // in the context.
  Context c = withCallContext(Background(), "call_1", nullptr, nullptr, true);
  ASSERT_TRUE(CallContext(c));
  EXPECT_EQ(CallContext(c)->parentID, "call_1");
  EXPECT_TRUE(PlanModeFromContext(c));
  EXPECT_TRUE(planmode::Active(c));
  EXPECT_EQ(ParentSession(WithParentSession(Background(), " s-1 ")), "s-1");
  // A negative depth is stored or read as 0, so callers see no value below that.
  EXPECT_EQ(SubagentDepth(WithSubagentDepth(Background(), -2)), 0);
  EXPECT_EQ(SubagentDepth(WithSubagentDepth(Background(), 2)), 2);
}

}  // namespace
}  // namespace qm::agent
