#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "hook/runner.h"
#include "testing/temp_dir.h"

namespace qm::hook {
namespace {

namespace fs = std::filesystem;

Outcome outcome(std::string decision) {
  Outcome o;
  o.Hook.Event = "PreToolUse";
  o.Hook.Scope = "project";
  o.Hook.Command = " check ";
  o.Hook.Source = "/w/.quillmot/settings.json";
  o.Decision = std::move(decision);
  return o;
}

TEST(FormatOutcome, HeadlinesAndDetail) {
  Outcome o = outcome("warn");
  o.Stdout = "first\nsecond\n";
  o.Truncated = true;
  EXPECT_EQ(DescribeOutcome(o).Detail,
            "first\nsecond (output truncated)\ncommand: check\nsource: /w/.quillmot/settings.json");
  EXPECT_EQ(FormatOutcome(o),
            "PreToolUse hook (project) reported a problem \xE2\x80\x94 first \xC2\xB7 second (output "
            "truncated) \xC2\xB7 command: check \xC2\xB7 source: /w/.quillmot/settings.json");
  o.Stderr = "   ";
  o.Truncated = false;
  EXPECT_EQ(DescribeOutcome(o).Detail, "command: check\nsource: /w/.quillmot/settings.json");

  o = outcome("block");
  o.Hook.Description = "  lint  ";
  o.TimedOut = true;
  EXPECT_EQ(DescribeOutcome(o).Text, "lint hook (project) ran out of time");
  o.TimedOut = false;
  EXPECT_EQ(DescribeOutcome(o).Text, "lint hook (project) stopped this call");
  o = outcome("error");
  o.Hook.Command.clear();
  o.Hook.ContextFile = "/p/ctx.md";
  o.Hook.Source.clear();
  EXPECT_EQ(FormatOutcome(o), "PreToolUse hook (project) could not run \xE2\x80\x94 context: /p/ctx.md");
}

class RunnerEventsTest : public testing::TempDirTest {
 protected:
  ResolvedHook hook(std::string_view event, std::string command) {
    ResolvedHook h;
    h.Event = std::string(event);
    h.Command = std::move(command);
    h.Scope = "global";
    h.Cwd = dir().string();
    return h;
  }
  std::string slurp(const fs::path& p) { return testing::ReadFile(p); }
};

TEST_F(RunnerEventsTest, ReplacementAndJoinedTexts) {
  Runner post({hook(kPostLLMCall, "echo ' first '"), hook(kPostLLMCall, "echo second")}, "/w", nullptr, nullptr);
  EXPECT_EQ(post.PostLLMCall(Background(), "reasoning", 1), "first");
  Runner other({hook(kStop, "echo x")}, "/w", nullptr, nullptr);
  EXPECT_EQ(other.PostLLMCall(Background(), "reasoning", 1), "reasoning");
  Runner compact({hook(kPreCompact, "echo a"), hook(kPreCompact, "true"), hook(kPreCompact, "echo b; exit 1")}, "/w",
                 nullptr, nullptr);
  EXPECT_EQ(compact.PreCompact(Background(), "auto"), "a\nb");
}

TEST_F(RunnerEventsTest, FailuresReachNativePlainHooksWithTheErrorFields) {
  const std::string out = (dir() / "stop.json").string();
  auto native = hook(kStop, "cat >> " + out);
  auto compat = hook(kStop, "cat >> " + out + ".claude");
  compat.PayloadFormat = "claude";
  Runner r({hook(kStopFailure, "cat >> " + out + ".failure"), native, compat}, "/w", nullptr, nullptr);
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  r.StopResult(Background(), "done", 3, ctx.Err());
  EXPECT_NE(slurp(out + ".failure").find("\"event\":\"StopFailure\""), std::string::npos);
  const std::string stop = slurp(out);
  EXPECT_NE(stop.find("\"event\":\"Stop\""), std::string::npos);
  EXPECT_NE(stop.find("\"isInterrupt\":true"), std::string::npos);
  EXPECT_NE(stop.find("\"error\":\"context canceled\""), std::string::npos);
  EXPECT_FALSE(fs::exists(out + ".claude"));
}

TEST_F(RunnerEventsTest, ProtocolDecisions) {
  // Native output is never read; an asynchronous hook never blocks.
  auto native = hook(kPreToolUse, "echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"deny\"}}'");
  EXPECT_EQ(hook::Run(Background(), {native}, nullptr, Payload{.Event = "PreToolUse"}).Outcomes[0].Decision, "pass");
  auto async = hook(kPreToolUse, "exit 2");
  async.Async = true;
  auto report = hook::Run(Background(), {async}, nullptr, Payload{.Event = "PreToolUse"});
  EXPECT_FALSE(report.Blocked);
  EXPECT_EQ(report.Outcomes[0].Decision, "pass");

  auto prompt = hook(kUserPromptSubmit, "echo '{\"decision\":\"Block\",\"reason\":\"  not now  \"}'");
  prompt.PayloadFormat = "claude";
  report = hook::Run(Background(), {prompt}, nullptr, Payload{.Event = "UserPromptSubmit"});
  EXPECT_TRUE(report.Blocked);
  EXPECT_EQ(report.Outcomes[0].Stdout, "not now");

  auto context = hook(kSessionStart, "");
  context.Scope = "plugin";
  context.ContextFile = (dir() / "missing.md").string();
  report = hook::Run(Background(), {context}, nullptr, Payload{.Event = "SessionStart"});
  EXPECT_EQ(report.Outcomes[0].Decision, "error");
  EXPECT_EQ(report.Outcomes[0].ExitCode, -1);
  EXPECT_FALSE(report.Outcomes[0].Stderr.empty());

  auto mismatch =
      ParseOutput("PreToolUse", R"({"hookSpecificOutput":{"hookEventName":"Stop","permissionDecision":"deny"}})");
  EXPECT_FALSE(mismatch.first.Deny);
  EXPECT_EQ(mismatch.second,
            std::vector<std::string>{"hook output event \"Stop\" does not match current event \"PreToolUse\""});
  EXPECT_TRUE(ParseOutput("SessionStart", R"({"additionalContext":""})").first.AdditionalContext.empty());
}

TEST(ToolHooksFor, OffersTheAgentsInterface) {
  auto r = std::make_shared<Runner>(std::vector<ResolvedHook>{}, "/w", nullptr, nullptr);
  std::shared_ptr<agent::ToolHooks> hooks = std::make_shared<ToolHooksFor<agent::ToolHooks>>(r);
  EXPECT_FALSE(hooks->HasPostLLMCall());
  EXPECT_EQ(hooks->PostLLMCall(Background(), "text", 1), "text");
  EXPECT_FALSE(hooks->PreToolUse(Background(), "bash", "{}").first);
}

}  // namespace
}  // namespace qm::hook
