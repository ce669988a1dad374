/*
 * Builds the starting configuration that a config file is later merged over. Default() returns a
 * new value on each call, so a caller may change its copy freely. Fields it does not assign keep
 * the initial values of their types' declarations. The string views here are copied into owned
 * strings, and the provider list comes from the DeepSeek catalog.
 */
#include "config/catalog/catalog_deepseek.h"
#include "config/config.h"

namespace qm::config {

// The test pins this text and its length of 149 bytes, so an edit here needs one there.
const std::string_view kDefaultSystemPrompt =
    "You are Quillmot, a coding agent.\n"
    "Use the available tools when they help you complete the user's request.\n"
    "Keep changes focused and responses concise.";

// The official address of the WeChat bot gateway service.
constexpr std::string_view kWeixinBotAPIBase = "https://ilinkai.weixin.qq.com";

Config Default() {
  Config c;
  c.ConfigVersion = kCurrentConfigVersion;
  c.DefaultModel = "deepseek-flash";
  c.CredentialsStore = "auto";

  c.UI.Theme = "auto";
  c.UI.ShowTurnUsage = true;

  c.Desktop.DefaultToolApprovalMode = "auto";
  c.Desktop.ConversationWidth = "standard";

  c.Notifications.Enabled = false;
  c.Notifications.TurnDone = true;
  c.Notifications.ApprovalRequest = true;
  c.Notifications.AskRequest = true;

  c.Agent.SystemPrompt = std::string(kDefaultSystemPrompt);
  c.Agent.AutoPlan = "off";
  c.Agent.CompactRatio = 0.85;
  c.Agent.MaxSubagentDepth = 2;
  c.Agent.MaxSubagentConcurrency = 6;
  c.Agent.MaxParallelWriters = 3;

  c.Permissions.Mode = "ask";
  c.Sandbox.Network = true;
  c.LSP.Enabled = true;
  c.Network.ProxyMode = "auto";

  // A reference, so the assignments below land in the returned Config.
  BotConfig& b = c.Bot;
  b.ToolApprovalMode = "ask";
  b.DebounceMs = 1500;
  b.QueueMode = "steer";
  b.QueueCap = 20;
  b.QueueDrop = "summarize";
  b.IgnoreSelfMessages = true;
  b.Control.Addr = "127.0.0.1:37913";
  b.Control.TokenEnv = "QUILLMOT_BOT_CONTROL_TOKEN";
  b.Pairing.Enabled = true;
  b.Pairing.RequestTTLMinutes = 60;
  b.Pairing.MaxPendingPerPlatform = 3;
  b.Allowlist.Enabled = true;
  b.QQ.AppSecretEnv = "QQ_BOT_APP_SECRET";
  b.Feishu.Domain = "feishu";
  b.Feishu.AppSecretEnv = "FEISHU_BOT_APP_SECRET";
  b.Feishu.Mode = "webhook";
  b.Feishu.WebhookPort = 8080;
  b.Feishu.RequireMention = true;
  b.Weixin.AccountID = "default";
  b.Weixin.TokenEnv = "WEIXIN_BOT_TOKEN";
  b.Weixin.APIBase = std::string(kWeixinBotAPIBase);

  // DefaultModel above names an entry of this list, so the two have to change together.
  c.Providers = deepSeekDefaultProviders();
  return c;
}

}  // namespace qm::config
