/*
 * Pins the values Default() returns, so that a changed default shows up as a failing test. The
 * cases go through the top level and sections, the agent, the bot and the built-in providers; the
 * last one checks that two results share no storage. Expected values are written out here instead
 * of taken from the constants in use, so a deliberate change has to be made in both places.
 */
#include <gtest/gtest.h>

#include "config/catalog/catalog_deepseek.h"
#include "config/config.h"

namespace qm::config {
namespace {

TEST(Default, TopLevelAndSections) {
  const Config c = Default();
  // The literal 6 has to be raised together with kCurrentConfigVersion, from which Default() takes
  // the version.
  EXPECT_EQ(c.ConfigVersion, 6);
  EXPECT_EQ(c.DefaultModel, "deepseek-flash");
  // Default() does not set this field; the same holds for the other empty, zero or false values
  // below, apart from Notifications.Enabled. They guard the initial values in the type
  // declarations.
  EXPECT_EQ(c.Language, "");
  EXPECT_EQ(c.CredentialsStore, "auto");
  EXPECT_EQ(c.UI.Theme, "auto");
  EXPECT_TRUE(c.UI.ShowTurnUsage);
  EXPECT_FALSE(c.UI.ShowReasoning);
  EXPECT_EQ(c.Desktop.DefaultToolApprovalMode, "auto");
  EXPECT_EQ(c.Desktop.ConversationWidth, "standard");
  // Unset is different from false: the accessor DesktopCheckUpdates() answers true in this state.
  EXPECT_FALSE(c.Desktop.CheckUpdates.has_value());
  EXPECT_FALSE(c.Desktop.ProviderAccess.has_value());
  EXPECT_EQ(c.Desktop.MaxPanes, 0);
  EXPECT_FALSE(c.Notifications.Enabled);
  EXPECT_TRUE(c.Notifications.TurnDone);
  EXPECT_TRUE(c.Notifications.ApprovalRequest);
  EXPECT_TRUE(c.Notifications.AskRequest);
  EXPECT_EQ(c.Permissions.Mode, "ask");
  EXPECT_TRUE(c.Sandbox.Network);
  EXPECT_EQ(c.Sandbox.Bash, "");
  EXPECT_TRUE(c.LSP.Enabled);
  EXPECT_EQ(c.Network.ProxyMode, "auto");
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.Storage.empty());
  EXPECT_FALSE(c.Tools.BashTimeoutSeconds.has_value());
  EXPECT_FALSE(c.Environment.Enabled.has_value());
  EXPECT_FALSE(c.Secrets.FilterSubprocessEnv);
  EXPECT_TRUE(c.Remote.Hosts.empty());
  EXPECT_TRUE(c.loadWarnings.empty());
}

TEST(Default, Agent) {
  const AgentConfig a = Default().Agent;
  EXPECT_EQ(a.SystemPrompt,
            "You are Quillmot, a coding agent.\n"
            "Use the available tools when they help you complete the user's request.\n"
            "Keep changes focused and responses concise.");
  // The three lines take 34, 72 and 43 bytes, the first two counting their line feed, which makes
  // 149. A stray space or a final line feed would change the sum.
  EXPECT_EQ(a.SystemPrompt.size(), 149u);
  EXPECT_EQ(a.AutoPlan, "off");
  EXPECT_DOUBLE_EQ(a.CompactRatio, 0.85);
  EXPECT_EQ(a.MaxSubagentDepth, 2);
  EXPECT_EQ(a.MaxSubagentConcurrency, 6);
  EXPECT_EQ(a.MaxParallelWriters, 3);
  EXPECT_EQ(a.MaxSteps, 0);
  EXPECT_EQ(a.GoalTokenBudget, 0);
  EXPECT_DOUBLE_EQ(a.Temperature, 0);
  EXPECT_FALSE(a.ColdResumePrune.has_value());
}

TEST(Default, Bot) {
  const BotConfig b = Default().Bot;
  EXPECT_FALSE(b.Enabled);
  EXPECT_EQ(b.ToolApprovalMode, "ask");
  EXPECT_EQ(b.DebounceMs, 1500);
  EXPECT_EQ(b.QueueMode, "steer");
  EXPECT_EQ(b.QueueCap, 20);
  EXPECT_EQ(b.QueueDrop, "summarize");
  EXPECT_TRUE(b.IgnoreSelfMessages);
  // Address and token variable are filled in although control is off, so a file that merely
  // enables it keeps these values.
  EXPECT_FALSE(b.Control.Enabled);
  EXPECT_EQ(b.Control.Addr, "127.0.0.1:37913");
  EXPECT_EQ(b.Control.TokenEnv, "QUILLMOT_BOT_CONTROL_TOKEN");
  EXPECT_TRUE(b.Pairing.Enabled);
  EXPECT_EQ(b.Pairing.RequestTTLMinutes, 60);
  EXPECT_EQ(b.Pairing.MaxPendingPerPlatform, 3);
  EXPECT_TRUE(b.Allowlist.Enabled);
  EXPECT_FALSE(b.Allowlist.AllowAll);
  EXPECT_EQ(b.QQ.AppSecretEnv, "QQ_BOT_APP_SECRET");
  EXPECT_EQ(b.Feishu.Domain, "feishu");
  EXPECT_EQ(b.Feishu.AppSecretEnv, "FEISHU_BOT_APP_SECRET");
  EXPECT_EQ(b.Feishu.Mode, "webhook");
  EXPECT_EQ(b.Feishu.WebhookPort, 8080);
  EXPECT_TRUE(b.Feishu.RequireMention);
  EXPECT_EQ(b.Weixin.AccountID, "default");
  EXPECT_EQ(b.Weixin.TokenEnv, "WEIXIN_BOT_TOKEN");
  EXPECT_TRUE(b.Weixin.APIBase.starts_with("https://"));
  EXPECT_TRUE(b.Routes.empty());
}

// Providers are compared by position, so their order is part of what is pinned. What differs
// between the entries is in the table; what they share is checked with literals in the loop.
TEST(Default, DeepSeekProviders) {
  struct Want {
    std::string name, model;
    std::vector<std::string> efforts;
    std::string defaultEffort;
    std::optional<bool> webSearch;
    std::vector<std::string> vision;
    // Filled in the order cache hit, input, output, currency: the flash entry reads 0.007, 0.22
    // and 0.66 in dollars.
    Pricing price;
  };
  const std::vector<Want> want = {
      {"deepseek-flash",
       "deepseek-v4-flash",
       {"disabled", "low", "high", "max"},
       "low",
       true,
       {},
       {0.007, 0.22, 0.66, "$"}},
      {"deepseek-pro", "deepseek-v4-pro", {"disabled", "high", "max"}, "high", true, {}, {0.022, 0.66, 1.98, "$"}},
      {"deepseek-vision",
       "deepseek-v4-flash-vision-exp",
       {"disabled", "low", "high", "max"},
       "high",
       std::nullopt,
       {"deepseek-v4-flash-vision-exp"},
       {0.007, 0.22, 0.66, "$"}},
  };
  const Config c = Default();
  // Fatal, because the loop indexes Providers by the size of want.
  ASSERT_EQ(c.Providers.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const ProviderEntry& p = c.Providers[i];
    SCOPED_TRACE(p.Name);
    EXPECT_EQ(p.Name, want[i].name);
    EXPECT_EQ(p.Kind, "anthropic");
    EXPECT_EQ(p.BaseURL, "https://api.deepseek.com/anthropic");
    EXPECT_EQ(p.BalanceURL, "https://api.deepseek.com/user/balance");
    EXPECT_EQ(p.APIKeyEnv, "DEEPSEEK_API_KEY");
    EXPECT_EQ(p.Model, want[i].model);
    EXPECT_TRUE(p.Models.empty());
    EXPECT_EQ(p.ContextWindow, 1000000);
    EXPECT_EQ(p.BillingCurrency, "USD");
    EXPECT_EQ(p.BillingMode, "payg");
    EXPECT_EQ(p.Thinking, "enabled");
    EXPECT_EQ(p.SupportedEfforts, want[i].efforts);
    EXPECT_EQ(p.DefaultEffort, want[i].defaultEffort);
    // nullopt in the table demands an unset option; false would not match it.
    EXPECT_EQ(p.WebSearch, want[i].webSearch);
    EXPECT_EQ(p.VisionModelList(), want[i].vision);
    // Has to stop the test before the dereference below if the price is unset.
    ASSERT_TRUE(p.Price.has_value());
    EXPECT_EQ(*p.Price, want[i].price);
    EXPECT_TRUE(p.Prices.empty());
    EXPECT_EQ(p.Default, "");
  }
}

// The edits reach into a string, an optional and the vector's length, so state shared at one of
// these depths would show in b. The third call at the end shows that later results are unaffected
// too.
TEST(Default, CallsShareNothing) {
  Config a = Default();
  Config b = Default();
  a.Providers[0].Name = "changed";
  a.Providers[0].Price->Input = 99;
  a.Providers.pop_back();
  EXPECT_EQ(b.Providers.size(), 3u);
  EXPECT_EQ(b.Providers[0].Name, "deepseek-flash");
  EXPECT_DOUBLE_EQ(b.Providers[0].Price->Input, 0.22);
  EXPECT_EQ(Default().Providers[0].Name, "deepseek-flash");
}

}  // namespace
}  // namespace qm::config
